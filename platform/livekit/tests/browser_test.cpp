// Publication into a real LiveKit server, watched by a real browser (the tests' viewer command).

#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "publisher_loop.hpp"
#include "stack_env.hpp"
#include "synthetic.hpp"
#include "token.hpp"
#include "vorlune/livekit/livekit.hpp"
#include "x264_encoder.hpp"

namespace lk = vorlune::livekit;
namespace lkt = vorlune::livekit::testing;
using namespace std::chrono_literals;

namespace {

// Tests publish from this process into a live LiveKit server and launch the browser viewer
// command, then assert on the JSON report it returns. The fixture skips, or fails under the strict
// setting, when the server environment or VORLUNE_VIEWER is absent. It gives each test its own
// unique room and mints tokens for any identity in it. The tests cover raw frames with a tone,
// pre-encoded H.264 with key-frame requests and target rates, and recovery after a server restart.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    auto e = lkt::server_env(&missing);
    if (!e) VORLUNE_SKIP_OR_FAIL() << "needs the local stack: " << missing << " not set";
    if (!lkt::env("VORLUNE_VIEWER")) VORLUNE_SKIP_OR_FAIL() << "needs the browser viewer: VORLUNE_VIEWER not set";
    server_ = *e;
    // The TLS URL is preferred when the environment provides one.
    url_ = server_.wss_url.empty() ? server_.ws_url : server_.wss_url;
    room_ = lkt::unique_room("lk-browser");
  }

  std::string token(const std::string& identity) {
    return lkt::mint_token(server_.api_key, server_.api_secret, {identity, room_});
  }

  // A failed connection is recorded as a test failure and returns nullptr, so callers ASSERT on
  // the pointer.
  std::shared_ptr<lk::Room> join(const std::string& identity) {
    auto room = lk::Room::connect(url_, token(identity));
    EXPECT_TRUE(room.ok()) << (room.ok() ? "" : room.error().full_text());
    return room.ok() ? room.value() : nullptr;
  }

  static lk::TrackPublishOptions video_options(double fps, std::uint64_t max_bitrate) {
    lk::TrackPublishOptions o;
    o.video_encoding = lk::VideoEncoding{max_bitrate, fps};
    o.video_codec = lk::PublishCodec::h264;
    o.source = lk::TrackSource::screen_share;
    o.stream = "vorlune-native";
    o.simulcast = false;
    o.degradation = lk::DegradationPreference::maintain_resolution;
    return o;
  }
  static lk::TrackPublishOptions audio_options() {
    lk::TrackPublishOptions o;
    o.source = lk::TrackSource::screen_share_audio;
    o.stream = "vorlune-native";
    return o;
  }

  std::shared_ptr<lk::AudioSource> publish_audio(lk::Room& room) {
    auto audio = lk::create_audio_source({}, 48000, 2, 1000);
    EXPECT_TRUE(audio.ok());
    auto track = lk::LocalAudioTrack::create("screen_audio", audio.value());
    auto pub = room.local_participant()->publish_track(track, audio_options());
    EXPECT_TRUE(pub.ok()) << (pub.ok() ? "" : pub.error().full_text());
    // The source is returned for a PublisherLoop to feed.
    return audio.value();
  }

  // The browser decoded frames at this size; the rate it reached is a figure, not asserted (a
  // busy machine decodes slower; the benchmarks measure it).
  static void expect_video(const nlohmann::json& report, int width, int height) {
    // ASSERT here returns only from this helper, so the calling test goes on to its later checks.
    ASSERT_TRUE(report.contains("video") && report["video"].is_object()) << report.dump();
    EXPECT_EQ(report["video"]["width"], width) << report.dump();
    EXPECT_EQ(report["video"]["height"], height) << report.dump();
    EXPECT_GT(report["video"]["frames"].get<double>(), 1) << "no frames decoded: " << report.dump();
    std::printf("[ figures  ] viewer: %s frames, %s fps over the recent frames, %s fps on average\n",
                report["video"]["frames"].dump().c_str(), report["video"]["fps"].dump().c_str(),
                report["video"].value("fpsAverage", nlohmann::json()).dump().c_str());
  }

  lkt::ServerEnv server_;
  std::string url_;
  std::string room_;
};

TEST_F(BrowserTest, RawFramesAndToneReachTheBrowser) {
  auto room = join("publisher");
  ASSERT_TRUE(room);
  auto video = lk::create_raw_video_source(1280, 720, {true, false});
  auto track = lk::LocalVideoTrack::create("screen", video);
  auto pub = room->local_participant()->publish_track(track, video_options(30, 4'000'000));
  ASSERT_TRUE(pub.ok()) << pub.error().full_text();
  EXPECT_FALSE(pub->sid.empty());
  auto audio = publish_audio(*room);

  // A frame_index counter suffices here, since no delay is derived.
  lkt::PublisherLoop loop(video, audio, {1280, 720, 30, lkt::CounterMode::frame_index, 440});
  auto viewer = lkt::start_viewer({url_, token("viewer"), 10, false, ""});
  const auto report = viewer.get();
  expect_video(report, 1280, 720);
  ASSERT_TRUE(report.contains("audio") && report["audio"].is_object()) << report.dump();
  // An RMS above 0.01 shows audio was not silent. The frequency is checked, within 30 Hz of the
  // 440 Hz tone, only when the viewer reports one.
  EXPECT_GT(report["audio"]["rms"].get<double>(), 0.01) << report.dump();
  if (report["audio"].contains("dominantHz") && report["audio"]["dominantHz"].is_number()) {
    EXPECT_NEAR(report["audio"]["dominantHz"].get<double>(), 440, 30) << report.dump();
  }
  EXPECT_TRUE(room->close().ok());
}

TEST_F(BrowserTest, PreEncodedAccessUnitsPassThroughWithKeyFrameRequestsAndRates) {
  std::string why;
  auto encoder = lkt::X264Encoder::open(1280, 720, 30, 3'000'000, &why);
  if (!encoder) VORLUNE_SKIP_OR_FAIL() << "no software H.264 encoder: " << why;
  auto room = join("publisher");
  ASSERT_TRUE(room);
  auto video = lk::create_encoded_video_source(1280, 720, {false, false});
  auto track = lk::LocalVideoTrack::create("screen", video);
  // Access units come from the x264 encoder, so the publish cap only bounds the rates reported
  // back to the source.
  auto pub = room->local_participant()->publish_track(track, video_options(30, 60'000'000));
  ASSERT_TRUE(pub.ok()) << pub.error().full_text();

  lkt::PackedI420 picture{1280, 720, {}, {}, {}};
  std::atomic<int> keyframes_out{0};
  lkt::PublisherLoop loop(
      video,
      [&](int index, std::uint32_t counter, bool key, vorlune::media::EncodedFrame& out) {
        lkt::draw_packed(picture, static_cast<std::uint32_t>(index), counter);
        if (!encoder->encode(picture, key, out)) return false;
        if (!out.delta) keyframes_out++;
        return true;
      },
      nullptr, {1280, 720, 30, lkt::CounterMode::frame_index, 0});
  // Frames flow before anyone watches; a new subscriber makes the server ask for a key frame.
  std::this_thread::sleep_for(3s);
  // The baseline isolates the key-frame requests caused by the viewer's subscription.
  const auto requests_before = loop.keyframe_requests();
  auto viewer = lkt::start_viewer({url_, token("viewer"), 8, true, ""});
  const auto report = viewer.get();
  expect_video(report, 1280, 720);
  EXPECT_GT(loop.keyframe_requests(), requests_before) << "no key-frame request reached the source";
  EXPECT_GE(keyframes_out.load(), 2);
  EXPECT_GT(loop.rates_seen(), 0u) << "no target rate reached the source";
  EXPECT_GT(loop.last_rate_bps(), 0u);
  ASSERT_TRUE(report.contains("counters") && report["counters"].is_array());
  // More than 10 counters shows the drawn counter survives encoding, passthrough and decoding.
  EXPECT_GT(report["counters"].size(), 10u) << "the decoded frames do not carry our counter: " << report.dump();
  EXPECT_TRUE(room->close().ok());
}

TEST_F(BrowserTest, ComesBackAfterTheServerRestartsAndTheViewerSeesVideoAgain) {
  auto room = join("publisher");
  ASSERT_TRUE(room);
  // The event stream is taken before the restart so the reconnecting event cannot be missed.
  auto events = room->events();
  auto video = lk::create_raw_video_source(1280, 720, {true, false});
  auto track = lk::LocalVideoTrack::create("screen", video);
  auto pub = room->local_participant()->publish_track(track, video_options(30, 4'000'000));
  ASSERT_TRUE(pub.ok()) << pub.error().full_text();
  // No audio source; video only.
  lkt::PublisherLoop loop(video, nullptr, {1280, 720, 30, lkt::CounterMode::frame_index, 0});
  std::this_thread::sleep_for(2s);

  std::string how;
  const auto start = std::chrono::steady_clock::now();
  if (!lkt::restart_server(&how)) {
    VORLUNE_SKIP_OR_FAIL() << "cannot restart the server: neither VORLUNE_STACK_STATE nor VORLUNE_LIVEKIT_RESTART_CMD is set";
  }
  bool reconnecting = false, reconnected = false, full = false;
  // Waits at most 60 s, in 1 s polls. An ended stream stops the wait, and a disconnected event
  // fails at once.
  while (!reconnected && std::chrono::steady_clock::now() - start < 60s) {
    auto n = events->next(1s);
    if (n.status == lk::EventStream::Status::ended) break;
    if (!n.event) continue;
    if (n.event->kind == lk::RoomEventKind::reconnecting) reconnecting = true;
    if (n.event->kind == lk::RoomEventKind::reconnected) {
      reconnected = true;
      // Records whether the client needed a full reconnection or resumed the session.
      full = n.event->full_reconnect;
    }
    ASSERT_NE(n.event->kind, lk::RoomEventKind::disconnected) << n.event->reason;
  }
  // Timed from before the restart command, so the figure includes the server's own restart.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(reconnecting);
  ASSERT_TRUE(reconnected);
  std::printf("[ figures  ] server restart (%s) to reconnected (%s): %lld ms\n", how.c_str(),
              full ? "full reconnection" : "resumed", static_cast<long long>(took.count()));
  EXPECT_EQ(room->connection_state(), lk::ConnectionState::connected);
  // A non-empty sid shows the track was published again after the reconnection.
  EXPECT_FALSE(track->sid().empty()) << "the track is published again";

  // A fresh viewer confirms that media flows again, not only signalling.
  auto viewer = lkt::start_viewer({url_, token("viewer"), 6, false, ""});
  expect_video(viewer.get(), 1280, 720);
  EXPECT_TRUE(room->close().ok());
}

}  // namespace
