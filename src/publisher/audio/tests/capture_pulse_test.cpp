// The capture thread against a real (private) PulseAudio daemon and real tone-playing programs.
#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "pulse_test_server.hpp"
#include "recording_audio_source.hpp"
#include "vorlune/publisher/audio_capture.hpp"
#include "vorlune/pulse/pulse_backend.hpp"

namespace vorlune::publisher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pulse::testing::PulseTestServer;
using pulse::testing::TonePlayer;
using pulse::testing::tone_power;
using pulse::testing::SoundServerKind;
using testing::RecordingAudioSource;

// Each case runs against PulseAudio and against PipeWire's PulseAudio server.
class AudioCaptureOnServer : public ::testing::TestWithParam<SoundServerKind> {};

constexpr double tone_a = 600;
constexpr double tone_b = 1500;
// A 600 or 1500 Hz tone at the players' level measures about 0.015; sound that is absent, < 1e-6.
constexpr double present = 1e-3;
constexpr double absent = 1e-6;

#define REQUIRE_SERVER(server) \
  if (!(server).running()) VORLUNE_SKIP_OR_FAIL() << "the private " << kind_name((server).kind()) << " sound server did not come up: " << (server).error()

// One capture thread on the test's server, as the session starts it.
class RunningCapture {
 public:
  RunningCapture(const PulseTestServer& server, std::uint32_t pid)
      : source_(std::make_shared<RecordingAudioSource>()), stop_(media::make_stop_flag()) {
    auto backend = pulse::make_pulse_backend({.server = server.address()});
    done_ = std::async(std::launch::async, [backend = std::move(backend), source = source_,
                                            stop = stop_, pid]() mutable {
      return run_audio_capture(std::move(source), pid, std::move(stop), *backend);
    });
  }
  ~RunningCapture() {
    stop_->store(true);
    if (done_.valid()) done_.wait();
  }

  RecordingAudioSource& source() { return *source_; }
  void stop() { stop_->store(true); }
  bool ended_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  Result<void> result() { return done_.get(); }
  // Waits until `count` more chunks than now have come, at most `limit`.
  bool wait_chunks(std::size_t count, std::chrono::milliseconds limit) {
    const std::size_t target = source_->count() + count;
    const auto until = Clock::now() + limit;
    while (source_->count() < target) {
      if (Clock::now() >= until || ended_within(0ms)) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // The samples of the last `chunks` chunks.
  std::vector<std::int16_t> last(std::size_t chunks) {
    const std::size_t n = source_->count();
    return source_->samples_from(n > chunks ? n - chunks : 0);
  }

 private:
  std::shared_ptr<RecordingAudioSource> source_;
  media::StopFlag stop_;
  std::future<Result<void>> done_;
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void expect_well_formed(const RecordingAudioSource& source) {
  for (const auto& chunk : source.chunks()) {
    ASSERT_EQ(chunk.samples.size(), 960u);
    ASSERT_EQ(chunk.sample_rate, 48000u);
    ASSERT_EQ(chunk.channels, 2u);
    ASSERT_EQ(chunk.samples_per_channel, 480u);
  }
}

TEST_P(AudioCaptureOnServer, ProcessGetsOnlyItsOwnToneAndTheMonitorGetsBoth) {
  PulseTestServer server(GetParam());
  REQUIRE_SERVER(server);
  TonePlayer a(server, tone_a);
  TonePlayer b(server, tone_b);
  ASSERT_TRUE(pulse::testing::wait_for_sink_input(server, a.pid(), 5000));
  ASSERT_TRUE(pulse::testing::wait_for_sink_input(server, b.pid(), 5000));
  struct Case {
    const char* name;
    std::uint32_t pid;
    bool hears_a, hears_b;
  };
  const Case cases[] = {
      {"player A", static_cast<std::uint32_t>(a.pid()), true, false},
      {"player B", static_cast<std::uint32_t>(b.pid()), false, true},
      {"the monitor (pid 0)", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningCapture capture(server, c.pid);
    ASSERT_TRUE(capture.wait_chunks(150, 5s));
    const auto samples = capture.last(100);  // the last second
    EXPECT_EQ(tone_power(samples, tone_a) > present, c.hears_a) << tone_power(samples, tone_a);
    EXPECT_EQ(tone_power(samples, tone_b) > present, c.hears_b) << tone_power(samples, tone_b);
    // Not even a trace, from the very start.
    const auto all = capture.source().samples_from(0);
    if (!c.hears_a) {
      EXPECT_LT(tone_power(all, tone_a), absent);
    }
    if (!c.hears_b) {
      EXPECT_LT(tone_power(all, tone_b), absent);
    }
    expect_well_formed(capture.source());
    capture.stop();
    ASSERT_TRUE(capture.ended_within(2s));
    EXPECT_TRUE(capture.result().ok());
  }
}

TEST_P(AudioCaptureOnServer, StreamTheProcessOpensLaterIsPickedUp) {
  PulseTestServer server(GetParam());
  REQUIRE_SERVER(server);
  TonePlayer other(server, tone_b);
  TonePlayer late(server, tone_a, 0, /*in_child=*/true, /*start_delay=*/2.0);
  RunningCapture capture(server, static_cast<std::uint32_t>(late.pid()));
  ASSERT_TRUE(capture.wait_chunks(50, 3s));
  EXPECT_LT(tone_power(capture.source().samples_from(0), tone_a), absent) << "not playing yet";
  ASSERT_TRUE(capture.wait_chunks(300, 6s));
  EXPECT_GT(tone_power(capture.last(100), tone_a), present);
  EXPECT_LT(tone_power(capture.source().samples_from(0), tone_b), absent);
  expect_well_formed(capture.source());
}

TEST_P(AudioCaptureOnServer, StopFlagEndsTheThreadWithinAboutOneWakeUp) {
  PulseTestServer server(GetParam());
  REQUIRE_SERVER(server);
  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "while sound comes" : "while the program is quiet");
    std::optional<TonePlayer> player;
    if (playing) player.emplace(server, tone_a);
    // A process that plays nothing.
    const pid_t quiet =
        playing ? -1 : pulse::testing::spawn_process({"/bin/sleep", "30"}, {}, "/dev/null");
    const pid_t target = playing ? player->pid() : quiet;
    RunningCapture capture(server, static_cast<std::uint32_t>(target));
    ASSERT_TRUE(capture.wait_chunks(30, 5s));
    const auto asked = Clock::now();
    capture.stop();
    ASSERT_TRUE(capture.ended_within(2s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    EXPECT_TRUE(capture.result().ok());
    std::printf("stop seen after %lld ms\n", static_cast<long long>(took.count()));
    if (quiet > 0) pulse::testing::kill_and_reap(quiet);
    // A wake-up comes every 10-50 ms (far below the 3 s time-out); the rest of the bound is the
    // margin for a loaded machine, where the thread and the sound server are scheduled late
    // (up to about 220 ms measured on 2 busy cores).
    EXPECT_LT(took, 50ms + 450ms);
  }
}

TEST_P(AudioCaptureOnServer, PauseOfFiveSecondsDoesNotEndTheCapture) {
  for (const bool closes_stream : {true, false}) {
    // A player that goes idle closes its stream (the server then sends nothing); a stopped
    // process leaves its stream open.
    SCOPED_TRACE(closes_stream ? "the program closes its stream" : "the process is stopped");
    PulseTestServer server(GetParam());
    REQUIRE_SERVER(server);
    std::optional<TonePlayer> player;
    if (closes_stream)
      player.emplace(TonePlayer::with_pause(server, tone_a, /*pause_after=*/1.5, /*pause=*/5));
    else
      player.emplace(server, tone_a);
    ASSERT_TRUE(pulse::testing::wait_for_sink_input(server, player->pid(), 5000));
    RunningCapture capture(server, static_cast<std::uint32_t>(player->pid()));
    ASSERT_TRUE(capture.wait_chunks(50, 5s));
    if (!closes_stream) player->signal(SIGSTOP);
    const auto paused = closes_stream ? Clock::now() + 1s : Clock::now();  // roughly
    std::this_thread::sleep_for(closes_stream ? 5500ms : 5000ms);
    EXPECT_FALSE(capture.ended_within(0ms)) << "the pause ended the capture";
    const std::size_t first = capture.source().first_chunk_after(paused + 500ms);
    const std::size_t during = capture.source().count() - first;
    // Silence keeps coming at about the real-time rate (100 chunks a second).
    EXPECT_GT(during, 250u);
    EXPECT_LT(during, 600u);
    if (!closes_stream) player->signal(SIGCONT);
    ASSERT_TRUE(capture.wait_chunks(200, 5s));
    EXPECT_GT(tone_power(capture.last(50), tone_a), present) << "sound is back after the pause";
    EXPECT_FALSE(capture.ended_within(0ms));
    expect_well_formed(capture.source());
  }
}

TEST_P(AudioCaptureOnServer, TargetThatExitsNeverBringsOtherSoundIn) {
  PulseTestServer server(GetParam());
  REQUIRE_SERVER(server);
  TonePlayer other(server, tone_b);
  TonePlayer target(server, tone_a, /*seconds=*/1.0);
  ASSERT_TRUE(pulse::testing::wait_for_sink_input(server, target.pid(), 5000));
  RunningCapture capture(server, static_cast<std::uint32_t>(target.pid()));
  ASSERT_TRUE(target.wait_exit(10000));
  const auto gone = Clock::now();
  ASSERT_TRUE(capture.wait_chunks(200, 5s));
  EXPECT_FALSE(capture.ended_within(0ms)) << "a quiet capture goes on";
  const auto after = capture.source().samples_from(capture.source().first_chunk_after(gone));
  ASSERT_GT(after.size(), 100u * 960u);
  EXPECT_LT(tone_power(after, tone_b), absent);
  EXPECT_LT(tone_power(capture.source().samples_from(0), tone_b), absent);
  // Once the target's last sound has drained, there is only silence.
  const std::vector<std::int16_t> tail(after.end() - 100 * 960, after.end());
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](std::int16_t s) { return s == 0; }));
}

TEST_P(AudioCaptureOnServer, SoundServerDyingEndsTheThreadCleanly) {
  // What the thread reports when the server goes away under it. A program's recording ends with
  // the connection: the wait sees it (an orderly end) or, when a packet was ready in the same
  // pass, the next read does (its error). The monitor's recording fails with the server, and the
  // next read reports that.
  struct Case {
    const char* name;
    bool monitor;
    bool orderly_end_allowed;
    const char* error_message;
  };
  const Case cases[] = {
      {"one program", false, true, "a conexão com o servidor de som caiu"},
      {"monitor", true, false, "a gravação do monitor parou"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PulseTestServer server(GetParam());
    REQUIRE_SERVER(server);
    TonePlayer player(server, tone_a);
    RunningCapture capture(server, c.monitor ? 0 : static_cast<std::uint32_t>(player.pid()));
    ASSERT_TRUE(capture.wait_chunks(50, 5s));
    server.kill();
    const auto killed = Clock::now();
    ASSERT_TRUE(capture.ended_within(5s));
    const auto took = Clock::now() - killed;
    // The loss is seen at once, not through the wait's time-out.
    EXPECT_LT(took, audio_event_timeout);
    expect_well_formed(capture.source());
    auto result = capture.result();
    std::printf("ended %lld ms after the kill: %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                result.ok() ? "orderly" : result.error().full_text().c_str());
    if (result.ok()) {
      EXPECT_TRUE(c.orderly_end_allowed) << "the monitor's failure went unreported";
      continue;
    }
    EXPECT_EQ(result.error().message(), c.error_message) << result.error().full_text();
    ASSERT_FALSE(result.error().causes().empty());
    EXPECT_EQ(result.error().causes().back(), "Connection terminated") << result.error().full_text();
  }
}

// Runs of at least 2 ms (96 frames) where the left channel stays within 0.5 % of full scale,
// from the first sound on: what a listener hears as a dropout. A tone has none.
struct Dropouts {
  std::size_t frames = 0;
  std::size_t longest = 0;
};
Dropouts dropouts_after_first_sound(const std::vector<std::int16_t>& interleaved) {
  Dropouts d;
  std::size_t run = 0;
  bool heard = false;
  for (std::size_t i = 0; i < interleaved.size(); i += 2) {
    if (std::abs(interleaved[i]) < 164) {
      ++run;
      continue;
    }
    if (heard && run >= 96) {
      d.frames += run;
      d.longest = std::max(d.longest, run);
    }
    run = 0;
    heard = true;
  }
  return d;
}

// A busy machine holds the sound server up: its sound then comes late, all at once. Sound that
// is late is sent late: no silence is put in its place while the server does not answer, for the
// monitor and for one program alike. PulseAudio delivers the held-up sound whole; PipeWire's
// server pads a few ms of its own as it catches up, shorter than the capture's own silence ever
// is (blocks of 30 ms or more).
TEST_P(AudioCaptureOnServer, SoundOfAServerThatIsHeldUpComesLateWithNoSilenceInItsPlace) {
  for (const bool monitor : {false, true}) {
    SCOPED_TRACE(monitor ? "monitor" : "one program");
    PulseTestServer server(GetParam());
    REQUIRE_SERVER(server);
    // Written a second ahead, as players do, so that the server has the sound of the hold-up.
    auto player = TonePlayer::with_buffer(server, tone_a, 1000);
    ASSERT_TRUE(pulse::testing::wait_for_sink_input(server, player.pid(), 5000));
    RunningCapture capture(server, monitor ? 0 : static_cast<std::uint32_t>(player.pid()));
    ASSERT_TRUE(capture.wait_chunks(50, 5s));
    for (int i = 0; i < 3; ++i) {
      kill(server.pid(), SIGSTOP);
      std::this_thread::sleep_for(300ms);
      kill(server.pid(), SIGCONT);
      ASSERT_TRUE(capture.wait_chunks(30, 5s));
    }
    ASSERT_TRUE(capture.wait_chunks(50, 5s));
    const auto samples = capture.source().samples_from(0);
    const auto quiet = dropouts_after_first_sound(samples);
    if (GetParam() == SoundServerKind::pulseaudio)
      EXPECT_EQ(quiet.frames, 0u) << "of " << samples.size() / 2 << " frames";
    EXPECT_LT(quiet.longest, 1440u) << quiet.frames << " quiet frames of " << samples.size() / 2;
    EXPECT_GT(tone_power(capture.last(50), tone_a), present);
  }
}

TEST_P(AudioCaptureOnServer, SoundServerThatStopsAnsweringEndsTheThreadAfterTheTimeout) {
  PulseTestServer server(GetParam());
  REQUIRE_SERVER(server);
  TonePlayer player(server, tone_a);
  RunningCapture capture(server, static_cast<std::uint32_t>(player.pid()));
  ASSERT_TRUE(capture.wait_chunks(50, 5s));
  kill(server.pid(), SIGSTOP);
  const auto frozen = Clock::now();
  const double cpu_before = process_cpu_seconds();
  ASSERT_TRUE(capture.ended_within(10s)) << "silence went on without the server";
  const auto ended = Clock::now();
  const auto took = ended - frozen;
  // Waiting for a server that does not answer is sleeping, not spinning.
  EXPECT_LT(process_cpu_seconds() - cpu_before, 0.5);
  // No silence is made for a server that does not answer: the wait runs from the last chunk.
  const auto last = capture.source().last_arrival();
  ASSERT_TRUE(last);
  EXPECT_GE(ended - *last, audio_event_timeout) << "ended before the 3 s wait ran out";
  EXPECT_TRUE(capture.result().ok());
  std::printf("capture ended %lld ms after the server froze\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  kill(server.pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(AudioServers, AudioCaptureOnServer,
                         ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace vorlune::publisher
