/*
 * Routes the page's four commands to their bodies and answers each call through its responder.
 * list_windows and switch_source run at once on the calling thread. start_stream and stop_stream
 * move the whole Invoke into a task posted on the app's runtime, where the managed PublisherState
 * is fetched and the body is run. Errors reach the page as a JSON string through reject, and
 * argument failures are wrapped in the shell's invalid-arguments message.
 */
#include "vorlune/lib/dispatch.hpp"

#include <boost/asio/post.hpp>

#include "vorlune/json_writer.hpp"

namespace vorlune::lib {
namespace {

// The rejection text is written as a JSON string literal, so the page receives a string value
// rather than raw text.
void reject(shell::Invoke& invoke, const std::string& message) {
  std::string text;
  json::append_string(text, message);
  invoke.responder->reject(std::move(text));
}

// A successful command with no result resolves with the JSON text null.
void answer(shell::Invoke& invoke, const Result<void>& result) {
  if (result.ok()) invoke.responder->resolve("null");
  else reject(invoke, result.error().full_text());
}

// Reads one argument; a failure is answered with the shell's invalid-arguments message.
template <typename T, typename Reader>
std::optional<T> read_argument(shell::Invoke& invoke, std::string_view key, Reader reader) {
  // The payload is parsed anew on each read; raw bytes or invalid JSON reject the call here with
  // the parser's reason.
  auto payload = parse_payload(invoke.payload, invoke.payload_is_json);
  if (!payload) {
    reject(invoke, shell::invalid_args_message(invoke.command, key, payload.error().message()));
    return std::nullopt;
  }
  // A missing args key gets the shell's own missing-key wording before the reader runs; window_id
  // has no such check because read_window_id treats absence as no window.
  if (key == "args" && !(payload->is_object() && payload->contains("args"))) {
    reject(invoke, shell::invalid_args_message(invoke.command, key, shell::missing_key_message(key)));
    return std::nullopt;
  }
  auto value = reader(*payload);
  if (!value) {
    reject(invoke, shell::invalid_args_message(invoke.command, key, value.error().message()));
    return std::nullopt;
  }
  return std::move(value).value();
}

void run_start_stream(shell::Invoke& invoke, const CommandBodies& bodies) {
  shell::AppHandle& app = *invoke.app;
  session::PublisherState& state = app.state<session::PublisherState>();
  // On a bad argument, read_argument has already rejected the call, so returning here keeps the
  // answer to exactly one.
  auto args = read_argument<StartStreamArgs>(invoke, "args", read_start_args);
  if (!args) return;
  answer(invoke, bodies.start_stream(invoke.app, state, std::move(*args)));
}

void run_stop_stream(shell::Invoke& invoke, const CommandBodies& bodies) {
  shell::AppHandle& app = *invoke.app;
  session::PublisherState& state = app.state<session::PublisherState>();
  answer(invoke, bodies.stop_stream(app, state));
}

}  // namespace

bool dispatch_command(shell::Invoke& invoke, const std::shared_ptr<const CommandBodies>& bodies) {
  const std::string& name = invoke.command;
  if (name == "list_windows") {
    auto list = bodies->list_windows(*invoke.app);
    if (list) invoke.responder->resolve(std::move(list).value());
    else reject(invoke, list.error().full_text());
    return true;
  }
  if (name == "switch_source") {
    auto window_id = read_argument<std::optional<std::int64_t>>(invoke, "window_id", read_window_id);
    if (!window_id) return true;
    answer(invoke, bodies->switch_source(*invoke.app, *window_id));
    return true;
  }
  const bool start = name == "start_stream";
  if (start || name == "stop_stream") {
    // The whole call moves into the task; nothing waits for it.
    auto runtime = invoke.app->runtime();
    // invoke is moved into the task, so the caller's Invoke must not be used afterwards. The
    // shared pointer to bodies is copied, keeping the bodies alive until the task runs.
    boost::asio::post(runtime, [call = std::move(invoke), bodies, start]() mutable {
      if (start) run_start_stream(call, *bodies);
      else run_stop_stream(call, *bodies);
    });
    return true;
  }
  // Any other name returns false without touching the responder.
  return false;
}

bool dispatch_command_once(shell::Invoke invoke, const std::shared_ptr<const CommandBodies>& bodies) {
  return dispatch_command(invoke, bodies);
}

shell::InvokeHandler make_command_handler(CommandBodies bodies) {
  auto shared = std::make_shared<const CommandBodies>(std::move(bodies));
  // One immutable CommandBodies is shared by the handler and by every task it posts.
  return [shared](shell::Invoke& invoke) { return dispatch_command(invoke, shared); };
}

}  // namespace vorlune::lib
