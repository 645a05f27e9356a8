#pragma once
// Local stand-in servers for refusal tests: a TLS listener with a self-signed certificate that
// nothing trusts, and a TCP listener that accepts and never answers.

#include <memory>
#include <string>

namespace vorlune::livekit::testing {

class StubServer {
 public:
  enum class Kind { untrusted_tls, silent_tcp };
  explicit StubServer(Kind kind);
  ~StubServer();
  int port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlune::livekit::testing
