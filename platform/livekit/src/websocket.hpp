#pragma once
// A binary WebSocket client on a caller's io_context: TLS with the system's trust store and
// host-name verification for wss, plain TCP for ws. Every step is bounded in time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "url.hpp"
#include "vorlune/error.hpp"

namespace vorlune::livekit {

class WebSocket {
 public:
  struct Handlers {
    std::function<void(std::string message)> on_message;
    std::function<void(Error why)> on_closed;  // once, unless close() came first
  };
  using ConnectDone = std::function<void(Result<std::shared_ptr<WebSocket>>)>;

  virtual ~WebSocket() = default;
  // Resolves, connects, (TLS) handshakes and upgrades; `done` runs on the io_context.
  static void connect(boost::asio::io_context& io, const ServerUrl& url, const std::string& target,
                      std::chrono::milliseconds timeout, Handlers handlers, ConnectDone done);

  // Both must be called on the io_context's thread.
  virtual void send(std::string binary) = 0;
  // Sends a close frame (bounded) and drops the connection; no on_closed follows.
  virtual void close() = 0;
};

}  // namespace vorlune::livekit
