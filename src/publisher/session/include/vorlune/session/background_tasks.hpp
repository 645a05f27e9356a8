#pragma once
// The three tasks beside a live session: viewer count, statistics ticker, round-trip-time poller.

#include <memory>

#include <utility>
#include <boost/asio/awaitable.hpp>

#include "vorlune/media/stop_flag.hpp"
#include "vorlune/session/platform.hpp"
#include "vorlune/session/snapshot.hpp"

namespace vorlune::session {

// Counts arrivals minus departures (never below 0) and emits a "live" snapshot for each; ends with
// the event stream.
boost::asio::awaitable<void> run_room_event_loop(std::shared_ptr<shell::AppHandle> app, SnapshotContext context,
                                                 std::unique_ptr<RoomEvents> events, ViewerCounter viewers);

// Once a second: the frames (and, on the hardware path, kilobits) of the last second.
boost::asio::awaitable<void> run_stats_ticker(std::shared_ptr<shell::AppHandle> app, SnapshotContext context,
                                              media::StopFlag stop,
                                              std::shared_ptr<media::StreamCounters> counters,
                                              bool software_encoder);

// Once a second: the first nominated candidate pair's positive round-trip time, into the cell.
boost::asio::awaitable<void> run_rtt_poller(media::StopFlag stop, std::shared_ptr<VideoTrack> track,
                                            std::shared_ptr<RttCell> rtt);

// The round-trip time (ms) a report gives, if any entry qualifies.
std::optional<double> pick_round_trip_ms(const std::vector<StatsEntry>& report);

// Subtracts one unless the count is 0.
void floored_decrement(std::atomic<std::uint32_t>& count);

}  // namespace vorlune::session
