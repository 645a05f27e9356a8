#include "vorlune/session/commands.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "fake_platform.hpp"
#include "vorlune/session/switch_context.hpp"

namespace vorlune::session {
namespace {

using namespace std::chrono_literals;


struct CommandRig {
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
  std::shared_ptr<PublisherState> publisher = std::make_shared<PublisherState>();
  CommandRig() {
    app->put_state(publisher);
    app->put_state(std::make_shared<SwitchState>());
  }
  Result<void> start() {
    auto args = testing::sample_args();
    args.window_id.reset();
    return start_stream(app, *publisher, std::move(args), platform);
  }
  Result<void> stop() { return stop_stream(*app, *publisher); }
  Result<void> switch_to(std::optional<std::int64_t> id) { return switch_source(*app, id, *platform); }
};

const char* const kBusy = "já existe uma transmissão ativa nesta sessão";
const char* const kNoStream = "nenhuma transmissão ativa pra trocar de fonte";

TEST(SessionCommands, EmptyStateStopSucceedsAndSwitchRefuses) {
  CommandRig rig;
  EXPECT_TRUE(rig.stop().ok());
  EXPECT_TRUE(rig.stop().ok());
  auto switched = rig.switch_to(std::nullopt);
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error().full_text(), kNoStream);
  EXPECT_TRUE(rig.app->snapshots().empty());
}

TEST(SessionCommands, SecondStartIsRefusedUntilStop) {
  CommandRig rig;
  ASSERT_TRUE(rig.start().ok());
  auto again = rig.start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kBusy);
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  // Exactly one "connecting": the refused call emitted nothing.
  int connecting = 0;
  for (const auto& s : rig.app->snapshots()) connecting += s.find("\"connecting\"") != std::string::npos;
  EXPECT_EQ(connecting, 1);
  EXPECT_EQ(rig.platform->video_starts.size(), 1u);

  ASSERT_TRUE(rig.stop().ok());
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  EXPECT_TRUE(rig.platform->all_capture_stopped());
  EXPECT_TRUE(rig.start().ok());
  ASSERT_TRUE(rig.stop().ok());
  EXPECT_GE(rig.app->wait_for("\"ended\""), 0);
}

TEST(SessionCommands, FailedSessionKeepsStartRefusedUntilStop) {
  CommandRig rig;
  rig.platform->connect_failure = Error("down");
  ASSERT_TRUE(rig.start().ok());
  ASSERT_GE(rig.app->wait_for("\"error\":\""), 0);
  EXPECT_EQ(rig.start().error().message(), kBusy);
  EXPECT_EQ(rig.switch_to(std::nullopt).error().message(), kNoStream);
  ASSERT_TRUE(rig.stop().ok());
  EXPECT_TRUE(rig.start().ok());
  rig.stop().ok();
}

TEST(SessionCommands, SwitchWhileConnectingIsRefused) {
  CommandRig rig;
  std::promise<void> release;
  auto released = release.get_future().share();
  rig.platform->http_answer = [released](const std::string&) -> Result<http::Response> {
    released.wait();
    return http::Response{200, R"({"token":"tok"})"};
  };
  ASSERT_TRUE(rig.start().ok());
  EXPECT_EQ(rig.switch_to(5).error().message(), kNoStream);
  release.set_value();
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  rig.stop().ok();
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
}

TEST(SessionCommands, SwitchStartsNewCaptureAndStopsTheOld) {
  CommandRig rig;
  ASSERT_TRUE(rig.start().ok());
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  rig.platform->source = ResolvedSource{.kind = media::CaptureKind::monitor, .width = 2560, .height = 1440};
  ASSERT_TRUE(rig.switch_to(std::nullopt).ok());
  ASSERT_EQ(rig.platform->video_starts.size(), 2u);
  EXPECT_TRUE(rig.platform->video_starts[0].stop->load());
  EXPECT_FALSE(rig.platform->video_starts[1].stop->load());
  EXPECT_EQ(rig.platform->audio_starts[1].pid, 0u);
  EXPECT_EQ(rig.platform->video_starts[1].counters, rig.platform->video_starts[0].counters);
  const auto snaps = rig.app->snapshots();
  EXPECT_NE(snaps.back().find(R"("width":2560,"height":1440,"fps":null,"bitrate_kbps":null,"rtt_ms":null)"),
            std::string::npos)
      << snaps.back();

  // A failing resolution leaves the running capture alone.
  rig.platform->source = Error("sem monitor primário", {"no outputs"});
  auto failed = rig.switch_to(std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "sem monitor primário\n\nCaused by:\n    no outputs");
  EXPECT_FALSE(rig.platform->video_starts[1].stop->load());

  rig.stop().ok();
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  EXPECT_TRUE(rig.platform->all_capture_stopped());
}

TEST(SessionCommands, SwitchRacingTheEndLeavesNoCaptureRunning) {
  for (int round = 0; round < 20; ++round) {
    CommandRig rig;
    ASSERT_TRUE(rig.start().ok());
    ASSERT_GE(rig.app->wait_for("\"live\""), 0);
    std::thread switcher([&] {
      for (int i = 0; i < 20; ++i) (void)rig.switch_to(std::nullopt);
    });
    rig.stop().ok();
    switcher.join();
    ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
    EXPECT_TRUE(rig.platform->all_capture_stopped()) << "round " << round;
  }
}

}  // namespace
}  // namespace vorlune::session
