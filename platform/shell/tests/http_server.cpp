#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vorlune::shell::testing {

HttpServer::HttpServer(Route route) : route_(std::move(route)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address has port 0, which lets the kernel choose a free port; getsockname below
  // reads which one it chose.
  bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener_, 16);
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // serve sees the flag within one 50 ms poll, so the join waits at most that long plus any answer
  // in progress.
  stop_ = true;
  thread_.join();
  close(listener_);
}

void HttpServer::serve() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms timeout lets the loop recheck stop_ even when no client ever connects.
    if (poll(&waiting, 1, 50) <= 0) continue;
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    answer(client);
    close(client);
  }
}

void HttpServer::answer(int client) {
  std::string request;
  char buffer[4096];
  std::size_t header_end = std::string::npos;
  std::size_t body_length = 0;
  while (true) {
    pollfd waiting{client, POLLIN, 0};
    // A client silent for 2 s is dropped without any reply.
    if (poll(&waiting, 1, 2000) <= 0) return;
    ssize_t got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
    // The header end is searched for only until it is found. Content-Length is read from a
    // lowercased copy, so any capitalisation matches. Example: with "\r\n\r\n" at 100 and a length
    // of 10, reading stops once 114 bytes are in.
    if (header_end == std::string::npos && (header_end = request.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = request.substr(0, header_end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = lower.find("content-length:"); at != std::string::npos)
        body_length = std::stoul(lower.substr(at + 15));
    }
    if (header_end != std::string::npos && request.size() >= header_end + 4 + body_length) break;
  }
  // The method is the text before the first space, and the path is the text up to the next space.
  std::string method = request.substr(0, request.find(' '));
  std::size_t path_start = method.size() + 1;
  std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
  HttpResponse response;
  // Preflight requests are answered without calling the route.
  if (method == "OPTIONS") {
    response.status = 204;
  } else {
    response = route_(method, path, request.substr(header_end + 4, body_length));
  }
  std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nContent-Type: " + response.content_type +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) +
                      "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
                      "Connection: close\r\n\r\n" + response.body;
  // MSG_NOSIGNAL makes a client that has already hung up produce an error return instead of
  // SIGPIPE.
  send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace vorlune::shell::testing
