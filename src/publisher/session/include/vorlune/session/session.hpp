#pragma once
// One publishing session: host token, room, source, tracks, capture, live, orderly end.

#include <chrono>
#include <memory>
#include <string>

#include <utility>
#include <boost/asio/awaitable.hpp>

#include "vorlune/session/stream_args.hpp"
#include "vorlune/media/stop_flag.hpp"
#include "vorlune/session/managed_state.hpp"
#include "vorlune/session/platform.hpp"
#include "vorlune/session/snapshot.hpp"

namespace vorlune::session {


struct SessionParams {
  StartStreamArgs args;
  std::shared_ptr<shell::AppHandle> app;
  media::StopFlag stop;
  ViewerCounter viewers;
  // Held until the task has reported its end (none: nobody waits for it).
  std::shared_ptr<void> running = nullptr;
  // Where the session's end notice is owed once the host token is in (none: nowhere).
  std::shared_ptr<SessionTasks> tasks = nullptr;
  // Its place among the program's sessions (SessionTasks::begin_session); with `tasks` only.
  std::uint64_t order = 0;
};

// How long a session waits for an earlier, stopped one to leave its room before it publishes: past
// the longest step the earlier one can be in (a track publication) and its room's close.
inline constexpr std::chrono::milliseconds kEarlierSessionLimit{30'000};

// The stream's address under the web service: app_url + "/api/streams/" + slug + suffix, with the
// slug encoded as one path segment.
std::string stream_url(const std::string& app_url, const std::string& slug, const char* suffix);

// Asks the web service for the host token.
Result<std::string> request_host_token(http::Client& client, const StartStreamArgs& args);

// Runs the session and, on failure, reports it with an "error" snapshot.
boost::asio::awaitable<void> run_session_task(SessionParams params, std::shared_ptr<Platform> platform);

boost::asio::awaitable<Result<void>> run_session(SessionParams params, std::shared_ptr<Platform> platform,
                                                 std::shared_ptr<SnapshotGate> gate);

// Unix milliseconds, 0 for a clock before 1970.
std::int64_t unix_millis_now();

}  // namespace vorlune::session
