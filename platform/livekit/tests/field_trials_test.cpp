// The media stack's field trials: a field-trial string read as libwebrtc reads its own, and
// extra trials (a test's emulated link) on top of ours.
#include "field_trials.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace lk = vorlune::livekit;

namespace {

TEST(LiveKitFieldTrials, ExtraTrialsGoOnTopOfOursAndAPieceWithoutItsValueIsLeftOut) {
  lk::FieldTrials trials("A/Enabled/B/x:1,y:2/", "B/y:3/C/Disabled/D");
  EXPECT_EQ(trials.Lookup("A"), "Enabled");
  EXPECT_EQ(trials.Lookup("B"), "y:3");
  EXPECT_EQ(trials.Lookup("C"), "Disabled");
  EXPECT_EQ(trials.Lookup("D"), "");
  EXPECT_EQ(trials.Lookup("E"), "");
  EXPECT_TRUE(trials.IsEnabled("A"));
  EXPECT_TRUE(trials.IsDisabled("C"));
}

TEST(LiveKitFieldTrials, OursAreAWellFormedFieldTrialString) {
  const std::string ours = lk::default_field_trials();
  if (ours.empty()) return;
  EXPECT_EQ(ours.back(), '/');
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '/') % 2, 0) << ours;
  lk::FieldTrials parsed(ours, "");
  for (std::size_t at = 0; at < ours.size();) {
    const auto name_end = ours.find('/', at);
    const auto value_end = ours.find('/', name_end + 1);
    EXPECT_EQ(parsed.Lookup(ours.substr(at, name_end - at)), ours.substr(name_end + 1, value_end - name_end - 1));
    at = value_end + 1;
  }
}

}  // namespace
