// Source resolution over a fake window system: the failure messages and the size rules.

#include <gtest/gtest.h>

#include <functional>

#include "fake_window_system.hpp"
#include "vorlune/publisher/capture_source.hpp"

namespace vorlune::publisher {
namespace {

using testing::FakeWindow;
using testing::FakeWindowSystem;

// Matches the fake's defaults: monitor 0x3c, a display mode of 2560 by 1440, and no pid for a
// monitor.
const CaptureSource screen{CaptureKind::monitor, 0x3c, 2560, 1440, 0};

TEST(CaptureSource, NoWindowGivesThePrimaryMonitorAnUncapturableOneAnError) {
  FakeWindowSystem system;
  // One window for each refusal is_capturable_window makes: hidden, child, tool window and
  // unreadable client rect.
  system.windows = {
      FakeWindow{.id = 2, .visible = false},
      FakeWindow{.id = 3, .style = {.child = true}},
      FakeWindow{.id = 4, .style = {.tool_window = true}},
      FakeWindow{.id = 5, .rect_readable = false},
  };
  auto source = resolve_capture_source(system, std::nullopt);
  ASSERT_TRUE(source.ok()) << source.error().full_text();
  EXPECT_EQ(*source, screen);
  // Never the whole screen in a chosen window's place.
  for (std::int64_t id : {0, -1, 2, 3, 4, 5, 99}) {
    auto refused = resolve_capture_source(system, id);
    ASSERT_FALSE(refused.ok()) << id;
    EXPECT_EQ(refused.error().message(), window_gone_message) << id;
  }
}

TEST(CaptureSource, WindowSidesAreRaisedToTwoAndOtherwiseKept) {
  struct Case {
    x11::Rect rect;
    std::uint32_t width, height;
  };
  // Width is right minus left and height is bottom minus top. {10, 10, 11, 10} is 1 by 0 and {50,
  // 50, 40, 20} is -10 by -30, and both are raised to 2 by 2. {100, 50, 1021, 818} is 921 by 768
  // and is kept.
  const Case cases[] = {
      {{10, 10, 11, 10}, 2, 2},       // 1 x 0
      {{0, 0, 3, 3}, 3, 3},
      {{100, 50, 1021, 818}, 921, 768},  // odd width stays odd
      {{50, 50, 40, 20}, 2, 2},       // negative sides
      {{-20, -30, 1900, 1050}, 1920, 1080},
  };
  for (const auto& c : cases) {
    FakeWindowSystem system;
    // A single rect answers both reads, since the fake repeats its last answer.
    system.windows = {FakeWindow{.id = 7, .pid = 4242, .rects = {c.rect}}};
    auto source = resolve_capture_source(system, 7);
    ASSERT_TRUE(source.ok());
    EXPECT_EQ(*source, (CaptureSource{CaptureKind::window, 7, c.width, c.height, 4242}));
  }
}

TEST(CaptureSource, MonitorSidesAreNotRaised) {
  FakeWindowSystem system;
  // A 1 by 0 display mode comes back as it is, because only window sides are raised to two.
  system.modes = {x11::DisplayMode{1, 0}};
  auto source = resolve_capture_source(system, std::nullopt);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source->width, 1u);
  EXPECT_EQ(source->height, 0u);
}

TEST(CaptureSource, FailureMessagesAndCauses) {
  // The same text is the fake's pid_error and its rect error for unknown ids, so each window
  // failure's causes read api, then bad_window.
  const std::string bad_window = "BadWindow (invalid Window parameter) (0x00000003)";
  const std::string api = "A Windows API call failed: " + bad_window;
  struct Case {
    const char* name;
    std::function<void(FakeWindowSystem&)> arrange;
    std::optional<std::int64_t> window;
    Error expected;
  };
  // Each case breaks one answer. The two-entry deques let the first side succeed, so the second
  // side's message is the one checked.
  const Case cases[] = {
      {"first rect fails", [&](FakeWindowSystem& s) { s.windows[0].rects = {Error(bad_window)}; }, 7,
       Error("sem largura da janela", {api, bad_window})},
      {"second rect fails",
       [&](FakeWindowSystem& s) { s.windows[0].rects = {x11::Rect{0, 0, 10, 10}, Error(bad_window)}; }, 7,
       Error("sem altura da janela", {api, bad_window})},
      {"no owner", [&](FakeWindowSystem& s) { s.windows[0].pid = 0; }, 7,
       Error("sem processo dono da janela", {api, bad_window})},
      {"no monitor", [](FakeWindowSystem& s) { s.monitors = {std::nullopt}; }, std::nullopt,
       Error("sem monitor primário", {"Failed to find the specified monitor."})},
      {"a hidden window, with no monitor either",
       [](FakeWindowSystem& s) {
         // The window check comes first, so its refusal wins even though the monitor is missing
         // too.
         s.windows[0].visible = false;
         s.monitors = {std::nullopt};
       },
       7, Error(std::string(window_gone_message), {"window 7 cannot be captured"})},
      {"no device name", [](FakeWindowSystem& s) { s.device_names = {std::nullopt}; }, std::nullopt,
       Error("sem largura do monitor", {"Failed to get monitor information."})},
      {"device name not text", [](FakeWindowSystem& s) { s.device_names = {std::string("HDMI\xFF")}; },
       std::nullopt,
       Error("sem largura do monitor", {"Failed to convert a Windows string: invalid utf-8 sequence of 1 bytes from index 4",
                                        "invalid utf-8 sequence of 1 bytes from index 4"})},
      {"no display settings", [](FakeWindowSystem& s) { s.modes = {std::nullopt}; }, std::nullopt,
       Error("sem largura do monitor", {"Failed to get the monitor's display settings."})},
      {"height: no device name",
       [](FakeWindowSystem& s) { s.device_names = {std::string("screen"), std::nullopt}; }, std::nullopt,
       Error("sem altura do monitor", {"Failed to get monitor information."})},
      {"height: no display settings",
       [](FakeWindowSystem& s) { s.modes = {x11::DisplayMode{800, 600}, std::nullopt}; }, std::nullopt,
       Error("sem altura do monitor", {"Failed to get the monitor's display settings."})},
  };
  for (const auto& c : cases) {
    FakeWindowSystem system;
    // Every case starts from window 7 with the fake's defaults; arrange then changes only what it
    // needs.
    system.windows = {FakeWindow{.id = 7}};
    c.arrange(system);
    auto source = resolve_capture_source(system, c.window);
    ASSERT_FALSE(source.ok()) << c.name;
    EXPECT_EQ(source.error(), c.expected) << c.name << ": " << source.error().full_text();
  }
}

// The size comes from two separate reads and the owner is asked after both.
TEST(CaptureSource, WindowQuestionsInOrder) {
  FakeWindowSystem system;
  system.windows = {FakeWindow{.id = 7}};
  ASSERT_TRUE(resolve_capture_source(system, 7).ok());
  EXPECT_EQ(system.calls, (std::vector<std::string>{"rect 7", "rect 7", "pid 7"}));
  // Clearing calls lets the monitor path be checked on its own.
  system.calls.clear();
  ASSERT_TRUE(resolve_capture_source(system, std::nullopt).ok());
  // The monitor is asked for once, but its device name and settings are fetched again for each
  // side, each time with the zero-cut name "screen".
  EXPECT_EQ(system.calls, (std::vector<std::string>{"monitor", "device name", "settings screen", "device name",
                                                    "settings screen"}));
}

}  // namespace
}  // namespace vorlune::publisher
