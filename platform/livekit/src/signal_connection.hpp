#pragma once
// The signalling connection of a room: the WebSocket of the current attempt, requests out, and the
// keep-alive (pings with the last round-trip time; a server silent for too long is reported).
// Room thread only.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "signal.pb.h"
#include "websocket.hpp"

namespace vorlune::livekit {

class SignalConnection {
 public:
  explicit SignalConnection(boost::asio::io_context& io) : ping_timer_(io) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;

  // The socket of a new attempt; the server counts as heard from now.
  void attach(std::shared_ptr<WebSocket> ws);
  // Closes the socket, if any; no on_closed follows.
  void drop();
  bool is_open() const { return ws_ != nullptr; }

  void send(const wire::SignalRequest& request);
  // Tells the server we are leaving, then drops the socket.
  void leave();

  // Any message from the server, before it is handled.
  void heard() { last_message_ = std::chrono::steady_clock::now(); }
  void on_pong(const wire::Pong& pong);

  // Pings every `interval` from now on, also across attempts; `on_silent` runs when nothing came
  // for longer than `timeout`.
  void start_keepalive(std::chrono::seconds interval, std::chrono::seconds timeout, std::function<void()> on_silent);
  void stop_keepalive();

 private:
  void schedule_ping();

  boost::asio::steady_timer ping_timer_;
  std::shared_ptr<WebSocket> ws_;
  std::chrono::steady_clock::time_point last_message_;
  std::chrono::seconds ping_interval_{5};
  std::chrono::seconds ping_timeout_{15};
  std::function<void()> on_silent_;
  bool keepalive_ = false;
  std::int64_t rtt_ms_ = 0;
};

}  // namespace vorlune::livekit
