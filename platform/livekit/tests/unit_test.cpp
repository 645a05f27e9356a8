// The client's parts that need no server: addresses, the event queue, the sources and the
// pass-through encoder (driven the way libwebrtc drives it).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <thread>

#include "api/video/video_frame.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "event_stream.hpp"
#include "internal.hpp"
#include "modules/video_coding/include/video_error_codes.h"
#include "passthrough_encoder.hpp"
#include "stack_env.hpp"
#include "url.hpp"
#include "vorlune/test_env/scratch_dir.hpp"
#include "vorlune/test_env/skips.hpp"
#include "vorlune/url_text.hpp"

namespace lk = vorlune::livekit;
namespace lkt = vorlune::livekit::testing;
using namespace std::chrono_literals;

namespace {

TEST(LiveKitUrl, ParsesRoomAddresses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, path;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:7880", false, "127.0.0.1", "7880", ""},
      {"wss://live.example.com", true, "live.example.com", "443", ""},
      {"wss://live.example.com/prefix/", true, "live.example.com", "443", "/prefix"},
      {"https://live.example.com:8443/x?y=1", true, "live.example.com", "8443", "/x"},
      {"http://localhost", false, "localhost", "80", ""},
      {"ws://[::1]:7880", false, "::1", "7880", ""},
      {"WSS://Host.Example:1", true, "Host.Example", "1", ""},
  };
  for (const auto& c : cases) {
    auto u = lk::parse_server_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->path, c.path) << c.url;
  }
  for (const std::string bad : {"", "localhost:7880", "ws://", "ws://:80", "ws://127.0.0.1:0", "ws://127.0.0.1:x",
                                "ws://user:pw@127.0.0.1", "ws://10.0.0.1:7880", "ws://[::1", "ws://127.attacker.example",
                                "http://127.0.0.1.attacker.example:7880", "ws://localhost.attacker.example"}) {
    EXPECT_FALSE(lk::parse_server_url(bad).ok()) << bad;
  }
  // User information, and hosts that reach this machine but are not written as 127.x.x.x, ::1 or
  // localhost: refused for plain ws, each with its reason. Over TLS any host may be named.
  const std::pair<std::string, const char*> refused[] = {
      {"ws://evil.example@127.0.0.1:7880", "com credenciais"},
      {"ws://127.0.0.1@evil.example:7880", "com credenciais"},
      {"wss://user@live.example.com", "com credenciais"},
      {"wss://user:secret@live.example.com", "com credenciais"},
      {"ws://0x7f000001:7880", "sem TLS"},
      {"ws://2130706433:7880", "sem TLS"},
      {"ws://localhost.:7880", "sem TLS"},
      {"ws://127.0.0.1.:7880", "sem TLS"},
      {"ws://[::ffff:127.0.0.1]:7880", "sem TLS"},
      {"ws://0.0.0.0:7880", "sem TLS"},
  };
  for (const auto& [url, reason] : refused) {
    auto u = lk::parse_server_url(url);
    ASSERT_FALSE(u.ok()) << url;
    EXPECT_NE(u.error().message().find(reason), std::string::npos) << url << ": " << u.error().message();
    EXPECT_EQ(u.error().full_text().find("secret"), std::string::npos) << "the password is not shown";
  }
  for (const std::string tls : {"wss://0x7f000001:7443", "wss://localhost.:7443", "wss://[::ffff:127.0.0.1]:7443"})
    EXPECT_TRUE(lk::parse_server_url(tls).ok()) << tls;
}

// A control character (C0 or DEL) or a space anywhere in the address: refused before any part of
// it is read, over TLS too. Unchecked, a NUL hid the rest from the loopback check, and CR LF in the
// host became header lines of the handshake.
TEST(LiveKitUrl, RefusesControlCharactersAndSpacesAnywhere) {
  using namespace std::string_literals;
  std::string unsafe;
  for (int c = 0; c < 0x20; ++c) unsafe += static_cast<char>(c);
  unsafe += ' ';
  unsafe += '\x7f';
  // Each place a byte can stand: scheme, host, port, path, query, fragment, either end.
  const std::pair<std::string, std::string> places[] = {
      {"", "ws://127.0.0.1:7880"},      {"w", "s://127.0.0.1:7880"},          {"ws://127.0.0.1", ":7880"},
      {"ws://127.0.0.1:78", "80"},      {"ws://127.0.0.1:7880/a", "b"},       {"ws://127.0.0.1:7880/?x=", "y"},
      {"ws://127.0.0.1:7880/#", "f"},   {"ws://127.0.0.1:7880", ""},          {"wss://live.example.com", "/p"},
      {"wss://live.", "example.com"},   {"https://live.example.com:8443/", ""},
  };
  for (char c : unsafe) {
    for (const auto& [before, after] : places) {
      const std::string url = before + c + after;
      auto u = lk::parse_server_url(url);
      ASSERT_FALSE(u.ok()) << "byte " << int(static_cast<unsigned char>(c)) << " after \"" << before << "\"";
      EXPECT_EQ(u.error().message(),
                "endereço do servidor LiveKit com caractere de controle ou espaço (posição " +
                    std::to_string(before.size()) + ")");
    }
  }
  const std::string injected = "ws://127.0.0.1\0\r\nX-Injected: yes\r\nX-Other: z:9002"s;
  ASSERT_EQ(injected.size(), 49u) << "the NUL is part of the address";
  auto u = lk::parse_server_url(injected);
  ASSERT_FALSE(u.ok()) << "host \"" << u->host << "\" port " << u->port;
  EXPECT_NE(u.error().message().find("(posição 14)"), std::string::npos) << u.error().message();
  // Escaped, the same bytes are a path's text.
  EXPECT_EQ(lk::parse_server_url("ws://127.0.0.1:7880/a%20b%0D%0A").value().path, "/a%20b%0D%0A");
}

// The path goes into the join's request line: a byte outside ASCII (a raw U+2028 among them)
// went there unescaped. Escaped now, as curl escapes the web service's paths; escapes already
// there stay. A host outside ASCII, and an address past the bound, are refused (the latter
// without being shown).
TEST(LiveKitUrl, PathBytesOutsideAsciiAreEscapedAndOverlongOrNonAsciiHostsRefused) {
  const std::pair<std::string, std::string> paths[] = {
      {"wss://live.example.com/a\u2028b", "/a%E2%80%A8b"},
      {"wss://live.example.com/sala/ação/", "/sala/a%C3%A7%C3%A3o"},
      {"wss://live.example.com/%E2%80%A8", "/%E2%80%A8"},
      {"ws://127.0.0.1:7880/\xff?q=\xfe", "/%FF"},
  };
  for (const auto& [url, path] : paths) {
    auto u = lk::parse_server_url(url);
    ASSERT_TRUE(u.ok()) << url << ": " << u.error().message();
    EXPECT_EQ(u->path, path) << url;
    EXPECT_EQ(lk::rtc_target(*u, {"t", 16, true, false, ""}).rfind(path + "/rtc?access_token=t&", 0), 0u);
  }
  const std::string prefix = "wss://live.example.com/";
  const std::pair<std::string, std::string> refused[] = {
      {"wss://live.exämple.com/x", "host fora do ASCII"},
      {"wss://[::1\u2028]:7443", "host fora do ASCII"},
      {prefix + std::string(vorlune::kMaxUrlBytes - prefix.size() + 1, 'a'), "longo demais (2049 bytes; no máximo 2048)"},
      {prefix + std::string(1024 * 1024, 'a'), "longo demais"},
  };
  for (const auto& [url, reason] : refused) {
    auto u = lk::parse_server_url(url);
    ASSERT_FALSE(u.ok()) << url.substr(0, 80);
    EXPECT_NE(u.error().message().find(reason), std::string::npos) << u.error().message().substr(0, 200);
    EXPECT_LT(u.error().full_text().size(), 200u) << "an overlong address is not shown";
  }
  EXPECT_TRUE(lk::parse_server_url(prefix + std::string(vorlune::kMaxUrlBytes - prefix.size(), 'a')).ok());
}

TEST(LiveKitUrl, JoinTargetCarriesTheEscapedTokenAndTheResumption) {
  auto u = lk::parse_server_url("wss://h/base").value();
  const std::string first = lk::rtc_target(u, {"a.b+c/d=", 16, false, false, ""});
  EXPECT_EQ(first, "/base/rtc?access_token=a.b%2Bc%2Fd%3D&protocol=16&auto_subscribe=0&sdk=cpp&version=0.1.0");
  const std::string resume = lk::rtc_target(u, {"t", 16, true, true, "PA_x y"});
  EXPECT_NE(resume.find("&reconnect=1&sid=PA_x%20y"), std::string::npos) << resume;
}

// Every local user can read a process's command line. The browser viewer is started with its
// token in its environment: a stand-in viewer writes down its own command line and those of the
// processes between it and this test (the shell, timeout), and the token it got.
TEST(LiveKitViewer, TheTokenReachesTheViewerByItsEnvironmentAndNoCommandLineHoldsIt) {
  const vorlune::test_env::ScratchDir scratch("vorlune-viewer-token-");
  ASSERT_FALSE(scratch.empty());
  const auto record = scratch.path() / "command-lines";
  const auto viewer = scratch.path() / "viewer";
  std::ofstream(viewer) << "#!/bin/sh\n"
                           "p=$$\n"
                           "while [ \"$p\" -gt 1 ] && [ \"$p\" != \"$FAKE_VIEWER_STOP\" ]; do\n"
                           "  tr '\\0' ' ' < /proc/$p/cmdline >> \"$FAKE_VIEWER_RECORD\"; echo >> \"$FAKE_VIEWER_RECORD\"\n"
                           "  p=$(cut -d' ' -f4 /proc/$p/stat)\n"
                           "done\n"
                           "printf '%s' \"$VORLUNE_VIEWER_TOKEN\" > \"$FAKE_VIEWER_RECORD.token\"\n"
                           "echo '{\"errors\":[],\"video\":null}'\n";
  std::filesystem::permissions(viewer, std::filesystem::perms::owner_all);
  struct Env {
    Env(const char* name, const std::string& value) : name(name) { ::setenv(name, value.c_str(), 1); }
    ~Env() { ::unsetenv(name); }
    const char* name;
  };
  const Env command("VORLUNE_VIEWER", viewer.string()), out("FAKE_VIEWER_RECORD", record.string()),
      stop("FAKE_VIEWER_STOP", std::to_string(::getpid()));
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJ2aWRlbyI6eyJyb29tSm9pbiI6dHJ1ZX19.c2lnbmF0dXJl";

  const auto report = lkt::start_viewer({"ws://127.0.0.1:7880", token, 5, true, "--identity v1"}).get();
  EXPECT_EQ(report.value("errors", nlohmann::json::array()), nlohmann::json::array()) << report.dump();
  std::ifstream lines(record);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_GE(seen.size(), 3u) << "the viewer, its shell and timeout";
  EXPECT_NE(seen[0].find("--url ws://127.0.0.1:7880 --seconds 5 --read-counter --identity v1"), std::string::npos)
      << seen[0];
  for (const auto& line : seen) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find("c2lnbmF0dXJl"), std::string::npos) << line;
  }
  std::ifstream got(record.string() + ".token");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), token);
}

// The viewer program itself takes no token on its command line, and says where it goes instead.
TEST(LiveKitViewer, TheCommandLineViewerRefusesATokenOnItsCommandLine) {
  const std::string cli = std::string(VORLUNE_SOURCE_ROOT) + "/tests/support/viewer/cli.mjs";
  if (std::system("command -v node >/dev/null 2>&1") != 0) VORLUNE_SKIP_OR_FAIL() << "node is not installed";
  const std::string refused = lkt::run_command(
      "node " + lkt::shell_quote(cli) + " --url ws://127.0.0.1:9 --token abc.def.ghi --seconds 1 2>&1", 60s);
  EXPECT_NE(refused.find("--token is not taken"), std::string::npos) << refused;
  EXPECT_NE(refused.find("VORLUNE_VIEWER_TOKEN"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("abc.def.ghi"), std::string::npos) << "the token is not repeated: " << refused;
  const std::string missing =
      lkt::run_command("env -u VORLUNE_VIEWER_TOKEN node " + lkt::shell_quote(cli) + " --url ws://127.0.0.1:9 2>&1", 60s);
  EXPECT_NE(missing.find("the token in VORLUNE_VIEWER_TOKEN are required"), std::string::npos) << missing;
}

TEST(LiveKitEvents, QueueDrainsBeforeItEndsAndWaitsAreBounded) {
  lk::EventQueue q;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.next(50ms).status, lk::EventStream::Status::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  q.push({lk::RoomEventKind::participant_connected, {"PA_1", "a", ""}});
  q.push({lk::RoomEventKind::participant_disconnected, {"PA_1", "a", ""}});
  q.end();
  q.push({lk::RoomEventKind::participant_connected, {"PA_2", "b", ""}});  // after the end: dropped
  auto first = q.next(0ms);
  ASSERT_EQ(first.status, lk::EventStream::Status::event);
  EXPECT_EQ(first.event->kind, lk::RoomEventKind::participant_connected);
  EXPECT_EQ(q.next(0ms).event->kind, lk::RoomEventKind::participant_disconnected);
  EXPECT_EQ(q.next(1s).status, lk::EventStream::Status::ended);
}

TEST(LiveKitEvents, AWaitingReaderWakesOnPushAndOnEnd) {
  lk::EventQueue q;
  auto reader = std::async(std::launch::async, [&] { return q.next(5s).status; });
  std::this_thread::sleep_for(20ms);
  q.push({lk::RoomEventKind::reconnecting});
  EXPECT_EQ(reader.get(), lk::EventStream::Status::event);
  auto ender = std::async(std::launch::async, [&] { return q.next(5s).status; });
  std::this_thread::sleep_for(20ms);
  q.end();
  EXPECT_EQ(ender.get(), lk::EventStream::Status::ended);
}

TEST(LiveKitStats, MissingOrMistypedMembersReadAsZero) {
  lk::StatsEntry e;
  e.members = {{"nominated", true}, {"currentRoundTripTime", 0.0125}, {"bytesSent", std::uint64_t{42}},
               {"state", std::string("succeeded")}, {"packetsLost", std::int64_t{-1}}};
  EXPECT_TRUE(e.get_bool("nominated"));
  EXPECT_DOUBLE_EQ(e.get_number("currentRoundTripTime"), 0.0125);
  EXPECT_DOUBLE_EQ(e.get_number("bytesSent"), 42);
  EXPECT_DOUBLE_EQ(e.get_number("packetsLost"), -1);
  EXPECT_EQ(e.get_string("state"), "succeeded");
  EXPECT_FALSE(e.get_bool("missing"));
  EXPECT_FALSE(e.get_bool("state"));
  EXPECT_DOUBLE_EQ(e.get_number("state"), 0);
  EXPECT_DOUBLE_EQ(e.get_number("missing"), 0);
  EXPECT_EQ(e.get_string("nominated"), "");
}

TEST(LiveKitVideoSource, I420BuffersHaveTheCaptureStrides) {
  auto source = lk::create_raw_video_source(1921, 1081, {true, false});
  auto picture = source->make_i420(1921, 1081);
  EXPECT_EQ(picture->stride_y(), 1921);
  EXPECT_EQ(picture->stride_u(), 961);
  EXPECT_EQ(picture->stride_v(), 961);
  source->push_i420(picture, 0);  // nobody listens yet: dropped quietly
}

// Capture asks for a buffer per frame: the source's come back once the media stack lets go of
// them, only so many are in flight at once, and a new size lets the old size's go.
TEST(LiveKitVideoSource, I420BuffersAreReusedAndOnlySoManyAreInFlight) {
  auto source = lk::create_raw_video_source(64, 32, {true, false});
  const std::uint8_t* first = source->make_i420(64, 32)->data_y();
  EXPECT_EQ(source->make_i420(64, 32)->data_y(), first);  // the one given back

  std::vector<std::shared_ptr<vorlune::media::I420Buffer>> held;
  while (held.size() < 64) {
    auto picture = source->make_i420(64, 32);
    if (!picture) break;
    held.push_back(std::move(picture));
  }
  EXPECT_GE(held.size(), 4u);  // room for a frame captured, queued, encoding and repeated
  EXPECT_LT(held.size(), 64u);
  const std::uint8_t* freed = held.back()->data_y();
  held.pop_back();
  auto again = source->make_i420(64, 32);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->data_y(), freed);

  // Pushed frames are let go of as well (nobody listens: dropped at once).
  again.reset();
  for (auto& picture : held) source->push_i420(std::move(picture), 0);
  held.clear();
  for (int i = 0; i < 100; ++i) {
    auto picture = source->make_i420(64, 32);
    ASSERT_NE(picture, nullptr) << "frame " << i;
    source->push_i420(std::move(picture), 0);
  }

  auto other = source->make_i420(1921, 1081);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->stride_y(), 1921);
  EXPECT_EQ(other->stride_u(), 961);
}

// Records the marker (first Y byte) of each frame it gets; the first one holds it up for a while,
// as an encoder busy beyond a frame's interval would.
class SlowVideoSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    std::size_t count;
    {
      std::lock_guard lock(mutex);
      markers.push_back(frame.video_frame_buffer()->ToI420()->DataY()[0]);
      count = markers.size();
    }
    if (count == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return markers.size();
  }
  std::mutex mutex;
  std::vector<int> markers;
};

TEST(LiveKitVideoSource, FramesTheConsumerCannotTakeInTimeAreReplacedByTheNewestNeverQueued) {
  auto source = lk::create_raw_video_source(16, 16, {.is_screencast = true, .background_task = true});
  SlowVideoSink sink;
  auto* internals = lk::internals_of<lk::VideoSourceInternals>(*source);
  ASSERT_NE(internals, nullptr);
  rtc::VideoSourceInterface<webrtc::VideoFrame>& track_source = *internals->track_source;
  track_source.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  auto push = [&](int marker) {
    auto picture = source->make_i420(16, 16);
    std::fill_n(picture->data_y(), 16 * 16, static_cast<std::uint8_t>(marker));
    source->push_i420(picture, 0);
  };
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 400 && sink.count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  push(1);
  wait_for(1);
  // Nine more while the first holds the consumer up: only the newest may follow it.
  for (int i = 2; i <= 10; ++i) push(i);
  wait_for(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  track_source.RemoveSink(&sink);
  std::lock_guard lock(sink.mutex);
  EXPECT_EQ(sink.markers, (std::vector<int>{1, 10}));
}

// ---- audio ----

class RecordingSink : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void* data, int bits, int rate, size_t channels, size_t frames) override {
    std::lock_guard lock(mutex);
    const auto* s = static_cast<const std::int16_t*>(data);
    firsts.push_back(s[0]);
    format_ok = format_ok && bits == 16 && rate == 48000 && channels == 2 && frames == 480;
  }
  std::mutex mutex;
  std::vector<std::int16_t> firsts;
  bool format_ok = true;
};

vorlune::media::AudioChunk chunk(std::int16_t marker) {
  vorlune::media::AudioChunk c;
  c.samples.assign(960, marker);
  return c;
}

TEST(LiveKitAudioSource, ChunksOfAnotherFormatAreRefusedAtOnce) {
  auto source = lk::create_audio_source({}, 48000, 2, 1000).value();
  struct Case {
    std::uint32_t rate, channels, per_channel;
    std::size_t samples;
  };
  for (const Case& c : {Case{44100, 2, 441, 882}, Case{48000, 1, 480, 480}, Case{48000, 2, 480, 959},
                        Case{48000, 2, 960, 1920}}) {
    vorlune::media::AudioChunk bad;
    bad.sample_rate = c.rate;
    bad.channels = c.channels;
    bad.samples_per_channel = c.per_channel;
    bad.samples.assign(c.samples, 1);
    std::optional<bool> result;
    source->capture_frame(bad, [&](bool ok) { result = ok; });
    ASSERT_TRUE(result.has_value()) << "completes before capture_frame returns";
    EXPECT_FALSE(*result);
  }
  EXPECT_FALSE(lk::create_audio_source({}, 44101, 2, 1000).ok());
  EXPECT_FALSE(lk::create_audio_source({}, 48000, 0, 1000).ok());
}

TEST(LiveKitAudioSource, QueuedChunksLeaveInOrderInRealTimeAndSilenceFillsTheGaps) {
  auto source = lk::create_audio_source({}, 48000, 2, 1000).value();
  RecordingSink sink;
  lk::audio_track_source(*source)->AddSink(&sink);
  for (std::int16_t i = 1; i <= 20; ++i) {
    std::optional<bool> r;
    source->capture_frame(chunk(i), [&](bool ok) { r = ok; });
    EXPECT_TRUE(r.value_or(false)) << "room in the queue: accepted at once";
  }
  std::this_thread::sleep_for(400ms);
  lk::audio_track_source(*source)->RemoveSink(&sink);
  std::lock_guard lock(sink.mutex);
  EXPECT_TRUE(sink.format_ok);
  ASSERT_GE(sink.firsts.size(), 25u) << "about one frame per 10 ms";
  EXPECT_LE(sink.firsts.size(), 45u);
  std::vector<std::int16_t> head(sink.firsts.begin(), sink.firsts.begin() + 20);
  std::vector<std::int16_t> expected;
  for (std::int16_t i = 1; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(head, expected);
  EXPECT_EQ(sink.firsts.back(), 0) << "silence once the queue is empty";
}

// Capture hands chunks over on the sound server's schedule: in bursts of fragments, and late
// when its thread is held up. Every chunk leaves whole (480 frames) and in order, with no silence
// put between them, and the stream keeps real time.
TEST(LiveKitAudioSource, ChunksThatComeInBurstsOrLateLeaveWholeInOrderWithNoSilenceBetween) {
  auto source = lk::create_audio_source({}, 48000, 2, 1000).value();
  RecordingSink sink;
  lk::audio_track_source(*source)->AddSink(&sink);
  const auto begin = std::chrono::steady_clock::now();
  std::int16_t next = 1;
  auto deliver = [&](int count) {
    for (int i = 0; i < count; ++i) source->capture_frame(chunk(next++), nullptr);
  };
  // Three fragments at once every 30 ms, with one stall of 40 ms in the middle whose chunks then
  // come together.
  for (int burst = 0; burst < 20; ++burst) {
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(30 * burst + (burst >= 10 ? 40 : 0)));
    deliver(burst == 10 ? 7 : 3);
  }
  const std::int16_t last = static_cast<std::int16_t>(next - 1);
  const auto arrived = [&] {
    std::lock_guard lock(sink.mutex);
    return std::find(sink.firsts.begin(), sink.firsts.end(), last) != sink.firsts.end();
  };
  for (int i = 0; i < 500 && !arrived(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(arrived()) << "the last chunk never left";
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  lk::audio_track_source(*source)->RemoveSink(&sink);
  std::lock_guard lock(sink.mutex);
  EXPECT_TRUE(sink.format_ok) << "every frame 480 samples a channel, 16-bit stereo at 48 kHz";
  const auto first = std::find(sink.firsts.begin(), sink.firsts.end(), 1);
  ASSERT_NE(first, sink.firsts.end());
  const std::vector<std::int16_t> got(first, std::find(first, sink.firsts.end(), last) + 1);
  std::vector<std::int16_t> expected(last);
  std::iota(expected.begin(), expected.end(), std::int16_t{1});
  EXPECT_EQ(got, expected) << "0 is a silent frame put between captured ones";
  // Real time: the stream does not run ahead of its sound (a tick's worth of slack).
  const double ticks = std::chrono::duration<double, std::milli>(elapsed).count() / 10;
  EXPECT_LE(static_cast<double>(sink.firsts.size()), ticks + 2);
}

TEST(LiveKitAudioSource, AFullQueueHoldsChunksUntilThereIsRoomThenRefusesThem) {
  auto source = lk::create_audio_source({}, 48000, 2, 50).value();  // 5 chunks
  std::mutex m;
  int accepted_now = 0, accepted_later = 0, refused = 0;
  std::atomic<int> completed{0};
  std::array<bool, 30> returned{};
  for (int i = 0; i < 30; ++i) {
    source->capture_frame(chunk(1), [&, i](bool ok) {
      std::lock_guard lock(m);
      if (!ok) refused++;
      else if (!returned[i]) accepted_now++;
      else accepted_later++;
      completed++;
    });
    std::lock_guard lock(m);
    returned[i] = true;
  }
  for (int i = 0; i < 100 && completed < 30; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(completed.load(), 30) << "every chunk completes, none hangs";
  EXPECT_EQ(accepted_now, 5);
  EXPECT_GE(accepted_later, 1);
  EXPECT_GE(refused, 10);
}

TEST(LiveKitAudioSource, ReleasingTheSourceRefusesWaitingChunks) {
  auto source = lk::create_audio_source({}, 48000, 2, 10).value();
  std::vector<std::optional<bool>> results(5);
  for (int i = 0; i < 5; ++i) source->capture_frame(chunk(1), [&results, i](bool ok) { results[i] = ok; });
  source.reset();
  EXPECT_TRUE(results[0].value_or(false));
  int refused = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    if (!*r) refused++;
  }
  EXPECT_GE(refused, 1);
}

// ---- pre-encoded path ----

class RecordingCallback : public webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    images.emplace_back(image.data(), image.data() + image.size());
    keys.push_back(image._frameType == webrtc::VideoFrameType::kVideoFrameKey);
    widths.push_back(image._encodedWidth);
    h264_mode1.push_back(info && info->codecType == webrtc::kVideoCodecH264 &&
                         info->codecSpecific.H264.packetization_mode ==
                             webrtc::H264PacketizationMode::NonInterleaved);
    return Result(Result::OK);
  }
  std::vector<std::vector<std::uint8_t>> images;
  std::vector<bool> keys, h264_mode1;
  std::vector<std::uint32_t> widths;
};

class PassThroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = lk::create_video_encoder_factory();
    encoder_ = factory_->CreateVideoEncoder(
        webrtc::SdpVideoFormat("H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"},
                                        {"level-asymmetry-allowed", "1"}}));
    ASSERT_TRUE(encoder_);
    webrtc::VideoCodec codec;
    codec.codecType = webrtc::kVideoCodecH264;
    codec.width = 640;
    codec.height = 360;
    codec.maxFramerate = 30;
    codec.startBitrate = 1000;
    codec.maxBitrate = 4000;
    codec.numberOfSimulcastStreams = 1;
    codec.simulcastStream[0] = {640, 360, 30, 1, 4000, 1000, 30, 56, true};
    ASSERT_EQ(encoder_->InitEncode(&codec, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)),
              WEBRTC_VIDEO_CODEC_OK);
    encoder_->RegisterEncodeCompleteCallback(&callback_);
    requests_ = std::make_shared<lk::EncodedRequests>();
  }

  int encode(std::uint64_t sequence, std::vector<std::uint8_t> bytes, bool delta, bool key_requested = false) {
    vorlune::media::EncodedFrame unit;
    unit.data = std::move(bytes);
    unit.width = 640;
    unit.height = 360;
    unit.delta = delta;
    auto frame = webrtc::VideoFrame::Builder()
                     .set_video_frame_buffer(rtc::make_ref_counted<lk::EncodedFrameBuffer>(unit, requests_, sequence))
                     .set_timestamp_rtp(static_cast<std::uint32_t>(sequence * 3000))
                     .set_timestamp_us(static_cast<std::int64_t>(sequence) * 33333)
                     .build();
    std::vector<webrtc::VideoFrameType> types = {key_requested ? webrtc::VideoFrameType::kVideoFrameKey
                                                               : webrtc::VideoFrameType::kVideoFrameDelta};
    return encoder_->Encode(frame, &types);
  }

  std::unique_ptr<webrtc::VideoEncoderFactory> factory_;
  std::unique_ptr<webrtc::VideoEncoder> encoder_;
  RecordingCallback callback_;
  std::shared_ptr<lk::EncodedRequests> requests_;
};

TEST_F(PassThroughTest, AccessUnitsLeaveUnchangedWithTheirFrameType) {
  const std::vector<std::uint8_t> idr = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 9, 9};
  const std::vector<std::uint8_t> p = {0, 0, 0, 1, 0x41, 7, 7, 7};
  ASSERT_EQ(encode(1, idr, false), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encode(2, p, true), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(callback_.images.size(), 2u);
  EXPECT_EQ(callback_.images[0], idr);
  EXPECT_EQ(callback_.images[1], p);
  EXPECT_EQ(callback_.keys, (std::vector<bool>{true, false}));
  EXPECT_EQ(callback_.widths, (std::vector<std::uint32_t>{640, 640}));
  EXPECT_EQ(callback_.h264_mode1, (std::vector<bool>{true, true}));
  const auto info = encoder_->GetEncoderInfo();
  EXPECT_TRUE(info.supports_native_handle);
  EXPECT_FALSE(info.scaling_settings.thresholds.has_value()) << "the stack must not rescale access units";
}

TEST_F(PassThroughTest, KeyFrameRequestsAndLostFramesRaiseTheSourceFlag) {
  requests_->keyframe = false;
  encode(1, {0, 0, 0, 1, 0x65}, false);
  EXPECT_FALSE(requests_->keyframe.load());
  encode(2, {0, 0, 0, 1, 0x41}, true, /*key_requested=*/true);  // a picture-loss indication
  EXPECT_TRUE(requests_->keyframe.exchange(false));
  encode(3, {0, 0, 0, 1, 0x41}, true);
  EXPECT_FALSE(requests_->keyframe.load());
  encode(5, {0, 0, 0, 1, 0x41}, true);  // frame 4 never reached the encoder
  EXPECT_TRUE(requests_->keyframe.exchange(false));
  encode(7, {0, 0, 0, 1, 0x65}, false);  // a key frame after a gap needs nothing
  EXPECT_FALSE(requests_->keyframe.load());
}

// A cadence that repeats the last frame hands the same access unit in again: it is never sent
// twice (a repeated delta frame corrupts the picture), and a key frame wanted on it is asked of
// the source.
TEST_F(PassThroughTest, TheSameAccessUnitAgainIsNotSentTwice) {
  requests_->keyframe = false;
  const std::vector<std::uint8_t> idr = {0, 0, 0, 1, 0x65, 9};
  const std::vector<std::uint8_t> p = {0, 0, 0, 1, 0x41, 7};
  ASSERT_EQ(encode(1, idr, false), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encode(2, p, true), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encode(2, p, true), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(encode(2, p, true), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_FALSE(requests_->keyframe.load()) << "a repeat is no lost frame";
  ASSERT_EQ(encode(2, p, true, /*key_requested=*/true), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(requests_->keyframe.exchange(false));
  ASSERT_EQ(encode(3, p, true), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_FALSE(requests_->keyframe.load());
  EXPECT_EQ(callback_.images, (std::vector<std::vector<std::uint8_t>>{idr, p, p}));
  EXPECT_EQ(callback_.keys, (std::vector<bool>{true, false, false}));
}

TEST_F(PassThroughTest, TargetRatesWaitAsOnePendingPairAlsoWhenSetBeforeTheFirstFrame) {
  webrtc::VideoBitrateAllocation allocation;
  allocation.SetBitrate(0, 0, 2'500'000);
  encoder_->SetRates({allocation, 30.0});  // before any frame: the source is not known yet
  encode(1, {0, 0, 0, 1, 0x65}, false);
  {
    std::lock_guard lock(requests_->mutex);
    ASSERT_TRUE(requests_->pending_rate.has_value());
    EXPECT_EQ(requests_->pending_rate->bitrate_bps, 2'500'000u);
    EXPECT_DOUBLE_EQ(requests_->pending_rate->framerate, 30.0);
    requests_->pending_rate.reset();
  }
  allocation.SetBitrate(0, 0, 1'000'000);
  encoder_->SetRates({allocation, 15.0});
  allocation.SetBitrate(0, 0, 800'000);
  encoder_->SetRates({allocation, 12.0});
  std::lock_guard lock(requests_->mutex);
  ASSERT_TRUE(requests_->pending_rate.has_value());
  EXPECT_EQ(requests_->pending_rate->bitrate_bps, 800'000u) << "the latest rate replaces an untaken one";
}

TEST(LiveKitEncodedSource, RequestsAreTakenOnce) {
  auto source = lk::create_encoded_video_source(1280, 720, {false, false});
  EXPECT_TRUE(source->take_keyframe_request()) << "the first frame out must be a key frame";
  EXPECT_FALSE(source->take_keyframe_request());
  EXPECT_FALSE(source->take_pending_rate().has_value());
  vorlune::media::EncodedFrame empty;
  source->push_encoded(empty);  // nothing to send: ignored
  vorlune::media::EncodedFrame unit;
  unit.data = {0, 0, 0, 1, 0x65};
  source->push_encoded(unit);  // not published yet: dropped quietly
}

}  // namespace
