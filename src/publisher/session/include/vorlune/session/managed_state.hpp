#pragma once
// The two records the commands and the publishing session share, registered with the shell as
// managed state (one value of each type for the application's whole life). Only the optional
// content inside each mutex ever changes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorlune/media/stop_flag.hpp"

namespace vorlune::session {

struct SwitchContext;

// The room's remote participants; 0 when "start_stream" creates it.
using ViewerCounter = std::shared_ptr<std::atomic<std::uint32_t>>;
inline ViewerCounter make_viewer_counter() { return std::make_shared<std::atomic<std::uint32_t>>(0); }

// The session tasks that have not ended yet, stopped ones included, so that the application can
// let them finish (room left, end notice sent) before it exits.
class SessionTasks : public std::enable_shared_from_this<SessionTasks> {
 public:
  // A task counts as running while it holds what this returns.
  std::shared_ptr<void> enter();
  // Waits until no task runs, at most `limit`; true when none runs.
  bool wait_until_none(std::chrono::milliseconds limit);
  int running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

// The session "start_stream" accepted and "stop_stream" has not cleared yet.
struct PublisherState {
  std::mutex mutex;
  std::optional<std::pair<media::StopFlag, ViewerCounter>> session;
  const std::shared_ptr<SessionTasks> tasks = std::make_shared<SessionTasks>();
};

// The live session's switch context; filled once the session is live.
struct SwitchState {
  std::mutex mutex;
  std::optional<std::shared_ptr<SwitchContext>> context;
};

}  // namespace vorlune::session
