// The scheduling policy of the media threads against a real LiveKit server: where the process may
// raise threads to real-time scheduling (root, or an RLIMIT_RTPRIO above 0), a publication that
// encodes picture and sound still runs every thread at normal priority, so that the desktop it
// shares keeps its share of the cores.

#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "own_threads.hpp"
#include "publisher_loop.hpp"
#include "stack_env.hpp"
#include "token.hpp"
#include "vorlune/livekit/livekit.hpp"

namespace lk = vorlune::livekit;
namespace lkt = vorlune::livekit::testing;
using namespace std::chrono_literals;

namespace {

// Whether a thread of this process may take SCHED_FIFO: asked of the kernel on a thread of its
// own, which ends right after. Empty when it may, else why not.
std::string realtime_refusal() {
  std::string refusal;
  std::thread probe([&] {
    sched_param param{};
    param.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) refusal = std::strerror(errno);
  });
  probe.join();
  return refusal;
}

struct ThreadPolicy {
  std::string tid, name;
  int policy;
};

std::vector<ThreadPolicy> thread_policies() {
  std::vector<ThreadPolicy> threads;
  for (auto& [tid, name] : lkt::own_threads()) {
    const int policy = sched_getscheduler(std::stoi(tid));
    if (policy >= 0) threads.push_back({tid, name, policy});  // one that ended meanwhile is left out
  }
  return threads;
}

const char* policy_name(int policy) {
  switch (policy) {
    case SCHED_OTHER: return "SCHED_OTHER";
    case SCHED_FIFO: return "SCHED_FIFO";
    case SCHED_RR: return "SCHED_RR";
    case SCHED_BATCH: return "SCHED_BATCH";
    case SCHED_IDLE: return "SCHED_IDLE";
    default: return "another policy";
  }
}

TEST(LiveKitThreadPolicy, EveryThreadOfAnEncodingPublisherStaysAtNormalPriority) {
  std::string missing;
  auto server = lkt::server_env(&missing);
  if (!server) VORLUNE_SKIP_OR_FAIL() << "needs the local stack: " << missing << " not set";
  if (const auto refusal = realtime_refusal(); !refusal.empty()) {
    std::cerr << "this process may not take SCHED_FIFO: " << refusal << "\n";
    VORLUNE_SKIP_ALLOWED("no-realtime-scheduling");
  }

  const auto room_name = lkt::unique_room("lk-policy");
  auto room = lk::Room::connect(server->ws_url,
                                lkt::mint_token(server->api_key, server->api_secret, {"publisher", room_name}));
  ASSERT_TRUE(room.ok()) << room.error().full_text();
  // 720p: the encoder runs threads of its own beside the media stack's queues.
  auto video = lk::create_raw_video_source(1280, 720, {true, true});
  auto audio = lk::create_audio_source({}, 48000, 2, 1000).value();
  auto screen = lk::LocalVideoTrack::create("screen", video);
  lk::TrackPublishOptions vo, ao;
  vo.video_codec = lk::PublishCodec::h264;
  vo.source = lk::TrackSource::screen_share;
  vo.simulcast = false;
  ao.source = lk::TrackSource::screen_share_audio;
  ASSERT_TRUE(room.value()->local_participant()->publish_track(screen, vo).ok());
  ASSERT_TRUE(
      room.value()->local_participant()->publish_track(lk::LocalAudioTrack::create("screen_audio", audio), ao).ok());
  lkt::PublisherLoop loop(video, audio, {1280, 720, 30, lkt::CounterMode::frame_index, 440});

  double encoded = 0;
  for (int i = 0; i < 40 && encoded < 30; ++i) {
    std::this_thread::sleep_for(500ms);
    auto stats = screen->sender_stats();
    ASSERT_TRUE(stats.ok()) << stats.error().full_text();
    for (const auto& e : *stats) {
      if (e.type == "outbound-rtp") encoded = std::max(encoded, e.get_number("framesEncoded"));
    }
  }
  ASSERT_GE(encoded, 30) << "the picture is not being encoded";
  std::this_thread::sleep_for(1s);  // the sound's send stream and every pacer are up by now

  std::string all, raised;
  bool encoder_seen = false;
  for (const auto& t : thread_policies()) {
    const std::string line = t.tid + " " + t.name + ": " + policy_name(t.policy) + "\n";
    all += line;
    if (t.policy != SCHED_OTHER) raised += line;
    encoder_seen |= t.name == "EncoderQueue";
  }
  EXPECT_TRUE(encoder_seen) << "no encoder thread among the process's threads:\n" << all;
  EXPECT_EQ(raised, "") << "threads off normal priority while a publication encodes:\n" << raised;
  EXPECT_TRUE(room.value()->close().ok());
}

}  // namespace
