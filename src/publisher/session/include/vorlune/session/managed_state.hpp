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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorlune/media/stop_flag.hpp"
#include "vorlune/session/end_notice.hpp"

namespace vorlune::session {

struct SwitchContext;

// The room's remote participants; 0 when "start_stream" creates it.
using ViewerCounter = std::shared_ptr<std::atomic<std::uint32_t>>;
inline ViewerCounter make_viewer_counter() { return std::make_shared<std::atomic<std::uint32_t>>(0); }

// The session tasks that have not ended yet, stopped ones included, so that the application can
// let them finish (room left, end notice sent) before it exits, and the end notices they owe.
class SessionTasks : public std::enable_shared_from_this<SessionTasks> {
 public:
  // A task counts as running while it holds what this returns.
  std::shared_ptr<void> enter();
  // Waits until no task runs, at most `limit` (or until `deadline`); true when none runs.
  bool wait_until_none(std::chrono::milliseconds limit);
  bool wait_until_none(std::chrono::steady_clock::time_point deadline);
  int running() const;

  // A session's end notice, owed from its host token on until it goes out, also after the
  // session failed: the web service holds the stream live all the same. Once the application
  // exits (send_owed_notices) it goes out at once.
  void owe(const std::shared_ptr<EndNotice>& notice);
  // The application exits: every owed notice that has not gone out goes now, each on a thread of
  // its own that counts as a running task; so does any owed from here on.
  void send_owed_notices();
  // The addresses of the owed notices that went out and have no answer yet.
  std::vector<std::string> unanswered_notices() const;
  // Where the sessions' notices report a failed delivery; set before the first session starts.
  void set_notice_report(NoticeReport report) { report_ = std::move(report); }
  const NoticeReport& notice_report() const { return report_; }

  // Sessions in the order "start_stream" accepted them, each counted until it has left its room
  // (or never joined one). A session publishes only once every earlier one has left, so that two
  // sessions of the program never publish at once: a "stop_stream" frees the slot for a new start
  // while the stopped session may still be in its set-up.
  std::uint64_t begin_session();
  // Idempotent.
  void left_room(std::uint64_t order);
  // Blocks until no earlier session is in a room, at most `limit`; true when none is.
  bool wait_for_earlier(std::uint64_t order, std::chrono::milliseconds limit);
  // A later session was started: a stopped session then gives way before it publishes (more).
  bool superseded(std::uint64_t order) const;

 private:
  void send_apart(std::shared_ptr<EndNotice> notice);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool exiting_ = false;
  std::vector<std::shared_ptr<EndNotice>> owed_;
  std::vector<std::weak_ptr<EndNotice>> notices_;  // every owed one, until it is let go
  NoticeReport report_ = report_on_stderr;
  std::uint64_t last_order_ = 0;
  std::set<std::uint64_t> in_room_;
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
