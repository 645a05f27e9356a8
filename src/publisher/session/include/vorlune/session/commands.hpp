#pragma once
// The stream commands: "start_stream", "stop_stream", "switch_source".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "vorlune/error.hpp"
#include "vorlune/session/managed_state.hpp"
#include "vorlune/session/stream_args.hpp"
#include "vorlune/session/platform.hpp"
#include "vorlune/session/switch_context.hpp"

namespace vorlune::session {


// Registers a new session, reports "connecting" and starts the session task without waiting for it.
Result<void> start_stream(const std::shared_ptr<shell::AppHandle>& app, PublisherState& state,
                          StartStreamArgs args, std::shared_ptr<Platform> platform);

// Asks the registered session and the running capture to stop. Never fails.
Result<void> stop_stream(shell::AppHandle& app, PublisherState& state);

// The application is about to exit: stops the session as "stop_stream" does and waits, at most
// `limit`, until every session task has ended (room left, end notice sent, "ended" out). Every
// end notice still owed (a session held up in a step, one that failed after its host token) goes
// out from here from half of `limit` on, or as soon as no session runs. True when they all ended
// in time.
bool stop_before_exit(shell::AppHandle& app, PublisherState& state, std::chrono::milliseconds limit);

// Moves the running capture to another window, or to the primary monitor.
Result<void> switch_source(shell::AppHandle& app, std::optional<std::int64_t> window_id, Platform& platform);

// SwitchState access for the session: store on going live; take at the end (only if it is ours).
void store_switch_context(shell::AppHandle& app, std::shared_ptr<SwitchContext> context);
std::shared_ptr<SwitchContext> take_switch_context(shell::AppHandle& app, const SwitchContext* only = nullptr);

}  // namespace vorlune::session
