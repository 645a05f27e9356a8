#pragma once
// The one handler of the page's own commands: matches the name exactly, reads the arguments,
// runs "list_windows" and "switch_source" on the calling thread and hands "start_stream" and
// "stop_stream" to the shell's async runtime. Each handled call is answered exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorlune/error.hpp"
#include "vorlune/session/managed_state.hpp"
#include "vorlune/lib/start_args.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::lib {

// The four command bodies. An error's full text is what the page's call is rejected with.
// "start_stream" gets the shared handle, since the session it starts keeps a copy.
struct CommandBodies {
  std::function<Result<std::string>(shell::AppHandle&)> list_windows;  // a JSON array
  std::function<Result<void>(shell::AppHandle&, std::optional<std::int64_t>)> switch_source;
  std::function<Result<void>(const std::shared_ptr<shell::AppHandle>&, session::PublisherState&, StartStreamArgs)> start_stream;
  std::function<Result<void>(shell::AppHandle&, session::PublisherState&)> stop_stream;
};

// True for the four command names (the call is then answered, now or from a task), false for
// any other name (nothing is answered: the shell rejects it as not found).
bool dispatch_command(shell::Invoke& invoke, const std::shared_ptr<const CommandBodies>& bodies);

// The same, taking the call by value.
bool dispatch_command_once(shell::Invoke invoke, const std::shared_ptr<const CommandBodies>& bodies);

// dispatch_command bound to `bodies`, as the shell's invoke handler.
shell::InvokeHandler make_command_handler(CommandBodies bodies);

}  // namespace vorlune::lib
