#include "vorlune/session/commands.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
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

// The "live_since" of a snapshot's JSON text.
std::string live_since_of(const std::string& snapshot) {
  const auto at = snapshot.find("\"live_since\":");
  if (at == std::string::npos) return "";
  const auto from = at + 13;
  return snapshot.substr(from, snapshot.find(',', from) - from);
}

TEST(SessionCommands, SwitchStartsNewCaptureAndStopsTheOld) {
  for (const bool hardware : {false, true}) {
    SCOPED_TRACE(hardware ? "hardware path" : "software path");
    CommandRig rig;
    rig.platform->cuda = hardware;
    rig.platform->room->already_there = 1;
    ASSERT_TRUE(rig.start().ok());
    const int live = rig.app->wait_for("\"live\"");
    ASSERT_GE(live, 0);
    const std::string since = live_since_of(rig.app->snapshots()[live]);
    ASSERT_FALSE(since.empty());
    rig.platform->room->events->push({RoomEventKind::participant_connected, "v2"});
    ASSERT_GE(rig.app->wait_for(R"("viewers":2)"), 0);

    rig.platform->source = ResolvedSource{.kind = media::CaptureKind::monitor, .width = 2560, .height = 1440};
    const auto before = rig.app->snapshots().size();
    ASSERT_TRUE(rig.switch_to(std::nullopt).ok());
    ASSERT_EQ(rig.platform->video_starts.size(), 2u);
    EXPECT_TRUE(rig.platform->video_starts[0].stop->load());
    EXPECT_FALSE(rig.platform->video_starts[1].stop->load());
    EXPECT_EQ(rig.platform->audio_starts[1].pid, 0u);
    EXPECT_EQ(rig.platform->video_starts[1].counters, rig.platform->video_starts[0].counters);
    // The switch's own snapshot, whichever tick came before or after it: the whole record.
    const std::string expected = R"({"state":"live","error":null,"viewers":2,"live_since":)" + since +
                                 R"(,"audio":"active","width":2560,"height":1440,"fps":null,"bitrate_kbps":null,)"
                                 R"("rtt_ms":null,"hardware_encoder":)" + (hardware ? "true" : "false") + "}";
    const auto snaps = rig.app->snapshots();
    EXPECT_EQ(std::count(snaps.begin() + static_cast<std::ptrdiff_t>(before), snaps.end(), expected), 1)
        << expected;

    // Both captures report their frames' size where the snapshots read it; the old one's reports,
    // its flag set, no longer land, the new one's show from the next tick on.
    const auto& old_start = rig.platform->video_starts[0];
    const auto& new_start = rig.platform->video_starts[1];
    ASSERT_TRUE(new_start.capture_size);
    EXPECT_EQ(new_start.capture_size, old_start.capture_size);
    EXPECT_FALSE(old_start.capture_size->store_unless_stopped(old_start.stop, {1280, 722}));
    ASSERT_TRUE(new_start.capture_size->store_unless_stopped(new_start.stop, {2558, 1438}));
    EXPECT_GE(rig.app->wait_for(R"("width":2558,"height":1438,"fps":0.0)"), 0);
    rig.stop().ok();
    ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  }
}

// A source with an odd side is sent one row or column short (H.264 carries even sides only): the
// size shown from the first "live" on, and after a switch, is the size sent, not the resolved one.
TEST(SessionCommands, TheSizeShownOfAnOddSidedSourceIsItsEvenSentSize) {
  CommandRig rig;
  rig.platform->source = ResolvedSource{.kind = media::CaptureKind::window, .handle = 77, .width = 694, .height = 145, .pid = 4242};
  ASSERT_TRUE(rig.start().ok());
  const int live = rig.app->wait_for("\"live\"");
  ASSERT_GE(live, 0);
  EXPECT_NE(rig.app->snapshots()[live].find(R"("width":694,"height":144,)"), std::string::npos) << rig.app->snapshots()[live];

  rig.platform->source = ResolvedSource{.kind = media::CaptureKind::window, .handle = 78, .width = 1921, .height = 1081, .pid = 4243};
  const auto before = rig.app->snapshots().size();
  ASSERT_TRUE(rig.switch_to(78).ok());
  const auto snaps = rig.app->snapshots();
  EXPECT_TRUE(std::any_of(snaps.begin() + static_cast<std::ptrdiff_t>(before), snaps.end(), [](const std::string& s) {
    return s.find(R"("width":1920,"height":1080,"fps":null)") != std::string::npos;
  })) << snaps.back();
  rig.stop().ok();
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
}

// A switch whose capture thread cannot start returns the system's text and announces nothing; the
// old capture has been told to stop and the size is the new one. Without its sound thread the new
// video capture keeps running.
TEST(SessionCommands, SwitchWhoseCaptureThreadCannotStartReturnsTheSystemText) {
  for (const bool video_fails : {true, false}) {
    SCOPED_TRACE(video_fails ? "video thread" : "audio thread");
    CommandRig rig;
    ASSERT_TRUE(rig.start().ok());
    ASSERT_GE(rig.app->wait_for("\"live\""), 0);
    rig.platform->source = ResolvedSource{.kind = media::CaptureKind::monitor, .width = 2560, .height = 1440};
    (video_fails ? rig.platform->video_thread_failure : rig.platform->audio_thread_failure) =
        Error("Resource temporarily unavailable");
    const auto before = rig.app->snapshots().size();
    auto switched = rig.switch_to(std::nullopt);
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error().full_text(), "Resource temporarily unavailable");
    EXPECT_TRUE(rig.platform->video_starts[0].stop->load());
    EXPECT_EQ(rig.platform->video_start_count(), video_fails ? 1u : 2u);
    EXPECT_EQ(rig.platform->audio_start_count(), 1u) << "no sound thread after a failed video thread";
    if (!video_fails) EXPECT_FALSE(rig.platform->video_starts[1].stop->load());
    const auto snaps = rig.app->snapshots();
    for (auto it = snaps.begin() + static_cast<std::ptrdiff_t>(before); it != snaps.end(); ++it)
      EXPECT_EQ(it->find(R"("fps":null)"), std::string::npos) << "a switch snapshot: " << *it;
    // The next snapshot tells the new size.
    rig.platform->room->events->push({RoomEventKind::participant_connected, "v"});
    EXPECT_GE(rig.app->wait_for(R"("viewers":1,"live_since")"), 0);
    EXPECT_NE(rig.app->snapshots().back().find(R"("width":2560,"height":1440)"), std::string::npos);
    rig.stop().ok();
    ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
    EXPECT_TRUE(rig.platform->all_capture_stopped());
  }
}

TEST(SessionCommands, SwitchFailingResolutionLeavesTheRunningCapture) {
  CommandRig rig;
  ASSERT_TRUE(rig.start().ok());
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  rig.platform->source = ResolvedSource{.kind = media::CaptureKind::monitor, .width = 2560, .height = 1440};
  ASSERT_TRUE(rig.switch_to(std::nullopt).ok());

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

namespace vorlune::session {
namespace {

int end_notices(const testing::FakePlatform& platform) {
  const auto posts = platform.recorded_posts();
  return static_cast<int>(std::count_if(posts.begin(), posts.end(), [](const auto& p) {
    return p.url == "https://web.test/api/streams/k3x9ab/end" && p.header_value == "Bearer s3cr3t";
  }));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Before the application exits, a live stream ends as "stop_stream" ends it, and the exit waits
// until it has: room closed, end notice sent, "ended" out.
TEST(SessionExit, ALiveStreamEndsBeforeTheExitGoesOn) {
  CommandRig rig;
  ASSERT_TRUE(rig.start().ok());
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_before_exit(*rig.app, *rig.publisher, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_TRUE(rig.platform->room->closed);
  EXPECT_TRUE(rig.platform->all_capture_stopped());
  const auto posts = rig.platform->recorded_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].url, "https://web.test/api/streams/k3x9ab/end");
  EXPECT_NE(rig.app->snapshots().back().find("\"ended\""), std::string::npos);
  EXPECT_EQ(rig.publisher->tasks->running(), 0);
}

// Nothing running, a stream stopped by the page that is still ending, a failed one: the exit
// waits only for what still runs, and an end notice that never gets an answer holds it back no
// longer than the limit.
TEST(SessionExit, TheExitWaitsOnlyForSessionsStillEndingAndNoLongerThanItsLimit) {
  {
    CommandRig idle;
    EXPECT_TRUE(stop_before_exit(*idle.app, *idle.publisher, 2000ms));
  }
  {
    CommandRig ending;
    std::promise<void> release;
    auto released = release.get_future().share();
    ending.platform->http_answer = [released](const std::string& url) -> Result<http::Response> {
      if (url.ends_with("/end")) released.wait();  // a web service that does not answer the end notice
      return http::Response{200, R"({"token":"tok"})"};
    };
    ASSERT_TRUE(ending.start().ok());
    ASSERT_GE(ending.app->wait_for("\"live\""), 0);
    ASSERT_TRUE(ending.stop().ok());  // the page's stop: the session is still ending
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop_before_exit(*ending.app, *ending.publisher, 500ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(ending.publisher->tasks->running(), 1);
    release.set_value();
    EXPECT_TRUE(stop_before_exit(*ending.app, *ending.publisher, 2000ms));
    EXPECT_NE(ending.app->snapshots().back().find("\"ended\""), std::string::npos);
  }
}

// A session that failed once its host token was in: the web service holds the stream live, so the
// exit ends it, at once, although no session runs any more. One refused its host token owes none.
TEST(SessionExit, TheExitEndsTheStreamOfASessionThatFailedAfterItsHostToken) {
  {
    CommandRig failed;
    failed.platform->connect_failure = Error("down");
    ASSERT_TRUE(failed.start().ok());
    ASSERT_GE(failed.app->wait_for("\"error\":\""), 0);
    EXPECT_EQ(end_notices(*failed.platform), 0) << "the failure itself sends none";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_before_exit(*failed.app, *failed.publisher, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "not held to half of the limit";
    EXPECT_EQ(end_notices(*failed.platform), 1);
  }
  {
    CommandRig refused;
    refused.platform->http_answer = [](const std::string&) -> Result<http::Response> { return http::Response{403, "{}"}; };
    ASSERT_TRUE(refused.start().ok());
    ASSERT_GE(refused.app->wait_for("\"error\":\""), 0);
    EXPECT_TRUE(stop_before_exit(*refused.app, *refused.publisher, 2000ms));
    EXPECT_EQ(end_notices(*refused.platform), 0) << "no host token, nothing the web service holds live";
  }
}

// The host token is in and the join waits on a LiveKit that never answers: the web service
// holds the stream live, so the exit sends the end notice itself, once, within its limit; the
// session, should its join come through later, does not send it again.
TEST(SessionExit, AJoinHeldUpAtTheExitStillGetsTheEndNoticeOutWithinTheLimit) {
  CommandRig rig;
  std::promise<void> answer;
  rig.platform->connect_held = answer.get_future().share();
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(eventually([&] { return rig.platform->connects.load() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_before_exit(*rig.app, *rig.publisher, 2000ms));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(end_notices(*rig.platform), 1);

  answer.set_value();
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  EXPECT_TRUE(rig.platform->room->closed);
  EXPECT_TRUE(rig.platform->all_capture_stopped());
  EXPECT_EQ(end_notices(*rig.platform), 1) << "sent once";
  EXPECT_TRUE(rig.publisher->tasks->wait_until_none(2000ms));
}

// The host-token answer comes while the exit already waits, after half time: its notice is owed
// from then on and goes out at once, and the session leaves without joining the room.
TEST(SessionExit, AHostTokenIssuedDuringTheExitWaitGetsItsEndNoticeAtOnce) {
  CommandRig rig;
  std::promise<void> token, join;
  auto token_released = token.get_future().share();
  rig.platform->http_answer = [token_released](const std::string& url) -> Result<http::Response> {
    if (url.ends_with("/host-token")) token_released.wait();
    return http::Response{200, R"({"token":"tok"})"};
  };
  rig.platform->connect_held = join.get_future().share();
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(eventually([&] { return rig.platform->recorded_posts().size() == 1; }));
  auto exiting = std::async(std::launch::async, [&] { return stop_before_exit(*rig.app, *rig.publisher, 2000ms); });
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(end_notices(*rig.platform), 0);
  token.set_value();
  EXPECT_TRUE(eventually([&] { return end_notices(*rig.platform) == 1; }, 500ms));
  // The stream is over for the web service then: the session does not go on to the room.
  EXPECT_TRUE(exiting.get());
  join.set_value();
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  EXPECT_EQ(rig.platform->connects.load(), 0);
  EXPECT_EQ(rig.platform->room->published.load(), 0);
  EXPECT_EQ(end_notices(*rig.platform), 1);
}

// A step of the set-up that completes only after the exit has sent the end notice: the stream is
// over for the web service, so the session goes no further into the room. Nothing more is
// published, no capture runs, no "live" goes out, the notice is not sent twice, and the session
// ends within the exit's limit.
TEST(SessionExit, ASetUpStepThatCompletesAfterTheExitSentTheEndNoticePublishesNothingMore) {
  enum class Held { join, video_publication };
  struct Case {
    const char* name;
    Held held;
    int published;  // tracks published
  };
  const Case cases[] = {
      {"room join answered after the notice", Held::join, 0},
      {"video publication answered after the notice", Held::video_publication, 1},
  };
  constexpr auto limit = 3000ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRig rig;
    std::promise<void> release;
    auto released = release.get_future().share();
    if (c.held == Held::join) rig.platform->connect_held = released;
    if (c.held == Held::video_publication) rig.platform->room->video_held = released;
    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(eventually([&] {
      switch (c.held) {
        case Held::join: return rig.platform->connects.load() == 1;
        case Held::video_publication: return rig.platform->room->video_publications_begun.load() == 1;
      }
      return false;
    }));
    const auto start = std::chrono::steady_clock::now();
    auto exiting = std::async(std::launch::async, [&] { return stop_before_exit(*rig.app, *rig.publisher, limit); });
    ASSERT_TRUE(eventually([&] { return end_notices(*rig.platform) == 1; }, limit));
    release.set_value();
    EXPECT_TRUE(exiting.get()) << "the session ended within the limit";
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 500ms);
    EXPECT_EQ(rig.platform->room->published.load(), c.published);
    EXPECT_EQ(rig.platform->video_start_count() + rig.platform->audio_start_count(), 0u) << "no capture started";
    EXPECT_TRUE(rig.platform->all_capture_stopped());
    EXPECT_TRUE(rig.platform->room->closed) << "the room is left";
    EXPECT_EQ(end_notices(*rig.platform), 1) << "sent once";
    for (const auto& snapshot : rig.app->snapshots()) EXPECT_EQ(snapshot.find("\"live\""), std::string::npos) << snapshot;
    ASSERT_FALSE(rig.app->snapshots().empty());
    EXPECT_NE(rig.app->snapshots().back().find("\"ended\""), std::string::npos);
    EXPECT_EQ(rig.publisher->tasks->running(), 0);
  }
}

// "stop_stream" frees the slot at once, while the stopped session may still be in its set-up: a
// new start then waits until that session has left its room, and the stopped one, seeing a newer
// session behind it, goes no further into its room. At no moment do two sessions publish.
TEST(SessionCommands, ANewStartNeverPublishesBesideAStoppedSessionStillInItsSetUp) {
  enum class Held { join, video_publication };
  struct Case {
    const char* name;
    Held held;
    int old_published;  // tracks the stopped session published before it saw the newer one
  };
  const Case cases[] = {
      {"old join still open", Held::join, 0},
      {"old video publication still open", Held::video_publication, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandRig rig;
    auto newer_room = std::make_shared<testing::FakeRoom>();
    newer_room->publishing = rig.platform->room->publishing;  // one count over both rooms
    rig.platform->later_rooms.push_back(newer_room);
    std::promise<void> release;
    auto released = release.get_future().share();
    if (c.held == Held::join) rig.platform->first_connect_held = released;
    if (c.held == Held::video_publication) rig.platform->room->video_held = released;

    ASSERT_TRUE(rig.start().ok());
    ASSERT_TRUE(eventually([&] {
      return c.held == Held::join ? rig.platform->connects.load() == 1
                                  : rig.platform->room->video_publications_begun.load() == 1;
    }));
    ASSERT_TRUE(rig.stop().ok());
    ASSERT_TRUE(rig.start().ok()) << "the stop freed the slot";
    // The newer session gets as far as its own room, and no further while the old one is in its.
    ASSERT_TRUE(eventually([&] { return rig.platform->connects.load() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(newer_room->video_publications_begun.load(), 0) << "published beside the stopped session";
    const std::size_t before_release = rig.app->snapshots().size();

    release.set_value();
    ASSERT_TRUE(eventually([&] { return newer_room->published.load() == 2 && rig.platform->room->closed; }, 10s))
        << "the newer session publishes both tracks, the stopped one leaves its room";
    ASSERT_GE(rig.app->wait_for("\"live\""), 0);
    EXPECT_EQ(rig.platform->room->publishing->most_at_once(), 1) << "two sessions published at once";
    EXPECT_EQ(rig.platform->room->published.load(), c.old_published);
    EXPECT_EQ(newer_room->published.load(), 2);
    EXPECT_EQ(end_notices(*rig.platform), 1) << "the stopped session still ends its stream";
    // The page shows the newer session: the stopped one says nothing more to it.
    const auto snapshots = rig.app->snapshots();
    for (std::size_t i = before_release; i < snapshots.size(); ++i) {
      EXPECT_EQ(snapshots[i].find("\"ended\""), std::string::npos) << snapshots[i];
      EXPECT_EQ(snapshots[i].find("\"error\":\""), std::string::npos) << snapshots[i];
    }
    auto context = take_switch_context(*rig.app);
    ASSERT_TRUE(context) << "the newer session's context is in place";
    store_switch_context(*rig.app, context);

    ASSERT_TRUE(rig.stop().ok());
    ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
    EXPECT_TRUE(eventually([&] { return rig.publisher->tasks->running() == 0; }));
    EXPECT_TRUE(rig.platform->all_capture_stopped());
  }
}

// The exit comes while a new start waits for a stopped session whose join LiveKit never answers:
// the new session does not sit out its wait, it leaves within the exit's limit (room closed, end
// notice sent, nothing published); only the held join is left behind, and it publishes nothing.
TEST(SessionExit, AStartWaitingForAnEarlierSessionLeavesAtTheExitWithinTheLimit) {
  CommandRig rig;
  auto newer_room = std::make_shared<testing::FakeRoom>();
  rig.platform->later_rooms.push_back(newer_room);
  std::promise<void> release;
  rig.platform->first_connect_held = release.get_future().share();
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(eventually([&] { return rig.platform->connects.load() == 1; }));
  ASSERT_TRUE(rig.stop().ok());
  ASSERT_TRUE(rig.start().ok());
  ASSERT_TRUE(eventually([&] { return rig.platform->connects.load() == 2; }));

  constexpr auto limit = 3000ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_before_exit(*rig.app, *rig.publisher, limit)) << "the held join is left behind";
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 500ms);
  EXPECT_TRUE(newer_room->closed) << "the waiting session left its room";
  EXPECT_EQ(newer_room->video_publications_begun.load(), 0);
  EXPECT_EQ(end_notices(*rig.platform), 2) << "both streams ended for the web service";
  EXPECT_EQ(rig.publisher->tasks->running(), 1) << "only the held join still runs";

  release.set_value();
  ASSERT_TRUE(eventually([&] { return rig.publisher->tasks->running() == 0; }));
  EXPECT_EQ(rig.platform->room->published.load(), 0) << "a join answered after the exit publishes nothing";
  EXPECT_TRUE(rig.platform->room->closed);
  EXPECT_EQ(end_notices(*rig.platform), 2) << "each sent once";
}

// Lines the sessions' end notices report, kept for the test.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> lines;
  NoticeReport sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// An end notice that got no answer (the web service refused the connection, or did not answer in
// time) is reported once, with the client's error; one that got an answer, whatever its status,
// is not. The same whether the session's own end sends it or the exit does (a failed join).
TEST(SessionExit, AnEndNoticeWithoutAnAnswerIsReportedWithItsErrorAndAnAnsweredOneIsNot) {
  const std::string end_url = "https://web.test/api/streams/k3x9ab/end";
  struct Case {
    const char* name;
    std::optional<Error> failure;  // none: answered with `status`
    long status;
  };
  const std::vector<Case> cases = {
      {"refused", Error("erro ao enviar a requisição para " + end_url, {"Couldn't connect to server"}), 0},
      {"no answer in time", Error("erro ao enviar a requisição para " + end_url, {"Operation timed out after 20000 milliseconds"}), 0},
      {"an error status", std::nullopt, 503},
      {"answered", std::nullopt, 200},
  };
  for (const bool live : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (live ? ", live" : ", after a failed join"));
      CommandRig rig;
      Reports reports;
      rig.publisher->tasks->set_notice_report(reports.sink());
      rig.platform->http_answer = [&c](const std::string& url) -> Result<http::Response> {
        if (!url.ends_with("/end")) return http::Response{200, R"({"token":"tok"})"};
        if (c.failure) return *c.failure;
        return http::Response{c.status, "{}"};
      };
      if (!live) rig.platform->connect_failure = Error("down");
      ASSERT_TRUE(rig.start().ok());
      ASSERT_GE(rig.app->wait_for(live ? "\"live\"" : "\"error\":\""), 0);
      EXPECT_TRUE(stop_before_exit(*rig.app, *rig.publisher, 2000ms));
      EXPECT_EQ(end_notices(*rig.platform), 1);
      const auto lines = reports.taken();
      if (!c.failure) {
        EXPECT_EQ(lines, std::vector<std::string>{});
        continue;
      }
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("the end notice could not be delivered"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.failure->full_text()), std::string::npos) << lines[0];
      EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos) << "the owner secret stays out of it";
      EXPECT_EQ(rig.publisher->tasks->unanswered_notices(), std::vector<std::string>{});
    }
  }
}

// A notice still waiting for its answer when the exit's limit runs out is named as such (the exit
// says so), and no longer once its answer has come.
TEST(SessionExit, TheNoticeStillUnansweredAtTheExitLimitIsNamed) {
  CommandRig rig;
  Reports reports;
  rig.publisher->tasks->set_notice_report(reports.sink());
  std::promise<void> release;
  auto released = release.get_future().share();
  rig.platform->http_answer = [released](const std::string& url) -> Result<http::Response> {
    if (url.ends_with("/end")) released.wait();
    return http::Response{200, R"({"token":"tok"})"};
  };
  ASSERT_TRUE(rig.start().ok());
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  EXPECT_TRUE(rig.publisher->tasks->unanswered_notices().empty()) << "not sent yet";
  EXPECT_FALSE(stop_before_exit(*rig.app, *rig.publisher, 500ms));
  EXPECT_EQ(rig.publisher->tasks->unanswered_notices(), std::vector<std::string>{"https://web.test/api/streams/k3x9ab/end"});
  release.set_value();
  ASSERT_TRUE(eventually([&] { return rig.publisher->tasks->unanswered_notices().empty(); }));
  EXPECT_TRUE(rig.publisher->tasks->wait_until_none(2000ms));
  EXPECT_EQ(reports.taken(), std::vector<std::string>{}) << "an answer, late, is no failure";
}

}  // namespace
}  // namespace vorlune::session
