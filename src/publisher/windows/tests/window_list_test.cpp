// The window list over a fake window system: the cases a real X server cannot be made to show,
// and the title order.

#include <gtest/gtest.h>

#include "fake_window_system.hpp"
#include "vorlune/publisher/window_list.hpp"

namespace vorlune::publisher {
namespace {

using testing::FakeWindow;
using testing::FakeWindowSystem;

std::vector<std::string> titles(const std::vector<WindowInfo>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.title);
  return out;
}

TEST(WindowList, EnumerationFailureGivesOnlyTheFailureText) {
  FakeWindowSystem system;
  system.windows = {FakeWindow{.id = 1, .title = "Editor"}};
  system.enumerate_error = "BadWindow (invalid Window parameter) (0x00000003)";
  auto list = list_windows(system, std::nullopt);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().full_text(),
            "A Windows API call failed: BadWindow (invalid Window parameter) (0x00000003)");
}

TEST(WindowList, LeavesOutWhatCannotBeCapturedOrHasNoUsableTitle) {
  FakeWindowSystem system;
  system.windows = {
      FakeWindow{.id = 1, .title = "kept"},
      FakeWindow{.id = 2, .title = "rect unreadable", .rect_readable = false},
      FakeWindow{.id = 3, .title = "not visible", .visible = false},
      FakeWindow{.id = 4, .title = "child", .style = {.child = true}},
      FakeWindow{.id = 5, .title = "tool", .style = {.tool_window = true}},
      FakeWindow{.id = 6, .title = "own window"},
      FakeWindow{.id = 7, .title = "undecodable", .title_decodable = false},
      // A lone surrogate in UTF-8 form (CESU), a stray continuation byte, an overlong slash.
      FakeWindow{.id = 8, .title = "half \xED\xA0\x80 pair"},
      FakeWindow{.id = 9, .title = "stray \x80"},
      FakeWindow{.id = 10, .title = "over\xC0\xAF" "long"},
      FakeWindow{.id = 11, .title = ""},
      // Tab, line breaks, no-break space, ideographic space, en quad, line separator.
      FakeWindow{.id = 12, .title = " \t\r\n\xC2\xA0\xE3\x80\x80\xE2\x80\x80\xE2\x80\xA8"},
      FakeWindow{.id = 13, .title = "  spaced  "},
  };
  auto list = list_windows(system, x11::WindowId{6});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(titles(*list), (std::vector<std::string>{"  spaced  ", "kept"}));
}

TEST(WindowList, ProcessNameFallsBackToTheDash) {
  FakeWindowSystem system;
  system.windows = {
      FakeWindow{.id = 1, .title = "a no pid", .pid = 0},
      FakeWindow{.id = 2, .title = "b unreadable", .pid = 201, .image = std::nullopt},
      FakeWindow{.id = 3, .title = "c not text", .pid = 202, .image = std::string("bad\xFF")},
      FakeWindow{.id = 4, .title = "d nul inside", .pid = 203, .image = std::string("gedit\0junk", 10)},
      FakeWindow{.id = 5, .title = "e plain", .pid = 204, .image = std::string("firefox-esr")},
  };
  auto list = list_windows(system, std::nullopt);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 5u);
  const std::string dash = "\xE2\x80\x94";
  EXPECT_EQ((*list)[0].process_name, dash);
  EXPECT_EQ((*list)[1].process_name, dash);
  EXPECT_EQ((*list)[2].process_name, dash);
  EXPECT_EQ((*list)[3].process_name, "gedit");
  EXPECT_EQ((*list)[4].process_name, "firefox-esr");
}

// The own window is skipped before its title or owner is even read.
TEST(WindowList, OwnWindowIsNotDescribed) {
  FakeWindowSystem system;
  system.windows = {FakeWindow{.id = 6, .title = "Vorlune"}};
  auto list = list_windows(system, x11::WindowId{6});
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(system.calls, (std::vector<std::string>{"enumerate"}));
  EXPECT_EQ(window_list_json(*list), "[]");
}

TEST(WindowTitleLess, OrdersByLowerCasedBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"abc", "ABD", true},
      {"ABD", "abc", false},
      {"Zeta", "\xC3\xA1gua", true},   // á sorts after every unaccented Latin letter
      {"\xC3\x89ter", "zzz", false},   // É as well
      {"9 lives", "\xC3\xA1gua", true},
      {"Term", "terminal", true},      // a prefix comes first
      {"terminal", "Term", false},
      {"Same", "sAME", false},         // equal after lower-casing
      {"sAME", "Same", false},
      {"", "a", true},
      // İ lower-cases to i + combining dot (3 bytes): longer than plain i, so after it.
      {"i", "\xC4\xB0", true},
      // Final_Sigma: "ΟΔΟΣ" lower-cases to "οδος" ending in ς (CF 82), before σ (CF 83).
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", true},
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_title_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(WindowList, StableSortKeepsEnumerationOrderForEqualTitles) {
  FakeWindowSystem system;
  system.windows = {
      FakeWindow{.id = 1, .title = "b"},
      FakeWindow{.id = 2, .title = "Notes"},
      FakeWindow{.id = 3, .title = "\xC3\x81rvore"},
      FakeWindow{.id = 4, .title = "NOTES"},
      FakeWindow{.id = 5, .title = "notes"},
      FakeWindow{.id = 6, .title = "A"},
  };
  auto list = list_windows(system, std::nullopt);
  ASSERT_TRUE(list.ok());
  std::vector<std::int64_t> ids;
  for (const auto& w : *list) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{6, 1, 2, 4, 5, 3}));
}

TEST(WindowInfoJson, ExactCompactText) {
  const std::vector<WindowInfo> list = {
      {-5, "say \"hi\"\\\n", "\xE2\x80\x94"},
      {0x1a00003, "Caf\xC3\xA9 \xE2\x80\x94 notes\t", "gedit"},
  };
  EXPECT_EQ(window_list_json(list),
            "[{\"id\":-5,\"title\":\"say \\\"hi\\\"\\\\\\n\",\"process_name\":\"\xE2\x80\x94\"},"
            "{\"id\":27262979,\"title\":\"Caf\xC3\xA9 \xE2\x80\x94 notes\\t\",\"process_name\":\"gedit\"}]");
}

}  // namespace
}  // namespace vorlune::publisher
