/*
 * Tests the application in two ways. run_process() launches the built executable or the startup
 * probe through a shell and checks exit codes and combined output, such as code 101 when no
 * context or display can be had. Page dispatches commands in process against a FakeApp with this
 * build's bodies and returns the recorded answer, so the stream commands can be checked through
 * the shared PublisherState. The window-list test needs an X display and makes a window of its own
 * with TestDisplay.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_app.hpp"
#include "vorlune/app/command_bodies.hpp"
// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include "x11_test_display.hpp"

namespace vorlune::app {
namespace {

struct Outcome {
  // Stays -1 when popen() fails, a value that no real exit gives.
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

Outcome run_process(const std::string& command) {
  Outcome outcome;
  // 2>&1 merges stderr into the pipe, so messages printed on either stream end up in output.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return outcome;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) outcome.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // A death by signal is reported as 128 plus the signal number, as shells do: a segfault (signal
  // 11) gives 139.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(App, VersionIsPrinted) {
  const Outcome out = run_process(std::string("'") + VORLUNE_EXE + "' --version");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "Vorlune 0.1.0\n");
}

TEST(App, AContextThatCannotBeBuiltEndsTheProcessWithCode101BeforeAnyWindow) {
  // No display is given: the process must end before it would need one.
  const Outcome out = run_process("env -u DISPLAY -u WAYLAND_DISPLAY '" VORLUNE_STARTUP_PROBE "' not-a-version");
  EXPECT_EQ(out.exit_code, 101) << out.output;
  EXPECT_NE(out.output.find("the generated application context failed while it was being created\n"),
            std::string::npos)
      << out.output;
  EXPECT_NE(out.output.find("\"not-a-version\" is not"), std::string::npos) << "the fault itself is shown: " << out.output;
}

TEST(App, WithoutADisplayTheRunFailsWithCode101) {
  const Outcome out = run_process("env -u DISPLAY -u WAYLAND_DISPLAY '" VORLUNE_EXE "'");
  EXPECT_EQ(out.exit_code, 101) << out.output;
  EXPECT_NE(out.output.find("error while running the application"), std::string::npos) << out.output;
}

// The bodies of this build, reached the way the page reaches them.
struct Page {
  std::shared_ptr<lib::testing::FakeApp> app = std::make_shared<lib::testing::FakeApp>();
  // Built once per Page and shared, since the dispatcher takes the bodies by shared pointer.
  std::shared_ptr<const lib::CommandBodies> bodies = std::make_shared<const lib::CommandBodies>(command_bodies());

  lib::testing::Answer call(const std::string& command, const std::string& payload = "{}") {
    auto responder = std::make_shared<lib::testing::RecordingResponder>();
    shell::Invoke invoke{command, payload, true, app, responder};
    EXPECT_TRUE(lib::dispatch_command(invoke, bodies)) << command;
    // When no answer arrives, an unresolved answer reading "no answer" is returned, so the checks
    // fail with a message rather than crashing.
    return responder->wait().value_or(lib::testing::Answer{false, "no answer"});
  }
};

TEST(App, RightAfterStartStopSucceedsAndSwitchHasNoStream) {
  Page page;
  // Stop with no session resolves to null, and a second call does too.
  for (int i = 0; i < 2; ++i) {
    auto stop = page.call("stop_stream");
    EXPECT_TRUE(stop.resolved);
    EXPECT_EQ(stop.json, "null");
  }
  // A missing, null or numeric window id is refused with the same text while no stream exists.
  for (const char* payload : {"{}", R"({"window_id":null})", R"({"window_id":42})"}) {
    auto sw = page.call("switch_source", payload);
    EXPECT_FALSE(sw.resolved);
    EXPECT_EQ(sw.json, "\"nenhuma transmissão ativa pra trocar de fonte\"");
  }
}

// The base name of this test's executable, as the window list names a window's owner.
std::string own_executable_name() {
  // On Linux, /proc/self/exe links to the running binary; its filename is what the list shows as
  // the process name.
  const auto path = std::filesystem::read_symlink("/proc/self/exe");
  return path.filename().string();
}

TEST(App, ListWindowsAnswersWithTheDisplaysWindows) {
  if (!std::getenv("DISPLAY")) VORLUNE_SKIP_OR_FAIL() << "DISPLAY is not set (start the local stack for a display)";
  auto display = x11::testing::TestDisplay::open();
  ASSERT_TRUE(display) << "DISPLAY " << std::getenv("DISPLAY") << " cannot be opened";
  // A window of the test's own, owned by this process: the answer must hold it.
  const std::string title = "Janela do teste " + std::to_string(::getpid());
  // Only the title is set; _NET_WM_PID falls back to this process's pid, which is how the list
  // ties the window to this executable.
  const Window own = display->create({.utf8_title = title});
  // map() waits until a running window manager lists the window, so the list below can include it.
  ASSERT_TRUE(display->map(own));

  Page page;
  auto list = page.call("list_windows");
  ASSERT_TRUE(list.resolved) << list.json;
  const auto windows = nlohmann::json::parse(list.json);
  ASSERT_TRUE(windows.is_array());
  std::vector<nlohmann::json> found;
  for (const auto& w : windows) {
    ASSERT_TRUE(w.is_object());
    EXPECT_TRUE(w.at("id").is_number_integer());
    EXPECT_TRUE(w.at("title").is_string());
    EXPECT_TRUE(w.at("process_name").is_string());
    if (w.at("id") == static_cast<std::int64_t>(own)) found.push_back(w);
  }
  ASSERT_EQ(found.size(), 1u) << list.json;
  EXPECT_EQ(found[0].at("title"), title);
  EXPECT_EQ(found[0].at("process_name"), own_executable_name());
}

const char* kUnreachableArgs = R"({"args":["a","s","http://127.0.0.1:1","wss://127.0.0.1:1",30,"d",null,1]})";

bool session_registered(Page& page) {
  auto& state = page.app->state<session::PublisherState>();
  // Checked under the state's own mutex.
  std::lock_guard lock(state.mutex);
  return state.session.has_value();
}

TEST(App, StartStreamRegistersOneSessionUntilStopStream) {
  Page page;
  // The web service is unreachable: the session fails in the background, and stays registered.
  auto start = page.call("start_stream", kUnreachableArgs);
  EXPECT_TRUE(start.resolved) << start.json;
  EXPECT_EQ(start.json, "null");
  EXPECT_TRUE(session_registered(page));
  // A second start while a session is registered is refused with an error text.
  auto again = page.call("start_stream", kUnreachableArgs);
  EXPECT_FALSE(again.resolved);
  EXPECT_EQ(again.json, "\"já existe uma transmissão ativa nesta sessão\"");
  EXPECT_TRUE(page.call("stop_stream").resolved);
  EXPECT_FALSE(session_registered(page));
  EXPECT_TRUE(page.call("start_stream", kUnreachableArgs).resolved) << "accepted again once stopped";
  EXPECT_TRUE(page.call("stop_stream").resolved);
}

TEST(App, StopStreamClearsARegisteredSessionAndSetsItsFlag) {
  Page page;
  auto flag = media::make_stop_flag();
  {
    auto& state = page.app->state<session::PublisherState>();
    std::lock_guard lock(state.mutex);
    // A session is put in place by hand, with no stream behind it, to see what stop does to it
    // alone.
    state.session.emplace(flag, session::make_viewer_counter());
  }
  EXPECT_TRUE(page.call("stop_stream").resolved);
  // Stop both sets the session's stop flag and clears the session from the state.
  EXPECT_TRUE(flag->load());
  auto& state = page.app->state<session::PublisherState>();
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.session.has_value());
}

}  // namespace
}  // namespace vorlune::app
