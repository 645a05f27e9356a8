/*
 * Declares the server and its reply. HttpResponse defaults to status 200 with an HTML content
 * type, and HttpServer hands each request's method, path and body to a Route, then answers with
 * what the Route returns, on the port that port() and base() report.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for pages that are not the application's own.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vorlune::shell::testing {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
};

class HttpServer {
 public:
  using Route = std::function<HttpResponse(const std::string& method, const std::string& path, const std::string& body)>;
  explicit HttpServer(Route route);
  ~HttpServer();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  void answer(int client);
  Route route_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorlune::shell::testing
