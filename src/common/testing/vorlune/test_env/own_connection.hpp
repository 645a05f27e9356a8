#pragma once
// Whether a connection a test's loopback listener accepted comes from the test's own process. Any
// local user can connect to a loopback port: a listener that counts or records what it accepts
// gives a verdict about connections the test never made unless it turns the others away. TCP has
// no peer credentials; the client's end is found instead: the socket in /proc/net/tcp (or tcp6)
// whose local address is the peer's and whose remote address is the listener's side, and then that
// socket among this process's descriptors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace vorlune::test_env {

namespace own_connection_detail {

// An address as /proc/net/tcp{,6} writes it: each 32-bit word in the machine's byte order, in
// hex, then ":" and the port.
inline std::string proc_net_address(const sockaddr_storage& address) {
  char text[64];
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(v4.sin_addr.s_addr), ntohs(v4.sin_port));
    return text;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  unsigned words[4];
  static_assert(sizeof words == sizeof v6.sin6_addr);
  std::memcpy(words, &v6.sin6_addr, sizeof words);
  std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], ntohs(v6.sin6_port));
  return text;
}

}  // namespace own_connection_detail

// `accepted`: a socket a listener of this process accepted. False where its other end is no
// socket of this process (another process's, another user's), or cannot be found.
inline bool from_this_process(int accepted) {
  using namespace own_connection_detail;
  sockaddr_storage peer{}, local{};
  socklen_t peer_length = sizeof peer, local_length = sizeof local;
  if (getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
  if (getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
  const std::string client_side = proc_net_address(peer), listener_side = proc_net_address(local);
  std::ifstream table(peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line, inode;
  std::getline(table, line);  // the header
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, remote, state, queues, timer, retransmits, uid, timeout, number;
    if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> number)) continue;
    if (own == client_side && remote == listener_side) inode = number;
  }
  if (inode.empty() || inode == "0") return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string() == wanted) return true;
  }
  return false;
}

}  // namespace vorlune::test_env
