/*
 * Holds the current signalling WebSocket, sends requests over it, and runs a ping loop on an asio
 * timer. attach resets the silence clock and heard refreshes it. Each tick either sends a ping
 * carrying the last round-trip time or, once nothing was heard for longer than the timeout, calls
 * on_silent and stops rescheduling. The loop keeps ticking while no socket is attached, so it
 * resumes with the next attach.
 */
#include "signal_connection.hpp"

namespace vorlune::livekit {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SignalConnection::attach(std::shared_ptr<WebSocket> ws) {
  ws_ = std::move(ws);
  last_message_ = std::chrono::steady_clock::now();
}

void SignalConnection::drop() {
  if (ws_) ws_->close();
  ws_.reset();
}

void SignalConnection::send(const wire::SignalRequest& request) {
  if (ws_) ws_->send(request.SerializeAsString());
}

void SignalConnection::leave() {
  if (!ws_) return;
  wire::SignalRequest req;
  req.mutable_leave()->set_reason(1);  // client initiated
  req.mutable_leave()->set_action(wire::LeaveRequest::DISCONNECT);
  send(req);
  drop();
}

// The server echoes our own ping timestamp, so a ping sent at 1000 ms and a pong handled at 1040
// ms give 40, which the next ping carries.
void SignalConnection::on_pong(const wire::Pong& pong) { rtt_ms_ = now_ms() - pong.last_ping_timestamp(); }

void SignalConnection::start_keepalive(std::chrono::seconds interval, std::chrono::seconds timeout,
                                       std::function<void()> on_silent) {
  ping_interval_ = interval;
  ping_timeout_ = timeout;
  on_silent_ = std::move(on_silent);
  keepalive_ = true;
  ping_timer_.cancel();
  schedule_ping();
}

void SignalConnection::stop_keepalive() {
  keepalive_ = false;
  ping_timer_.cancel();
}

// The handler returns on any error before touching `this`: a cancelled or destroyed timer
// completes with one.
void SignalConnection::schedule_ping() {
  ping_timer_.expires_after(ping_interval_);
  ping_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || !keepalive_) return;
    if (!ws_) return schedule_ping();  // between connections: keep the timer alive
    if (std::chrono::steady_clock::now() - last_message_ > ping_timeout_) return on_silent_();
    wire::SignalRequest req;
    req.mutable_ping_req()->set_timestamp(now_ms());
    req.mutable_ping_req()->set_rtt(rtt_ms_);
    send(req);
    schedule_ping();
  });
}

}  // namespace vorlune::livekit
