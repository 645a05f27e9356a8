// WebKitWebDriver drives the shell's real window when VORLUNE_WEBDRIVER=1.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "vorlune/test_env/private_network.hpp"
#include "vorlune/test_env/skips.hpp"
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#ifndef VORLUNE_WEBDRIVER_APP
#error "VORLUNE_WEBDRIVER_APP must name the program to drive"
#endif

namespace {

using nlohmann::json;

int free_port() {
  // sin_port is left at zero, so bind lets the kernel pick a loopback port, which getsockname
  // reads back before the socket is closed.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// One HTTP/1.1 request to the driver; the body of its answer, or nothing when it cannot be reached.
std::optional<json> request(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The 15-second receive timeout makes a silent driver end the read loop instead of blocking it.
  timeval timeout{15, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return std::nullopt;
  }
  // A null body sends no content and a Content-Length of 0.
  std::string text = body.is_null() ? "" : body.dump();
  std::string message = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  // MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE in the test process.
  send(s, message.data(), message.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  // "Connection: close" lets the loop read until the driver closes (0) or the timeout or an error
  // (-1) ends it.
  for (ssize_t got; (got = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  close(s);
  // Headers end at the first blank line; an answer without one counts as unreachable.
  auto start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return std::nullopt;
  std::string payload = answer.substr(start + 4);
  // The driver may answer in chunks.
  if (answer.substr(0, start).find("chunked") != std::string::npos) {
    std::string joined;
    // Each chunk is a hex size line, the data, then CRLF. For example, "1a\r\n" followed by 26
    // bytes advances `at` past 4 + 26 + 2 bytes. A zero size ends the body.
    for (std::size_t at = 0; at < payload.size();) {
      std::size_t line_end = payload.find("\r\n", at);
      if (line_end == std::string::npos) break;
      std::size_t size = std::stoul(payload.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      joined += payload.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    payload = joined;
  }
  // A body that is not JSON returns nothing, just like an unreachable driver.
  auto parsed = json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

class Driver {
 public:
  explicit Driver(int port) : port_(port) {
    // The child sets VORLUNE_WEBDRIVER=1 in its own environment, then execlp looks WebKitWebDriver
    // up on PATH. If the exec fails, _exit(127) ends the child without running the parent's exit
    // handlers.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // the driver goes when the test does, however it ends
      setenv("VORLUNE_WEBDRIVER", "1", 1);
      std::string port_arg = "--port=" + std::to_string(port);
      execlp("WebKitWebDriver", "WebKitWebDriver", port_arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Driver() {
    if (pid_ > 0) {
      // SIGTERM, then waitpid, so the driver is reaped before the test moves on.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool wait_ready() const {
    // Up to 100 tries 50 ms apart, about five seconds plus request time. Any JSON answer to
    // /status counts as ready.
    for (int i = 0; i < 100; ++i) {
      if (request(port_, "GET", "/status")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Fails the test, rather than letting it hang, when the driver stops answering.
class Deadline {
 public:
  // This works like the shell's Watchdog: on timeout, _Exit(3) ends the process without unwinding.
  explicit Deadline(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "deadline: WebKitWebDriver did not finish within %llds\n",
                         static_cast<long long>(limit.count()));
            std::_Exit(3);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

TEST(ShellWebDriver, DrivesTheShellsWindowAndItsBridge) {
  if (std::system("command -v WebKitWebDriver >/dev/null 2>&1") != 0) VORLUNE_SKIP_OR_FAIL() << "WebKitWebDriver is not installed";
  // The driver, and the program's inspector, on a loopback of this test's alone; before any
  // thread starts (another user's namespace needs a process of one thread).
  if (auto lack = vorlune::test_env::enter_private_network())
    VORLUNE_SKIP_OR_FAIL() << "a network of the test's own for the driver: " << *lack;
  // Started only after entering the private network, which needs a process with a single thread;
  // this object's thread would be a second one.
  Deadline deadline(std::chrono::seconds(60));
  int port = free_port();
  Driver driver(port);
  ASSERT_TRUE(driver.wait_ready()) << "WebKitWebDriver did not start";

  // webkitgtk:browserOptions.binary makes the driver launch the shell program in place of a
  // browser, with no arguments.
  json capabilities = {{"capabilities",
                        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", VORLUNE_WEBDRIVER_APP}, {"args", json::array()}}}}}}}};
  auto session = request(port, "POST", "/session", capabilities);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE((*session)["value"].contains("sessionId")) << session->dump();
  std::string id = (*session)["value"]["sessionId"];
  // The browser name reported here is the product name that the launched program sets.
  EXPECT_EQ((*session)["value"]["capabilities"]["browserName"], "Vorlune") << session->dump();

  auto url = request(port, "GET", "/session/" + id + "/url");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ((*url)["value"], "vorlune://localhost/index.html");

  auto text = request(port, "POST", "/session/" + id + "/execute/sync",
                      {{"script", "return document.getElementById('bridge').textContent"}, {"args", json::array()}});
  ASSERT_TRUE(text.has_value());
  // "object" means the bridge was present when the page's inline script ran.
  EXPECT_EQ((*text)["value"], "object");

  // With execute/async, the last argument is the completion callback. A rejection is turned into a
  // string so the value shows what failed.
  auto echoed = request(port, "POST", "/session/" + id + "/execute/async",
                        {{"script", "const done = arguments[arguments.length - 1];"
                                    "window.__VORLUNE_SHELL__.invoke('echo', { via: 'webdriver' }).then(done, (e) => done('rejected: ' + e));"},
                         {"args", json::array()}});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ((*echoed)["value"], json({{"via", "webdriver"}})) << echoed->dump();

  // The session is closed explicitly; the answer is ignored.
  request(port, "DELETE", "/session/" + id);
}

}  // namespace
