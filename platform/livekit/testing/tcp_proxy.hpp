#pragma once
// A loopback TCP forwarder whose connections a test can cut, to lose the signalling connection
// while the server itself stays up. It forwards the test's own process's connections only.

#include <memory>
#include <string>

namespace vorlune::livekit::testing {

class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port);
  ~TcpProxy();
  int port() const;
  // Closes every connection made so far; new ones are still forwarded.
  void cut();
  // The next `count` connections are closed as soon as they are accepted.
  void refuse_next(int count);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlune::livekit::testing
