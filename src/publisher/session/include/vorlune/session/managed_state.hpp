#pragma once
// The two records the commands and the publishing session share, registered with the shell as
// managed state (one value of each type for the application's whole life). Only the optional
// content inside each mutex ever changes.

#include <atomic>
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

// The session "start_stream" accepted and "stop_stream" has not cleared yet.
struct PublisherState {
  std::mutex mutex;
  std::optional<std::pair<media::StopFlag, ViewerCounter>> session;
};

// The live session's switch context; filled once the session is live.
struct SwitchState {
  std::mutex mutex;
  std::optional<std::shared_ptr<SwitchContext>> context;
};

}  // namespace vorlune::session
