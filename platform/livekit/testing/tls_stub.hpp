#pragma once
// Local stand-in servers for refusal tests: a TLS listener with a self-signed certificate that
// nothing trusts, a TCP listener that accepts and never answers, and one that also writes down
// every byte it is sent. Each takes connections from the test's own process only: another local
// user's (or process's) connection is closed at once, neither counted nor recorded.

#include <memory>
#include <string>

namespace vorlune::livekit::testing {

class StubServer {
 public:
  enum class Kind { untrusted_tls, silent_tcp, recording_tcp };
  explicit StubServer(Kind kind);
  ~StubServer();
  int port() const;
  // The connections of this process accepted so far, and (recording_tcp) the bytes they sent, in order.
  int accepted() const;
  std::string received() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlune::livekit::testing
