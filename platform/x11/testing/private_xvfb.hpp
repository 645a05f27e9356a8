#pragma once
// Test helper: an Xvfb server of the test's own on a display number it picks itself (-displayfd),
// so that parallel tests never collide.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace vorlune::x11::testing {

class PrivateXvfb {
 public:
  static constexpr const char* binary = "/usr/bin/Xvfb";
  static bool available() { return access(binary, X_OK) == 0; }

  // Nothing when the server could not be started.
  static std::optional<PrivateXvfb> start(const std::string& screen = "320x240x24") {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execl(binary, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    PrivateXvfb server(pid, ":" + number);
    if (number.empty()) return std::nullopt;
    return server;
  }

  PrivateXvfb(PrivateXvfb&& other) noexcept : pid_(other.pid_), name_(std::move(other.name_)) { other.pid_ = 0; }
  ~PrivateXvfb() { kill_now(); }

  const std::string& name() const { return name_; }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  PrivateXvfb(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_;
  std::string name_;
};

}  // namespace vorlune::x11::testing
