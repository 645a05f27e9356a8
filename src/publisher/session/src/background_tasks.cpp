/*
 * Runs the session's background coroutines on the app's runtime. One counts viewers from room
 * events, one emits a live snapshot each second with frame and bit rates, and one polls the video
 * sender's statistics for the round-trip time. Blocking waits go through off_runtime. The ticker
 * and the poller end once the session's stop flag is set; the event loop ends when the room's
 * event stream ends or fails.
 */
#include "vorlune/session/background_tasks.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "off_runtime.hpp"

namespace vorlune::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Decrements without going below zero, so a departure seen without its arrival leaves 0 rather
// than wrapping to 4294967295. On failure compare_exchange_weak reloads current, so the loop
// retries with the fresh value.
void floored_decrement(std::atomic<std::uint32_t>& count) {
  std::uint32_t current = count.load();
  while (!count.compare_exchange_weak(current, current == 0 ? 0 : current - 1)) {
  }
}

asio::awaitable<void> run_room_event_loop(std::shared_ptr<shell::AppHandle> app, SnapshotContext context,
                                          std::unique_ptr<RoomEvents> events, ViewerCounter viewers) {
  std::shared_ptr<RoomEvents> stream = std::move(events);
  for (;;) {
    // Each wait lasts at most a second and runs off the runtime; a timeout just loops again.
    auto wait = off_runtime([stream]() -> Result<RoomEvents::Next> { return stream->next(1s); });
    auto read = co_await std::move(wait);
    // A stream that cannot be read any more has ended as far as the count goes.
    if (!read.ok()) co_return;
    const auto& next = read.value();
    if (std::holds_alternative<RoomEvents::End>(next)) co_return;
    if (std::holds_alternative<RoomEvents::Timeout>(next)) continue;
    const auto& event = std::get<RoomEvent>(next);
    if (event.kind == RoomEventKind::participant_connected) {
      viewers->fetch_add(1);
    } else if (event.kind == RoomEventKind::participant_disconnected) {
      floored_decrement(*viewers);
    } else {
      continue;
    }
    // Room events carry no measurements, so the snapshot has no frame or bit rate.
    context.gate->emit_live(*app, build_live_snapshot(context, std::nullopt, std::nullopt));
  }
}

asio::awaitable<void> run_stats_ticker(std::shared_ptr<shell::AppHandle> app, SnapshotContext context,
                                       media::StopFlag stop, std::shared_ptr<media::StreamCounters> counters,
                                       bool software_encoder) {
  while (!stop->load()) {
    co_await sleep_for(1s);
    if (stop->load()) co_return;
    // exchange(0) reads and resets in one step, so each tick covers about the last second: 30
    // frames and 250000 bytes give 30 fps and 2000 kbps. The bit rate is reported only on the
    // hardware path.
    const auto frames = counters->frames.exchange(0);
    const auto bytes = counters->bytes.exchange(0);
    const double fps = static_cast<double>(frames);
    std::optional<double> kbps;
    if (!software_encoder) kbps = static_cast<double>(bytes) * 8.0 / 1000.0;
    context.gate->emit_live(*app, build_live_snapshot(context, fps, kbps));
  }
}

// Takes the first nominated candidate pair that has a positive round trip and converts seconds to
// milliseconds: 0.045 gives 45.
std::optional<double> pick_round_trip_ms(const std::vector<StatsEntry>& report) {
  for (const auto& entry : report) {
    if (entry.type == "candidate-pair" && entry.nominated && entry.current_round_trip_time > 0)
      return entry.current_round_trip_time * 1000;
  }
  return std::nullopt;
}

asio::awaitable<void> run_rtt_poller(media::StopFlag stop, std::shared_ptr<VideoTrack> track,
                                     std::shared_ptr<RttCell> rtt) {
  while (!stop->load()) {
    co_await sleep_for(1s);
    auto request = off_runtime([track] { return track->sender_stats(); });
    auto report = co_await std::move(request);
    // A failed report is skipped, and the cell keeps its last value.
    if (!report.ok()) continue;
    if (auto ms = pick_round_trip_ms(report.value())) rtt->store(*ms);
  }
}

}  // namespace vorlune::session
