#pragma once
// Start-up: the shell's builder with the two managed states and the command dispatcher, the
// application context built on a thread with an 8 MiB stack, then the shell's event loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "vorlune/assets/embedded_assets.hpp"
#include "vorlune/error.hpp"
#include "vorlune/lib/dispatch.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::lib {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kFatalExitCode = 101;
// How long an exit waits for a running stream to end (capture stopped, room left, end notice sent).
inline constexpr std::chrono::milliseconds kExitStopLimit{2000};

// The application is about to exit: a running stream ends as "stop_stream" ends it, for at most
// kExitStopLimit; a session held up in a step, or one that failed after its host token, still
// gets its end notice out in that time.
void end_streams_before_exit(shell::AppHandle& app);

// The body of the context thread; a fault inside it ends the thread abnormally (it throws).
using ContextThreadBody = std::function<void(std::optional<shell::AppContext>& place, const assets::EmbeddedAssets&)>;

// Runs `body` on a new thread named "app-context" with exactly `stack_size` bytes of stack and
// waits for it. Errors: the thread cannot be created ("unable to create thread with 8MiB
// stack: <system error>"), or it ended abnormally (the one-line notice).
Result<shell::AppContext> build_context_on_thread(assets::EmbeddedAssets assets, const ContextThreadBody& body,
                                                  std::size_t stack_size = kContextThreadStack);

// The notice written when the context thread ends abnormally.
inline constexpr std::string_view kContextFailedNotice =
    "the generated application context failed while it was being created";

// Once the application has run, the process ends with its exit code, its output flushed, but
// without exit()'s atexit handlers and static destructors: threads the exit did not wait for (an
// end notice or a room join still unanswered at the bound, the capture threads, the media stack's
// own) may still be inside libcurl, OpenSSL or the media stack, whose global state those would
// tear down beneath them.
[[noreturn]] void end_process(int code);

// Start-up with the given command bodies and version text; does not return: once the shell's run
// is over the process ends (end_process). Every failure ends the process with exit code 101.
[[noreturn]] void run_with(CommandBodies bodies, std::string_view version);

// Start-up with the built-in version.
[[noreturn]] void run(CommandBodies bodies);

}  // namespace vorlune::lib
