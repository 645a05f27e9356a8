// Connections opened and closed on several threads at once, as a source switch does: the old
// capture closing, the new one opening and the new source being resolved, on a private X server.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "private_xvfb.hpp"
#include "vorlune/test_env/skips.hpp"
#include "vorlune/x11/capture.hpp"
#include "vorlune/x11/window_system.hpp"

namespace vorlune::x11 {
namespace {

using namespace std::chrono_literals;
using testing::PrivateXvfb;

struct StormCounts {
  std::atomic<long> rounds{0};
  std::atomic<long> failures{0};
  std::string first_failure;
  std::atomic_flag failure_noted = ATOMIC_FLAG_INIT;

  void fail(const std::string& what) {
    ++failures;
    if (!failure_noted.test_and_set()) first_failure = what;
  }
};

// Runs `round` on `threads` threads for `length`, then ends the process: 0 when every round
// worked, 1 (with the first failure on stderr) otherwise. A fault in the libraries kills it.
[[noreturn]] void storm(int threads, std::chrono::milliseconds length, const std::function<bool(int, StormCounts&)>& round) {
  StormCounts counts;
  const auto end = std::chrono::steady_clock::now() + length;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (std::chrono::steady_clock::now() < end) {
        if (round(t, counts)) ++counts.rounds;
      }
    });
  }
  for (auto& w : workers) w.join();
  std::fprintf(stderr, "%ld rounds, %ld failed\n", counts.rounds.load(), counts.failures.load());
  if (counts.failures > 0) std::fprintf(stderr, "first failure: %s\n", counts.first_failure.c_str());
  std::fflush(stderr);
  std::_Exit(counts.failures == 0 && counts.rounds > 0 ? 0 : 1);
}

class ConcurrentConnectionsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The storm runs in a child of its own, forked before any thread of this test exists, so a
    // corrupted heap ends that child and shows here as a failure.
    GTEST_FLAG_SET(death_test_style, "fast");
    if (!PrivateXvfb::available()) VORLUNE_SKIP_OR_FAIL() << "Xvfb is not installed: cannot start a private X server";
    auto started = PrivateXvfb::start("640x480x24");
    ASSERT_TRUE(started) << "the private X server did not start";
    server_.emplace(std::move(*started));
    // A window to capture, owned by a connection that stays open as its program's would.
    owner_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(owner_, nullptr);
    window_ = XCreateSimpleWindow(owner_, DefaultRootWindow(owner_), 10, 10, 160, 120, 0, 0, 0x3080c0);
    XMapWindow(owner_, window_);
    XSync(owner_, False);
  }
  void TearDown() override {
    if (owner_) XCloseDisplay(owner_);
  }

  std::optional<PrivateXvfb> server_;
  Display* owner_ = nullptr;
  Window window_ = 0;
};

// One part of a switch, by number: resolving the source (a window system, its primary monitor,
// the window's owner), a monitor capture, a window capture.
bool switch_part(int part, const std::string& name, WindowId window, StormCounts& counts) {
  const char* display = name.c_str();
  switch (part % 3) {
    case 0: {
      auto system = open_window_system(display);
      if (!system) return counts.fail("window system: " + system.error().full_text()), false;
      if (!(*system)->primary_monitor()) return counts.fail("no primary monitor"), false;
      (*system)->owner_pid(window);
      return true;
    }
    case 1: {
      auto system = open_window_system(display);
      if (!system) return counts.fail("window system: " + system.error().full_text()), false;
      auto monitor = (*system)->primary_monitor();
      system->reset();
      if (!monitor) return counts.fail("no primary monitor"), false;
      auto capture = open_monitor_capture(*monitor, display);
      if (!capture) return counts.fail("monitor capture: " + capture.error().full_text()), false;
      return true;
    }
    default: {
      auto capture = open_window_capture(window, display);
      if (!capture) return counts.fail("window capture: " + capture.error().full_text()), false;
      return true;
    }
  }
}

// Each thread plays one part of a switch over and over: resolving the source (a window system and
// its primary monitor, the window's owner), a monitor capture, a window capture. libXext keeps
// process-wide records of the displays that use its extensions; these must survive every display
// of the process closing while another registers.
TEST_F(ConcurrentConnectionsDeathTest, SwitchLikeOpensAndClosesOnFourThreadsForFourSecondsLeaveTheProcessWhole) {
  const std::string name = server_->name();
  const auto window = static_cast<WindowId>(window_);
  EXPECT_EXIT(storm(4, 4000ms, [&](int part, StormCounts& counts) { return switch_part(part, name, window, counts); }),
              ::testing::ExitedWithCode(0), "rounds, 0 failed");
}

// The process's first open finds no server (a display that does not exist): the next opens, on a
// server that answers, are as safe as if the first had worked.
TEST_F(ConcurrentConnectionsDeathTest, AfterAFirstOpenThatFoundNoServerTheSwitchLikeOpensLeaveTheProcessWholeToo) {
  const std::string name = server_->name();
  const auto window = static_cast<WindowId>(window_);
  EXPECT_EXIT(
      {
        if (open_window_system(":4093").ok()) {
          std::fprintf(stderr, "display :4093 answered\n");
          std::_Exit(2);
        }
        storm(4, 3000ms, [&](int part, StormCounts& counts) { return switch_part(part, name, window, counts); });
      },
      ::testing::ExitedWithCode(0), "rounds, 0 failed");
}

}  // namespace
}  // namespace vorlune::x11
