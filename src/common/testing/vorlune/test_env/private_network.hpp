#pragma once
// A network of the calling thread's own, loopback only, for tests that start a WebKitWebDriver:
// whoever reaches a driver's port chooses the program it runs, as the test's user, and the program
// it runs listens on a loopback port for its inspector. In a network namespace of the test's own
// no other local user reaches either. The calling thread and what it starts afterwards are in it;
// the tests that use it need nothing outside (their pages reach no server).

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace vorlune::test_env {

namespace detail {

inline bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace detail

// Enters a fresh network namespace with its loopback up: root makes one directly, another user
// a user namespace mapping to itself first (which needs a process of one thread). Gives what went
// wrong, or nothing.
inline std::optional<std::string> enter_private_network() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
    if (!detail::write_file("/proc/self/setgroups", "deny") ||
        !detail::write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !detail::write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return std::string("mapping this user into its user namespace: ") + std::strerror(errno);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int error = errno;
  ::close(fd);
  if (!up) return std::string("bringing loopback up: ") + std::strerror(error);
  return std::nullopt;
}

}  // namespace vorlune::test_env
