/*
 * Tests vorlune::test_env::from_this_process on accepted loopback sockets, over IPv4 and then
 * IPv6. A connection this process made counts as its own, and one made by a forked child does not.
 * Once the client end is closed, the accepted socket counts for nobody. The child keeps its
 * connection open by blocking on a pipe read until the parent has checked it and closes the write
 * end.
 */
#include "vorlune/test_env/own_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A loopback listener (IPv4 or IPv6) on a port of the system's choosing.
struct Listener {
  explicit Listener(int family) : family(family) {
    fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    // bound is false when either bind or listen fails; the test then treats that family as absent.
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd, 4) == 0;
    // Reads back the port the system chose for port 0, so connect_to reaches this listener.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    this->address = address;
    this->length = length;
  }
  ~Listener() { close(fd); }
  int connect_to() const {
    int client = socket(family, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      close(client);
      return -1;
    }
    return client;
  }
  int family;
  int fd;
  bool bound = false;
  sockaddr_storage address{};
  socklen_t length = 0;
};

TEST(OwnConnection, TellsThisProcesssConnectionsFromAnotherProcesss) {
  for (int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    if (!listener.bound) {
      // Only IPv6 may be missing; an IPv4 loopback that cannot be bound fails the whole test.
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // a loopback without ::1
    }
    const int own = listener.connect_to();
    ASSERT_GE(own, 0);
    const int accepted_own = accept(listener.fd, nullptr, nullptr);
    EXPECT_TRUE(vorlune::test_env::from_this_process(accepted_own)) << family;

    // Another process's connection, held open until it is told to go (its stdin closes).
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(hold[1]);
      const int theirs = listener.connect_to();
      char ignored;
      (void)!read(hold[0], &ignored, 1);
      _exit(theirs >= 0 ? 0 : 1);
    }
    close(hold[0]);
    const int accepted_theirs = accept(listener.fd, nullptr, nullptr);
    EXPECT_FALSE(vorlune::test_env::from_this_process(accepted_theirs)) << family;
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    // The child exits with 1 when its connect failed, so a nonzero status means no foreign
    // connection was really tested.
    EXPECT_EQ(status, 0);

    // One whose other end is gone is nobody's.
    close(own);
    EXPECT_FALSE(vorlune::test_env::from_this_process(accepted_own)) << family;
    close(accepted_own);
    close(accepted_theirs);
  }
}

}  // namespace
