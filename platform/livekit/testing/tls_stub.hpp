#pragma once
// Local stand-in servers for refusal tests: a TLS listener with a self-signed certificate that
// nothing trusts, a TCP listener that accepts and never answers, and one that also writes down
// every byte it is sent.

#include <memory>
#include <string>

namespace vorlune::livekit::testing {

class StubServer {
 public:
  enum class Kind { untrusted_tls, silent_tcp, recording_tcp };
  explicit StubServer(Kind kind);
  ~StubServer();
  int port() const;
  // recording_tcp: the connections accepted so far, and the bytes they sent, in order.
  int accepted() const;
  std::string received() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlune::livekit::testing
