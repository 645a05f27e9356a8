/*
 * Runs the publishing session coroutine end to end against a fake app and a fake platform, and
 * checks what it reports and what it leaves behind. Each test starts `run_session_task` detached
 * on the app's runtime and then watches from the test thread. It polls the JSON snapshots the app
 * records, with `wait_for` or `wait_for_count`, and reads the calls the fake platform logged
 * (posts, connects, capture starts, room close). Setting the shared stop flag is how a test asks
 * for an orderly end. The only communication is through the snapshot list, the stop flag and the
 * viewer counter. The cases cover a full live-to-ended run, the hardware encoder path, a table of
 * failures with their reported text and cleanup, address checks that must fail before any request,
 * and a stop that arrives during the host-token request. They also cover ticker timing, viewer
 * counting, slug encoding, round-trip selection and two back-to-back sessions on two workers.
 */
#include "vorlune/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "vorlune/json_writer.hpp"
#include <cmath>
#include <future>
#include "fake_platform.hpp"
#include "vorlune/session/commands.hpp"
#include "vorlune/session/background_tasks.hpp"

namespace vorlune::session {
namespace {

using namespace std::chrono_literals;


// Bundles what one session needs: the fake app, the fake platform, its stop flag and the viewer
// counter it shares with the test.
struct SessionRig {
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
  media::StopFlag stop = media::make_stop_flag();
  // The same atomic the session updates, so a test can read the count directly instead of parsing
  // snapshots.
  ViewerCounter viewers = std::make_shared<std::atomic<std::uint32_t>>(0);

  // Both states are installed before `start`, so they already exist when the coroutine begins.
  SessionRig() {
    app->put_state(std::make_shared<PublisherState>());
    app->put_state(std::make_shared<SwitchState>());
  }
  // The task runs detached, so nothing it throws reaches the test; its progress is seen only
  // through snapshots and the fake platform's records.
  void start(StartStreamArgs args = testing::sample_args()) {
    boost::asio::co_spawn(app->runtime(),
                          run_session_task({std::move(args), app, stop, viewers}, platform),
                          boost::asio::detached);
  }
};

TEST(SessionRun, TypicalStreamFromLiveToEnded) {
  SessionRig rig;
  rig.start();
  // `wait_for` gives the index of the first snapshot containing the text, and a negative value if
  // it never appears.
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  EXPECT_EQ(rig.platform->connected_token, "tok");
  ASSERT_EQ(rig.platform->video_starts.size(), 1u);
  ASSERT_EQ(rig.platform->audio_starts.size(), 1u);
  EXPECT_EQ(rig.platform->audio_starts[0].pid, 4242u);
  // Default sample arguments take the software path: an 8,000,000 bps ceiling and no frame-rate
  // priority.
  EXPECT_EQ(rig.platform->room->video_options.max_bitrate_bps, 8'000'000u);
  EXPECT_FALSE(rig.platform->room->video_options.maintain_framerate);
  EXPECT_TRUE(rig.platform->video_starts[0].software_encoder);

  // A viewer joins and leaves; a departure at 0 keeps 0 and still reports.
  rig.platform->room->events->push({RoomEventKind::participant_connected, "v1"});
  ASSERT_GE(rig.app->wait_for("\"viewers\":1"), 0);
  rig.platform->room->events->push({RoomEventKind::participant_disconnected, "v1"});
  // "v0" never joined, so this departure finds the counter at 0; it must stay 0 rather than wrap
  // to the largest `uint32_t`, and a snapshot is still expected.
  rig.platform->room->events->push({RoomEventKind::participant_disconnected, "v0"});
  ASSERT_GE(rig.app->wait_for("\"fps\":0.0"), 0);  // the ticker's first tick
  EXPECT_EQ(rig.viewers->load(), 0u);

  // The stop flag is the only way a test requests an orderly end.
  rig.stop->store(true);
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  EXPECT_TRUE(rig.platform->room->closed);
  EXPECT_TRUE(rig.platform->all_capture_stopped());
  const auto posts = rig.platform->recorded_posts();
  // Exactly two requests are expected: the host-token request at the start and the end notice,
  // which carries the owner secret as a bearer header.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].url, "https://web.test/api/streams/k3x9ab/host-token");
  EXPECT_EQ(posts[1].url, "https://web.test/api/streams/k3x9ab/end");
  EXPECT_EQ(posts[1].header_value, "Bearer s3cr3t");

  // 1200 ms is more than one tick period, so a tick emitted after "ended" would now be the last
  // snapshot.
  std::this_thread::sleep_for(1200ms);  // the ticker's last tick must not follow "ended"
  const auto all = rig.app->snapshots();
  EXPECT_NE(all.back().find("\"ended\""), std::string::npos) << all.back();
}

TEST(SessionRun, HardwarePathHasFixedCeilingAndReportsBitrate) {
  SessionRig rig;
  // With CUDA reported, the session takes the hardware path, and the ceiling becomes 60,000,000
  // bps.
  rig.platform->cuda = true;
  rig.start();
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  EXPECT_EQ(rig.platform->room->video_options.max_bitrate_bps, 60'000'000u);
  // If the tick window is one second, 125,000 bytes is 1,000,000 bits, which the snapshot must
  // show as 1000.0 kbps.
  rig.platform->video_starts[0].counters->frames += 30;
  rig.platform->video_starts[0].counters->bytes += 125'000;
  ASSERT_GE(rig.app->wait_for("\"bitrate_kbps\":1000.0"), 0);
  EXPECT_GE(rig.app->wait_for("\"hardware_encoder\":true"), 0);
  rig.stop->store(true);
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
}

// One row of the failure table; `arrange` changes the fake platform before the session starts.
struct FailureCase {
  const char* name;
  std::function<void(testing::FakePlatform&)> arrange;
  std::string text;
  bool joined;  // the room was joined and must be closed again
  bool tasks;   // the background tasks ran, so the session stop flag must be set
  // When false, only the start of the error is compared, because the rest is the JSON library's
  // own parse message.
  bool whole = true;  // the text is the whole error, not only its start
};

TEST(SessionRun, FailuresReportTheirTextAndUndoWhatWasStarted) {
  // Builds an `http_answer` that returns the given status and body for any URL.
  auto status = [](long code, std::string body) {
    return [code, body](const std::string&) -> Result<http::Response> { return http::Response{code, body}; };
  };
  // A response whose body is truncated and which also carries a transport error. The 409 row
  // expects the same text as a plain 409, and the 200 row expects a "not the expected JSON" error
  // with both causes.
  auto cut_short = [](long code) {
    return [code](const std::string&) -> Result<http::Response> {
      return http::Response{code, R"({"tok)", Error("a resposta chegou pela metade", {"transfer closed"})};
    };
  };
  const std::string refused_409 =
      "host-token devolveu erro (409 = já tem publisher, sala encerrada, etc.)\n\nCaused by:\n    HTTP status 409 "
      "for url (https://web.test/api/streams/k3x9ab/host-token)";
  // The rows follow the order of the session's steps. `joined` first becomes true at the capture
  // source step, after the room connect, and `tasks` first becomes true at video publish, so each
  // row states what must be undone at its step.
  const FailureCase cases[] = {
      {"409", [&](auto& p) { p.http_answer = status(409, "{}"); }, refused_409, false, false},
      {"409 cut short", [&](auto& p) { p.http_answer = cut_short(409); }, refused_409, false, false},
      {"body cut short", [&](auto& p) { p.http_answer = cut_short(200); },
       "resposta de host-token não é o JSON esperado\n\nCaused by:\n    0: a resposta chegou pela metade\n    1: "
       "transfer closed",
       false, false},
      {"not json", [&](auto& p) { p.http_answer = status(200, "<html>"); },
       "resposta de host-token não é o JSON esperado\n\nCaused by:\n    [json.exception.parse_error", false, false, false},
      {"token number", [&](auto& p) { p.http_answer = status(200, R"({"token":5})"); }, "sem token na resposta",
       false, false},
      {"token missing", [&](auto& p) { p.http_answer = status(200, R"({"tok":"x"})"); }, "sem token na resposta",
       false, false},
      {"array", [&](auto& p) { p.http_answer = status(200, R"(["token"])"); }, "sem token na resposta", false, false},
      {"unreachable",
       [&](auto& p) {
         p.http_answer = [](const std::string&) -> Result<http::Response> { return Error("conn refused"); };
       },
       "POST host-token falhou\n\nCaused by:\n    conn refused", false, false},
      {"room refused", [&](auto& p) { p.connect_failure = Error("token recusado"); },
       "conexão com a sala do LiveKit falhou\n\nCaused by:\n    token recusado", false, false},
      {"room connect throws", [&](auto& p) { p.connect_throws = true; },
       "conexão com a sala do LiveKit falhou\n\nCaused by:\n    Resource temporarily unavailable", false, false},
      {"source", [&](auto& p) { p.source = Error("sem monitor primário", {"no outputs"}); },
       "fonte de captura inválida\n\nCaused by:\n    0: sem monitor primário\n    1: no outputs", true, false},
      {"video publish", [&](auto& p) { p.room->video_failure = Error("timeout"); },
       "publish do vídeo falhou\n\nCaused by:\n    timeout", true, true},
      {"video publish, and the close throws",
       [&](auto& p) {
         p.room->video_failure = Error("timeout");
         p.room->close_throws = true;
       },
       "publish do vídeo falhou\n\nCaused by:\n    timeout", true, true},
      {"video thread", [&](auto& p) { p.video_thread_failure = Error("Resource temporarily unavailable"); },
       "Resource temporarily unavailable", true, true},
      {"audio publish", [&](auto& p) { p.room->audio_failure = Error("negotiation"); },
       "publish do áudio falhou\n\nCaused by:\n    negotiation", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    c.arrange(*rig.platform);
    rig.start();
    // Waits for the first snapshot whose error field holds a string.
    const int at = rig.app->wait_for("\"error\":\"");
    ASSERT_GE(at, 0);
    const auto snaps = rig.app->snapshots();
    std::string expected;
    // `append_string` writes the text as a quoted, escaped JSON string; the closing quote is
    // dropped so it can serve as a prefix.
    json::append_string(expected, c.text);
    expected.pop_back();  // the closing quote
    // For whole texts the quote and a following comma are added back, so the error field must end
    // exactly there.
    if (c.whole) expected += "\",";
    EXPECT_NE(snaps[at].find("\"error\":" + expected), std::string::npos) << snaps[at];
    EXPECT_EQ(rig.platform->room->closed.load(), c.joined);
    EXPECT_EQ(rig.stop->load(), c.tasks) << "the ticker and the poller are told to end once they run";
    EXPECT_TRUE(rig.platform->all_capture_stopped());
    // Only the host-token request went out; a failed session sends no end notice.
    EXPECT_EQ(rig.platform->recorded_posts().size(), 1u);  // no end notice
    // A failed session must leave no switch context behind to be taken.
    EXPECT_FALSE(take_switch_context(*rig.app));
    // Sleeping past one tick period shows that no tick or other snapshot follows the error.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(rig.app->snapshots().size(), static_cast<std::size_t>(at) + 1) << "nothing after the error";
  }
}

// An address that can never work is refused before the web service is asked for anything: once
// it issued the host token it would hold the stream live with nobody to end it.
TEST(SessionRun, AnAddressThatCanNeverWorkFailsBeforeAnyRequest) {
  // A pointer to member lets one table vary any string field of `StartStreamArgs`.
  struct Case {
    const char* name;
    std::string StartStreamArgs::*field;
    std::string value;
    // Each check reports under the same message as the step it guards, with its own reason as the
    // cause.
    const char* message;  // the step's message, as when the step itself fails
    const char* cause;    // a part of the client's own reason
  };
  const char* const room = "conexão com a sala do LiveKit falhou";
  const char* const web = "POST host-token falhou";
  const Case cases[] = {
      {"LiveKit port out of range", &StartStreamArgs::livekit_url, "wss://lk.test:99999", room, "porta inválida"},
      {"LiveKit credentials", &StartStreamArgs::livekit_url, "wss://user:pw@lk.test", room, "credenciais"},
      {"LiveKit CR LF", &StartStreamArgs::livekit_url, "wss://lk.test\r\nX-Evil: 1", room, "caractere de controle"},
      {"LiveKit NUL", &StartStreamArgs::livekit_url, std::string("wss://lk.test\0.evil", 17), room,
       "caractere de controle"},
      {"LiveKit over 2048 bytes", &StartStreamArgs::livekit_url, "wss://lk.test/" + std::string(2040, 'a'), room,
       "longo demais"},
      {"LiveKit plain ws to another machine", &StartStreamArgs::livekit_url, "ws://lk.test", room, "ws:// sem TLS"},
      {"web service port out of range", &StartStreamArgs::app_url, "https://web.test:99999", web, "inválido"},
      {"web service credentials", &StartStreamArgs::app_url, "https://user:pw@web.test", web, "credenciais"},
      {"web service CR LF", &StartStreamArgs::app_url, "https://web.test\r\nX-Evil: 1", web, "caractere de controle"},
      {"web service NUL", &StartStreamArgs::app_url, std::string("https://web.test\0.evil", 21), web,
       "caractere de controle"},
      {"web service over 2048 bytes", &StartStreamArgs::app_url, "https://web.test/" + std::string(2040, 'a'), web,
       "longo demais"},
      {"owner secret with CR LF", &StartStreamArgs::owner_secret, "s3cr3t\r\nX-Evil: 1", web,
       "valor de cabeçalho inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    auto args = testing::sample_args();
    // Puts the faulty value into the chosen field, leaving every other sample argument valid.
    args.*(c.field) = c.value;
    rig.start(args);
    const int at = rig.app->wait_for("\"error\":\"");
    ASSERT_GE(at, 0) << (rig.app->snapshots().empty() ? "no snapshot" : rig.app->snapshots().back());
    const std::string snapshot = rig.app->snapshots()[at];
    // Inside the JSON snapshot, newlines appear as `\n` escapes, hence the doubled backslashes.
    EXPECT_NE(snapshot.find(std::string("\"error\":\"") + c.message + "\\n\\nCaused by:\\n    "),
              std::string::npos)
        << snapshot;
    EXPECT_NE(snapshot.find(c.cause), std::string::npos) << snapshot;
    // Neither a POST nor a room connect happened, so the checks run before the first request.
    EXPECT_TRUE(rig.platform->recorded_posts().empty()) << "no request went out";
    EXPECT_EQ(rig.platform->connects.load(), 0);
    EXPECT_EQ(rig.app->snapshots().size(), static_cast<std::size_t>(at) + 1) << "nothing after the error";
  }
  // The same addresses pass once they are right (the table's values are the only fault).
  SessionRig fine;
  fine.start();
  ASSERT_GE(fine.app->wait_for("\"live\""), 0);
  fine.stop->store(true);
  ASSERT_GE(fine.app->wait_for("\"ended\""), 0);
}

// An empty token is not treated as a missing one. The room connect is set to fail so the run stops
// there, and the fake records the empty token it was given.
TEST(SessionRun, EmptyTokenGoesOnToTheRoom) {
  SessionRig rig;
  rig.platform->http_answer = [](const std::string&) -> Result<http::Response> {
    return http::Response{201, R"({"token":""})"};
  };
  rig.platform->connect_failure = Error("empty");
  rig.start();
  ASSERT_GE(rig.app->wait_for("conexão com a sala"), 0);
  EXPECT_EQ(rig.platform->connected_token, "");
}

TEST(SessionRun, StopDuringHostTokenStillGoesLiveThenEnds) {
  SessionRig rig;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Only the host-token request blocks, and it waits until the test releases it.
  rig.platform->http_answer = [released](const std::string& url) -> Result<http::Response> {
    if (url.ends_with("/host-token")) released.wait();
    return http::Response{200, R"({"token":"tok"})"};
  };
  rig.start();
  // The stop flag is set while the session is still waiting for the token.
  std::this_thread::sleep_for(100ms);
  rig.stop->store(true);
  release.set_value();
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  const auto snaps = rig.app->snapshots();
  ASSERT_GE(snaps.size(), 2u);
  // Even though stop came first, the session is expected to go live and then end: "live" is the
  // snapshot just before "ended".
  EXPECT_NE(snaps[snaps.size() - 2].find("\"live\""), std::string::npos);
  // The session's own "live" (no frame rate: not a tick), exactly once.
  EXPECT_EQ(std::count_if(snaps.begin(), snaps.end(),
                          [](const std::string& s) { return s.find(R"("state":"live")") != std::string::npos &&
                                                            s.find(R"("fps":null)") != std::string::npos; }),
            1);
  EXPECT_EQ(rig.platform->video_start_count(), 1u);
  EXPECT_EQ(rig.platform->audio_start_count(), 1u);
  EXPECT_TRUE(rig.platform->all_capture_stopped());
  EXPECT_TRUE(rig.platform->room->closed);
  EXPECT_EQ(rig.platform->recorded_posts().size(), 2u);
}

// A sound thread that cannot start leaves a stream without sound: it still goes live, says
// "active", and ends as usual.
TEST(SessionRun, AudioThreadThatCannotStartStillGoesLive) {
  SessionRig rig;
  // Only the sound capture thread fails to start; video is unaffected.
  rig.platform->audio_thread_failure = Error("Resource temporarily unavailable");
  rig.start();
  const int live = rig.app->wait_for("\"live\"");
  ASSERT_GE(live, 0);
  EXPECT_NE(rig.app->snapshots()[live].find(R"("audio":"active")"), std::string::npos);
  EXPECT_EQ(rig.platform->video_start_count(), 1u);
  EXPECT_EQ(rig.platform->audio_start_count(), 0u);
  rig.stop->store(true);
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  // A zero timeout makes `wait_for` a single check; -1 means no error snapshot exists.
  EXPECT_EQ(rig.app->wait_for("\"error\":\"", 0ms), -1);
}

// A room whose close throws at the orderly end: the end notice still goes out and "ended" is last.
TEST(SessionRun, RoomCloseThatThrowsAtTheEndStillSendsTheEndNotice) {
  SessionRig rig;
  // Close throws at the orderly end, yet no error is reported and the end notice still goes out.
  rig.platform->room->close_throws = true;
  rig.start();
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  rig.stop->store(true);
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
  EXPECT_TRUE(rig.platform->room->closed);
  const auto posts = rig.platform->recorded_posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].url, "https://web.test/api/streams/k3x9ab/end");
  EXPECT_EQ(rig.app->wait_for("\"error\":\"", 0ms), -1);
}

// Room events do not disturb the ticker: after each arrival or departure (whose snapshot has no
// frame rate) the next snapshot with one comes within a tick.
TEST(SessionRun, AfterADepartureTheFrameRateIsBackWithinATick) {
  SessionRig rig;
  rig.start();
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  for (int round = 0; round < 4; ++round) {
    // Sleeps of 150, 380, 610 and 840 ms place each event at a different point in the tick period.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 230 * round));
    const auto kind = round % 2 ? RoomEventKind::participant_disconnected : RoomEventKind::participant_connected;
    rig.platform->room->events->push({kind, "v"});
    // The session's first "live" snapshot also has a null fps, so round 0 waits for 2 such
    // snapshots, round 1 for 3, and so on.
    ASSERT_TRUE(rig.app->wait_for_count(R"("fps":null)", 2 + static_cast<std::size_t>(round)));
    const auto event_at = std::chrono::steady_clock::now();
    std::size_t event_index = 0;
    {
      const auto snaps = rig.app->snapshots();
      for (std::size_t i = 0; i < snaps.size(); ++i)
        if (snaps[i].find(R"("fps":null)") != std::string::npos) event_index = i;
    }
    bool restored = false;
    // Within 1.5 s of the event, a later snapshot must again carry a frame rate; it is 0.0 because
    // the fake counters never advance.
    while (!restored && std::chrono::steady_clock::now() - event_at < 1500ms) {
      const auto snaps = rig.app->snapshots();
      for (std::size_t i = event_index + 1; i < snaps.size(); ++i)
        restored = restored || snaps[i].find(R"("fps":0.0)") != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(restored) << "round " << round;
  }
  rig.stop->store(true);
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
}

// Those already in the room at the join count from the first "live" on; departures and arrivals
// then move the count as before.
TEST(SessionRun, ParticipantsAlreadyInTheRoomAtTheJoinAreCounted) {
  SessionRig rig;
  // Two participants are already present at the join. The count goes from 2 to 1 after one
  // departure, then to 3 after two arrivals.
  rig.platform->room->already_there = 2;
  rig.start();
  const int live = rig.app->wait_for("\"live\"");
  ASSERT_GE(live, 0);
  EXPECT_NE(rig.app->snapshots()[live].find(R"("viewers":2)"), std::string::npos) << rig.app->snapshots()[live];
  rig.platform->room->events->push({RoomEventKind::participant_disconnected, "early"});
  ASSERT_GE(rig.app->wait_for(R"("viewers":1)"), 0);
  rig.platform->room->events->push({RoomEventKind::participant_connected, "late"});
  rig.platform->room->events->push({RoomEventKind::participant_connected, "later"});
  ASSERT_GE(rig.app->wait_for(R"("viewers":3)"), 0);
  EXPECT_EQ(rig.viewers->load(), 3u);
  rig.stop->store(true);
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
}

TEST(SessionRun, SlugIsOnePathSegmentAndTrailingSlashIsKept) {
  SessionRig rig;
  auto args = testing::sample_args();
  // `/`, `?` and `#` must become `%2F`, `%3F` and `%23`, so the slug stays one path segment.
  args.slug = "../evil?x#y";
  args.app_url = "https://web.test/";
  args.degradation = "maintain-framerate";
  rig.start(args);
  ASSERT_GE(rig.app->wait_for("\"live\""), 0);
  // The trailing slash of `app_url` is kept as given, so the path begins with a double slash.
  EXPECT_EQ(rig.platform->recorded_posts()[0].url, "https://web.test//api/streams/..%2Fevil%3Fx%23y/host-token");
  EXPECT_TRUE(rig.platform->room->video_options.maintain_framerate);
  rig.stop->store(true);
  ASSERT_GE(rig.app->wait_for("\"ended\""), 0);
}

TEST(SessionRtt, TakesTheFirstQualifyingPair) {
  // Skipped in turn: the wrong entry type, the false flag, a zero value and NaN. 0.0234 s is the
  // first that qualifies, giving 23.4 ms, even though the later 0.0125 is smaller.
  const std::vector<StatsEntry> report = {
      {"outbound-rtp", true, 0.5},
      {"candidate-pair", false, 0.2},
      {"candidate-pair", true, 0},
      {"candidate-pair", true, std::nan("")},
      {"candidate-pair", true, 0.0234},
      {"candidate-pair", true, 0.0125},
  };
  // Both sides compute 0.0234 * 1000 the same way, so exact floating equality holds.
  EXPECT_EQ(pick_round_trip_ms(report), 0.0234 * 1000);
  EXPECT_EQ(pick_round_trip_ms({}), std::nullopt);
}

}  // namespace
}  // namespace vorlune::session

namespace vorlune::session {
namespace {

// With two workers, a session whose round-trip poller waits on a slow statistics request, and a
// second session started as the first ends, hold no worker: each reaches "ended" within a second
// of its stop, and the ticker keeps its one-second period while both pollers wait.
TEST(SessionRuntime, OnTwoWorkersBackToBackSessionsEndWithinASecondAndTheTickerKeepsItsPeriod) {
  // A runtime with two worker threads, as the test comment above describes.
  auto app = std::make_shared<testing::FakeApp>(2);
  app->put_state(std::make_shared<PublisherState>());
  app->put_state(std::make_shared<SwitchState>());
  ViewerCounter viewers = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto slow_answer = [](const std::string&) -> Result<http::Response> {
    std::this_thread::sleep_for(300ms);  // a web service that takes its time
    return http::Response{200, R"({"token":"tok"})"};
  };
  auto session = [&](const std::shared_ptr<testing::FakePlatform>& platform, const media::StopFlag& stop) {
    platform->http_answer = slow_answer;
    // A five-second statistics delay keeps each round-trip poller blocked long past the one-second
    // bound checked below.
    platform->room->stats->delay = 5s;
    boost::asio::co_spawn(app->runtime(), run_session_task({testing::sample_args(), app, stop, viewers}, platform),
                          boost::asio::detached);
  };
  // Polls until the fake's statistics request has a waiter, giving up after 5 s.
  auto poller_waits = [](const testing::FakePlatform& platform) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (platform.room->stats->waiting.load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  auto first = std::make_shared<testing::FakePlatform>();
  auto first_stop = media::make_stop_flag();
  session(first, first_stop);
  ASSERT_TRUE(app->wait_for_count("\"live\"", 1));
  ASSERT_TRUE(poller_waits(*first));
  first_stop->store(true);
  const auto first_stopped = std::chrono::steady_clock::now();
  auto second = std::make_shared<testing::FakePlatform>();
  auto second_stop = media::make_stop_flag();
  // The second session starts right after the first is stopped, while the first's poller is still
  // blocked.
  session(second, second_stop);
  // The second session has not been stopped, so the first "ended" belongs to the first session.
  ASSERT_TRUE(app->wait_for_count("\"ended\"", 1));
  const auto first_ended = std::chrono::steady_clock::now();

  ASSERT_TRUE(poller_waits(*second));
  // Three ticks of the second session while its poller (and perhaps the first's) waits.
  const auto so_far = app->snapshots();
  // Records where the new snapshots begin, and how many ticks exist so far, so the next three
  // ticks can be awaited.
  const auto ticks_before = so_far.size();
  const auto ticks_so_far = std::count_if(so_far.begin(), so_far.end(),
                                          [](const std::string& s) { return s.find("\"fps\":") != std::string::npos; });
  ASSERT_TRUE(app->wait_for_count("\"fps\":", static_cast<std::size_t>(ticks_so_far) + 3));
  second_stop->store(true);
  const auto second_stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(app->wait_for_count("\"ended\"", 2));
  const auto second_ended = std::chrono::steady_clock::now();

  EXPECT_LT(first_ended - first_stopped, 1s);
  EXPECT_LT(second_ended - second_stopped, 1s);
  const auto all = app->snapshots();
  const auto at = app->emitted_at();
  std::vector<std::chrono::steady_clock::time_point> ticks;
  // Collects the emission times of the tick snapshots after that point.
  for (std::size_t i = ticks_before; i < all.size(); ++i)
    if (all[i].find("\"fps\":") != std::string::npos) ticks.push_back(at[i]);
  ASSERT_GE(ticks.size(), 3u);
  // Consecutive ticks must be less than 1300 ms apart: the one-second period plus slack, even with
  // both pollers blocked.
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_LT(ticks[i] - ticks[i - 1], 1300ms) << "tick " << i;
  second_stop->store(true);
}

}  // namespace
}  // namespace vorlune::session
