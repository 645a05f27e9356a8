// The media stack's field trials: a field-trial string read as libwebrtc reads its own, and
// extra trials (a test's emulated link) on top of ours.
#include "field_trials.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "modules/congestion_controller/goog_cc/alr_detector.h"
#include "modules/congestion_controller/goog_cc/probe_controller.h"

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

// libwebrtc's own parsers read ours as meant: a misspelt key is dropped without a word.
TEST(LiveKitFieldTrials, OursMakeGoogCcProbeEveryTwoSecondsWithLongProbesWhateverTheEncoderSends) {
  lk::FieldTrials ours(lk::default_field_trials(), "");
  webrtc::ProbeControllerConfig probing(&ours);
  EXPECT_EQ(probing.alr_probing_interval.Get(), webrtc::TimeDelta::Seconds(2));
  EXPECT_EQ(probing.alr_probe_scale.Get(), 2);
  EXPECT_EQ(probing.min_probe_duration.Get(), webrtc::TimeDelta::Millis(60));
  EXPECT_EQ(probing.min_probe_packets_sent.Get(), 20);

  webrtc::AlrDetectorConfig alr;
  alr.Parser()->Parse(ours.Lookup("WebRTC-AlrDetectorParameters"));
  // Above 1: a sender paced at the estimate (screen content) still counts as leaving room.
  EXPECT_GT(alr.bandwidth_usage_ratio, 1.0);
  EXPECT_DOUBLE_EQ(alr.start_budget_level_ratio, 0.4);
  EXPECT_DOUBLE_EQ(alr.stop_budget_level_ratio, -0.6);
}

}  // namespace
