/*
 * Tests dispatch_command and dispatch_command_once against bodies that record what reached them,
 * using FakeApp and RecordingResponder. The tests check that only the four exact command names are
 * taken. list_windows and switch_source must run and answer before the dispatcher returns. Bad
 * arguments must be refused before any body runs. start_stream must run on the runtime and answer
 * only once its body returns. Many concurrent stream calls must each get exactly one answer.
 */
#include "vorlune/lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_app.hpp"
#include "vorlune/json_writer.hpp"

namespace vorlune::lib {
namespace {

using testing::Answer;
using testing::FakeApp;
using testing::RecordingResponder;

// Encodes text as a JSON string with the same writer, so expected rejections are compared in the
// escaping the dispatcher produces.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// A valid start_stream payload. The other commands get it too, and their extra keys must be
// ignored.
const char* kArgs = R"({"args":{"slug":"abc","owner_secret":"s","app_url":"http://127.0.0.1:1","livekit_url":"wss://x",
  "fps":30,"degradation":"maintain-framerate","max_bitrate_bps":2500000}})";

// Bodies that record what reached them.
struct Recorder {
  // Atomic because the start and stop bodies run on pool threads.
  std::atomic<int> list_calls{0}, switch_calls{0}, start_calls{0}, stop_calls{0};
  std::optional<std::int64_t> window_id;
  std::optional<StartStreamArgs> args;
  session::PublisherState* state_seen = nullptr;
  std::thread::id body_thread;
  Result<std::string> list_result = std::string("[]");
  // A default Result<void> is a success, so each body succeeds unless a test stores an Error in
  // it.
  Result<void> switch_result, start_result, stop_result;

  std::shared_ptr<const CommandBodies> bodies() {
    CommandBodies b;
    b.list_windows = [this](shell::AppHandle&) {
      ++list_calls;
      return list_result;
    };
    b.switch_source = [this](shell::AppHandle&, std::optional<std::int64_t> id) {
      ++switch_calls;
      window_id = id;
      body_thread = std::this_thread::get_id();
      return switch_result;
    };
    b.start_stream = [this](const std::shared_ptr<shell::AppHandle>&, session::PublisherState& state, StartStreamArgs a) {
      ++start_calls;
      args = std::move(a);
      state_seen = &state;
      body_thread = std::this_thread::get_id();
      return start_result;
    };
    b.stop_stream = [this](shell::AppHandle&, session::PublisherState& state) {
      ++stop_calls;
      state_seen = &state;
      body_thread = std::this_thread::get_id();
      return stop_result;
    };
    return std::make_shared<const CommandBodies>(std::move(b));
  }
  // A sum of 0 proves that no body ran.
  int calls() const { return list_calls + switch_calls + start_calls + stop_calls; }
};

// Each call gets its own app and responder, so answers from different cases cannot mix.
struct Call {
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();

  shell::Invoke invoke(std::string command, std::string payload = "{}", bool is_json = true) {
    return shell::Invoke{std::move(command), std::move(payload), is_json, app, responder};
  }
};

TEST(Dispatch, OnlyTheFourExactNamesAreHandled) {
  Recorder recorder;
  const auto bodies = recorder.bodies();
  // Near misses: trailing or leading whitespace, other letter case, a hyphen, a newline, the empty
  // name, a plugin-style name and a longer name.
  for (const char* name : {"start_stream ", "Start_stream", "START_STREAM", " stop_stream", "list_windows\n",
                           "switch-source", "switchsource", "", "plugin:window|close", "list_windows_"}) {
    Call call;
    auto invoke = call.invoke(name, kArgs);
    EXPECT_FALSE(dispatch_command(invoke, bodies)) << '"' << name << '"';
    // Returning false hands the call back to the shell, so the dispatcher must not have answered
    // it as well.
    EXPECT_EQ(call.responder->answers(), 0) << "the shell answers a name it was not handed back";
  }
  EXPECT_EQ(recorder.calls(), 0);
  // A NUL inside the name is part of it.
  Call call;
  // The length 13 keeps the NUL and the trailing x. Built from a plain char pointer, the string
  // would stop at the NUL and read as stop_stream.
  EXPECT_FALSE(dispatch_command_once(call.invoke(std::string("stop_stream\0x", 13)), bodies));

  for (const char* name : {"list_windows", "switch_source", "start_stream", "stop_stream"}) {
    Call handled;
    EXPECT_TRUE(dispatch_command_once(handled.invoke(name, kArgs), bodies)) << name;
    // The default five-second wait, because start_stream and stop_stream answer from the runtime.
    EXPECT_TRUE(handled.responder->wait().has_value()) << name;
  }
}

TEST(Dispatch, ListWindowsAnswersWithTheListOrTheErrorText) {
  Recorder recorder;
  recorder.list_result = std::string(R"([{"id":-5,"title":"Editor — ç","process_name":"gedit"}])");
  Call call;
  // A payload that is not JSON and is flagged as raw bytes. list_windows reads no arguments, so it
  // still succeeds.
  auto invoke = call.invoke("list_windows", "garbage", false);
  ASSERT_TRUE(dispatch_command(invoke, recorder.bodies()));
  // A timeout of 0 only checks, which proves list_windows answered synchronously.
  auto answer = call.responder->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(answer.has_value()) << "answered before the dispatcher returns";
  EXPECT_TRUE(answer->resolved);
  EXPECT_EQ(answer->json, R"([{"id":-5,"title":"Editor — ç","process_name":"gedit"}])");

  // An error with one cause. The rejection carries the full text, with the cause under a "Caused
  // by:" section, encoded as a JSON string.
  recorder.list_result = Error("A Windows API call failed: \"BadWindow\"", {"x11"});
  Call failing;
  auto again = failing.invoke("list_windows");
  dispatch_command(again, recorder.bodies());
  answer = failing.responder->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->json, json_string("A Windows API call failed: \"BadWindow\"\n\nCaused by:\n    x11"));
}

TEST(Dispatch, SwitchSourceReadsTheWindowIdOnTheCallingThread) {
  struct Case {
    const char* payload;
    std::optional<std::int64_t> id;
  };
  for (const Case& c : {Case{"{}", std::nullopt}, Case{R"({"window_id":null})", std::nullopt},
                        Case{R"({"window_id":-5})", -5}, Case{R"({"window_id":4194311,"args":1})", 4194311}}) {
    Recorder recorder;
    // Preset to a value no case expects, so a body that never stored the id would fail the check.
    recorder.window_id = 12345;
    Call call;
    auto invoke = call.invoke("switch_source", c.payload);
    ASSERT_TRUE(dispatch_command(invoke, recorder.bodies()));
    ASSERT_EQ(recorder.switch_calls, 1) << c.payload;
    EXPECT_EQ(recorder.window_id, c.id) << c.payload;
    EXPECT_EQ(recorder.body_thread, std::this_thread::get_id());
    auto answer = call.responder->wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->resolved);
    // A successful body with no value answers JSON null.
    EXPECT_EQ(answer->json, "null");
  }
}

TEST(Dispatch, BadArgumentsAreRefusedWithoutRunningTheBody) {
  struct Case {
    const char* command;
    const char* payload;
    bool is_json;
    const char* key;
    // A null reason means the wording comes from elsewhere, such as the JSON parser or the
    // missing-key text. Only the command and key are checked then.
    const char* reason;  // the reader's part of the message, when it is ours to word
  };
  const Case cases[] = {
      {"switch_source", R"({"window_id":1.5})", true, "window_id", "invalid type: floating point `1.5`, expected i64"},
      {"switch_source", R"({"window_id":"5"})", true, "window_id", "invalid type: string \"5\", expected i64"},
      {"switch_source", R"({"window_id":1})", false, "window_id", nullptr},
      {"start_stream", R"({"args":["a","s","u","l",30,"d",null]})", true, "args",
       "invalid length 7, expected struct StartStreamArgs with 8 elements"},
      {"start_stream", R"({"args":{"fps":30.0}})", true, "args", "invalid type: floating point `30.0`, expected u32"},
      {"start_stream", R"({"arg":{}})", true, "args", nullptr},
      {"start_stream", "{}", true, "args", nullptr},
      {"start_stream", kArgs, false, "args", nullptr},
      {"start_stream", "{\"args\":", true, "args", nullptr},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Call call;
    auto invoke = call.invoke(c.command, c.payload, c.is_json);
    ASSERT_TRUE(dispatch_command(invoke, recorder.bodies()));
    auto answer = call.responder->wait();
    ASSERT_TRUE(answer.has_value()) << c.payload;
    EXPECT_FALSE(answer->resolved) << c.payload;
    EXPECT_EQ(recorder.calls(), 0) << c.payload;
    // A rejection's answer is a JSON string, so it is parsed back to text before comparing.
    const std::string message = nlohmann::json::parse(answer->json).get<std::string>();
    if (c.reason) EXPECT_EQ(message, shell::invalid_args_message(c.command, c.key, c.reason));
    // Whatever the wording, the refusal names the command and the argument.
    EXPECT_NE(message.find(c.command), std::string::npos) << message;
    EXPECT_NE(message.find(c.key), std::string::npos) << message;
  }
  // An empty object has no args key, so the reason is exactly the missing-key message for args.
  Recorder recorder;
  Call call;
  auto missing = call.invoke("start_stream", "{}");
  dispatch_command(missing, recorder.bodies());
  EXPECT_EQ(nlohmann::json::parse(call.responder->wait()->json).get<std::string>(),
            shell::invalid_args_message("start_stream", "args", shell::missing_key_message("args")));
}

TEST(Dispatch, StartStreamRunsOnTheRuntimeAndAnswersWhenTheBodyIsDone) {
  Call call;
  std::promise<void> release;
  // The body blocks on this shared future until the test releases it. That proves the answer waits
  // for the body to end.
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  StartStreamArgs seen;
  session::PublisherState* state_seen = nullptr;
  std::thread::id body_thread;
  std::shared_ptr<shell::AppHandle> handle_seen;
  CommandBodies b;
  b.start_stream = [&](const std::shared_ptr<shell::AppHandle>& app, session::PublisherState& state, StartStreamArgs args) -> Result<void> {
    entered = true;
    seen = std::move(args);
    state_seen = &state;
    body_thread = std::this_thread::get_id();
    handle_seen = app;
    released.wait();
    return Error("já existe uma transmissão ativa nesta sessão");
  };
  auto invoke = call.invoke("start_stream", kArgs);
  ASSERT_TRUE(dispatch_command(invoke, std::make_shared<const CommandBodies>(b)));
  // Expected to time out, since the body is still blocked.
  EXPECT_EQ(call.responder->wait(std::chrono::milliseconds(50)), std::nullopt) << "not answered while the body runs";
  release.set_value();
  auto answer = call.responder->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(entered);
  EXPECT_NE(body_thread, std::this_thread::get_id());
  // The body must get the same PublisherState object that the fake app manages, not a copy.
  EXPECT_EQ(state_seen, &call.app->state<session::PublisherState>()) << "the managed state, supplied by the shell";
  EXPECT_EQ(handle_seen, call.app);
  EXPECT_EQ(seen.slug, "abc");
  EXPECT_EQ(seen.max_bitrate_bps, 2500000u);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->json, "\"já existe uma transmissão ativa nesta sessão\"") << "non-ASCII left unescaped";
}

TEST(Dispatch, StopStreamSucceedsWithAnyPayload) {
  // stop_stream reads no arguments. Invalid JSON flagged as JSON and raw bytes both lead to a
  // successful null answer.
  for (auto [payload, is_json] : {std::pair{"{}", true}, {"[1,2]", true}, {"not json", true}, {"\x01\x02", false},
                                  {R"({"state":5,"args":null})", true}}) {
    Recorder recorder;
    Call call;
    auto invoke = call.invoke("stop_stream", payload, is_json);
    ASSERT_TRUE(dispatch_command(invoke, recorder.bodies()));
    auto answer = call.responder->wait();
    ASSERT_TRUE(answer.has_value()) << payload;
    EXPECT_TRUE(answer->resolved) << payload;
    EXPECT_EQ(answer->json, "null");
    EXPECT_EQ(recorder.stop_calls, 1);
    EXPECT_EQ(recorder.state_seen, &call.app->state<session::PublisherState>());
  }
}

TEST(Dispatch, ConcurrentStreamCallsEachGetOneAnswer) {
  std::atomic<int> starts{0}, stops{0};
  CommandBodies b;
  b.start_stream = [&](const std::shared_ptr<shell::AppHandle>&, session::PublisherState&, StartStreamArgs) -> Result<void> {
    ++starts;
    return {};
  };
  b.stop_stream = [&](shell::AppHandle&, session::PublisherState&) -> Result<void> {
    ++stops;
    return {};
  };
  const auto bodies = std::make_shared<const CommandBodies>(b);
  Call shared;
  std::vector<std::shared_ptr<RecordingResponder>> responders;
  // All 200 calls share one app and so one pool. Odd i sends start_stream and even i sends
  // stop_stream, which gives 100 of each.
  for (int i = 0; i < 200; ++i) {
    auto responder = std::make_shared<RecordingResponder>();
    responders.push_back(responder);
    shell::Invoke invoke{i % 2 ? "start_stream" : "stop_stream", kArgs, true, shared.app, responder};
    ASSERT_TRUE(dispatch_command(invoke, bodies));
  }
  for (auto& r : responders) {
    ASSERT_TRUE(r->wait().has_value());
    // Exactly one answer per call. A duplicate answer would raise the count to 2.
    EXPECT_EQ(r->answers(), 1);
  }
  EXPECT_EQ(starts, 100);
  EXPECT_EQ(stops, 100);
}

}  // namespace
}  // namespace vorlune::lib
