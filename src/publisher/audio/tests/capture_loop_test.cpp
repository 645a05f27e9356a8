// The capture loop against a scripted loopback client: exact packet sizes, failures, wait outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <thread>

#include "recording_audio_source.hpp"
#include "vorlune/publisher/audio_capture.hpp"
#include "vorlune/pulse/fake_loopback.hpp"

namespace vorlune::publisher {
namespace {

using namespace std::chrono_literals;
using pulse::counting_frames;
using pulse::FakeLog;
using pulse::FakeLoopbackBackend;
using pulse::FakeScript;
using pulse::WaitOutcome;
using testing::RecordingAudioSource;

// What one scripted run leaves: the loop's result and the log the fake backend writes its calls
// into.
struct ScriptedRun {
  Result<void> result;
  std::shared_ptr<FakeLog> log;
};

// Runs the loop on the calling thread, so source and log can be inspected as soon as it returns;
// pid 1234 is the value the expected call lists name.
ScriptedRun run_scripted(FakeScript script, const std::shared_ptr<RecordingAudioSource>& source,
                 std::uint32_t pid = 1234, media::StopFlag stop = media::make_stop_flag()) {
  auto log = std::make_shared<FakeLog>();
  FakeLoopbackBackend backend(std::move(script), log);
  auto result = run_audio_capture(source, pid, std::move(stop), backend);
  return {std::move(result), log};
}

// `count` signalled waits, then a time-out.
std::deque<WaitOutcome> signalled(std::size_t count) {
  return std::deque<WaitOutcome>(count, WaitOutcome::signalled);
}

TEST(AudioCaptureLoop, PacketsOfAnySizeBecomeWhole10msChunksWithNothingLostOrRepeated) {
  struct Case {
    const char* name;
    std::vector<std::size_t> packet_frames;
    std::vector<std::size_t> chunks_at_each_wait;
  };
  // Counts are chunks handed on by each wait: five 441-frame packets total 441, 882, 1323, 1764
  // and 2205 frames, which is 0, 1, 2, 3 and 4 whole 480-frame chunks; leftover frames never come
  // out.
  const Case cases[] = {
      {"one 480-frame packet", {480}, {1}},
      {"441-frame packets", {441, 441, 441, 441, 441}, {0, 1, 2, 3, 4}},
      {"one 1000-frame packet", {1000}, {2}},
      {"small and large mixed", {1, 479, 960, 3}, {0, 1, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<RecordingAudioSource>();
    FakeScript script;
    std::int16_t next = 0;
    for (const auto frames : c.packet_frames) {
      // Each packet continues the count where the previous one stopped, so the joined output must
      // run 0, 0, 1, 1, 2, 2 and so on.
      script.packets.push_back(counting_frames(frames, next));
      next = static_cast<std::int16_t>(next + frames);
    }
    // One wait per packet: the last one times out, ending the loop after every packet has been
    // read once.
    script.waits = signalled(c.packet_frames.size() - 1);
    std::vector<std::size_t> chunks_at_wait;
    script.on_wait = [&](int) { chunks_at_wait.push_back(source->count()); };
    const ScriptedRun run = run_scripted(std::move(script), source);
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(chunks_at_wait, c.chunks_at_each_wait);

    // Both channels survive, interleaved, in capture order.
    const auto samples = source->samples_from(0);
    // 960 interleaved samples per chunk, 480 frames times two channels; frames that never filled a
    // chunk are absent.
    ASSERT_EQ(samples.size(), c.chunks_at_each_wait.back() * 960);
    for (std::size_t i = 0; i < samples.size(); ++i)
      ASSERT_EQ(samples[i], static_cast<std::int16_t>(i / 2)) << "sample " << i;
    for (const auto& chunk : source->chunks()) {
      EXPECT_EQ(chunk.samples.size(), 960u);
      EXPECT_EQ(chunk.sample_rate, 48000u);
      EXPECT_EQ(chunk.channels, 2u);
      EXPECT_EQ(chunk.samples_per_channel, 480u);
    }
  }
}

TEST(AudioCaptureLoop, BytesBecomeSamplesLowByteFirst) {
  // 0x34,0x12 give 0x1234; 0xCC,0xFF give 0xFFCC, -52 as int16; 0x01,0x80 give 0x8001, -32767; the
  // lone 0x7F is a tail.
  const std::vector<std::uint8_t> bytes = {0x34, 0x12, 0xCC, 0xFF, 0x01, 0x80, 0x7F};
  EXPECT_EQ(bytes_to_samples(bytes, 2), (std::vector<std::int16_t>{0x1234, -52, -32767}));
  // Wider chunks take their first two bytes; a short tail gives nothing.
  EXPECT_EQ(bytes_to_samples(bytes, 3), (std::vector<std::int16_t>{0x1234, 0x01FF}));
  EXPECT_EQ(bytes_to_samples(bytes, 4), (std::vector<std::int16_t>{0x1234}));
  EXPECT_TRUE(bytes_to_samples(std::span(bytes).first(1), 2).empty());

  // Through the loop: the front of a chunk becomes left 0x1234, right -52.
  auto source = std::make_shared<RecordingAudioSource>();
  FakeScript script;
  // Exactly one chunk of bytes, whose first frame is the first four test bytes.
  std::vector<std::uint8_t> packet(1920, 0);
  std::copy_n(bytes.begin(), 4, packet.begin());
  script.packets.push_back(packet);
  ASSERT_TRUE(run_scripted(std::move(script), source).result.ok());
  ASSERT_EQ(source->count(), 1u);
  EXPECT_EQ(source->chunks()[0].samples[0], 0x1234);
  EXPECT_EQ(source->chunks()[0].samples[1], -52);
}

TEST(AudioCaptureLoop, EmptyPacketReadsNothingAndGoesStraightToTheWait) {
  auto source = std::make_shared<RecordingAudioSource>();
  FakeScript script;
  script.packets.push_back({});
  script.packets.push_back(counting_frames(480));
  script.waits = signalled(1);
  const ScriptedRun run = run_scripted(std::move(script), source, 5);
  ASSERT_TRUE(run.result.ok());
  // The first pass logs no read because the empty packet counts as zero frames; the last wait is
  // the time-out, then stop.
  EXPECT_EQ(run.log->calls,
            (std::vector<std::string>{"activate 5", "initialize", "start", "next_packet", "wait",
                                      "next_packet", "read", "wait", "stop"}));
  EXPECT_EQ(source->count(), 1u);
}

TEST(AudioCaptureLoop, StopSeenAtTheNextPassEndsInOrder) {
  for (const auto outcome : {WaitOutcome::signalled, WaitOutcome::timed_out}) {
    SCOPED_TRACE(outcome == WaitOutcome::signalled ? "next buffer event" : "time-out");
    auto source = std::make_shared<RecordingAudioSource>();
    auto stop = media::make_stop_flag();
    FakeScript script;
    script.packets.push_back(counting_frames(480));
    script.packets.push_back(counting_frames(480));
    // Stop is set during the first wait; whatever that wait returns, the second packet must never
    // be read, so there is one wait and one chunk.
    script.waits = {outcome, WaitOutcome::signalled};
    script.on_wait = [&](int n) {
      if (n == 0) stop->store(true);  // set while the thread waits
    };
    const ScriptedRun run = run_scripted(std::move(script), source, 1234, stop);
    ASSERT_TRUE(run.result.ok());
    EXPECT_EQ(std::count(run.log->calls.begin(), run.log->calls.end(), "wait"), 1);
    EXPECT_EQ(run.log->calls.back(), "stop");
    EXPECT_EQ(source->count(), 1u);
  }
}

TEST(AudioCaptureLoop, WaitWithoutEventEndsInOrderWithoutError) {
  for (const auto outcome : {WaitOutcome::timed_out, WaitOutcome::failed}) {
    auto source = std::make_shared<RecordingAudioSource>();
    FakeScript script;
    script.waits = {WaitOutcome::signalled, outcome};
    script.stop_error = Error("Stop falhou");  // ignored
    const ScriptedRun run = run_scripted(std::move(script), source);
    EXPECT_TRUE(run.result.ok());
    EXPECT_EQ(run.log->calls.back(), "stop");
    EXPECT_EQ(run.log->wait_timeouts,
              (std::vector<std::chrono::milliseconds>{3000ms, 3000ms}));
    // The client is released when the loop returns, which the fake records.
    EXPECT_TRUE(run.log->client_destroyed);
  }
}

TEST(AudioCaptureLoop, PidIsPassedToActivationUnchanged) {
  // 0 selects the monitor, and 0xFFFFFFFF must reach activation without being narrowed or changed
  // in sign.
  for (const std::uint32_t pid : {0u, 1u, 4242u, 0xFFFFFFFFu}) {
    const ScriptedRun run = run_scripted({}, std::make_shared<RecordingAudioSource>(), pid);
    ASSERT_FALSE(run.log->calls.empty());
    EXPECT_EQ(run.log->calls.front(), "activate " + std::to_string(pid));
  }
}

TEST(AudioCaptureLoop, StartingFailuresEndTheThreadBeforeAnyCapture) {
  struct Case {
    const char* name;
    FakeScript script;
    Error expected;
    std::vector<std::string> calls;
  };
  FakeScript activate, initialize, start;
  // Activation and initialisation errors get the loop's own context with their text moved into the
  // causes; a start error passes through unchanged.
  activate.activate_error = Error("conexão com o servidor de som falhou", {"Connection refused"});
  initialize.initialize_error = Error("pa_stream_new falhou", {"Invalid argument"});
  start.start_error = Error("início da gravação falhou");
  const Case cases[] = {
      {"activation", activate,
       Error("criação do cliente de loopback de aplicação falhou (precisa Windows 10 20348+)",
             {"conexão com o servidor de som falhou", "Connection refused"}),
       {"activate 1234"}},
      {"initialisation", initialize,
       Error("inicialização do cliente de áudio falhou",
             {"pa_stream_new falhou", "Invalid argument"}),
       {"activate 1234", "initialize"}},
      {"start", start, Error("início da gravação falhou"),
       {"activate 1234", "initialize", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<RecordingAudioSource>();
    const ScriptedRun run = run_scripted(c.script, source);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.expected);
    EXPECT_EQ(run.log->calls, c.calls);
    EXPECT_EQ(source->count(), 0u);
    // Activation failed before any client existed, so only the later cases can check its release.
    if (c.calls.size() > 1) {
      EXPECT_TRUE(run.log->client_destroyed);
    }
  }
  // The full text as the rest of the system would show it.
  const ScriptedRun run = run_scripted(activate, std::make_shared<RecordingAudioSource>());
  EXPECT_EQ(run.result.error().full_text(),
            "criação do cliente de loopback de aplicação falhou (precisa Windows 10 20348+)\n\n"
            "Caused by:\n    0: conexão com o servidor de som falhou\n    1: Connection refused");
}

TEST(AudioCaptureLoop, ReadErrorsEndTheThreadWithThatErrorAndWithoutStop) {
  FakeScript next_packet, read;
  next_packet.next_packet_error = Error("a conexão com o servidor de som caiu");
  read.read_error = Error("a gravação do monitor parou", {"null.monitor"});
  // A 480-frame packet is queued, yet no chunk is handed on: each error returns before anything is
  // drained, and stop is never called on the client.
  for (auto* script : {&next_packet, &read}) {
    script->packets.push_back(counting_frames(480));
    auto source = std::make_shared<RecordingAudioSource>();
    const ScriptedRun run = run_scripted(*script, source);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), script->next_packet_error ? *script->next_packet_error
                                                            : *script->read_error);
    EXPECT_EQ(std::count(run.log->calls.begin(), run.log->calls.end(), "stop"), 0);
    EXPECT_TRUE(run.log->client_destroyed);
    EXPECT_EQ(source->count(), 0u);
  }
}

TEST(AudioCaptureLoop, RefusedOrLateCompletedChunksDoNotStopTheLoop) {
  for (const auto completion : {RecordingAudioSource::Completion::refuse,
                                RecordingAudioSource::Completion::from_another_thread}) {
    auto source = std::make_shared<RecordingAudioSource>(completion);
    FakeScript script;
    // Three 960-frame packets give two chunks each, six in all, with the count running on so the
    // order check covers every chunk.
    for (int i = 0; i < 3; ++i) script.packets.push_back(counting_frames(960, i * 960));
    script.waits = signalled(2);
    ASSERT_TRUE(run_scripted(std::move(script), source).result.ok());
    // A refused chunk is neither resent nor fatal, and completing from another thread does not
    // stall the loop.
    EXPECT_EQ(source->count(), 6u);
    const auto samples = source->samples_from(0);
    for (std::size_t i = 0; i < samples.size(); ++i)
      ASSERT_EQ(samples[i], static_cast<std::int16_t>(i / 2));
  }
}

// The loop sits in ChunkRuntime::run on the first chunk; the stop set after 200 ms frees it within
// one 100 ms wait slice.
TEST(AudioCaptureLoop, SourceThatNeverCompletesIsGivenUpOnStop) {
  auto source = std::make_shared<RecordingAudioSource>(RecordingAudioSource::Completion::never);
  auto stop = media::make_stop_flag();
  FakeScript script;
  script.packets.push_back(counting_frames(480));
  std::thread stopper([stop] {
    std::this_thread::sleep_for(200ms);
    stop->store(true);
  });
  const ScriptedRun run = run_scripted(std::move(script), source, 1234, stop);
  stopper.join();
  EXPECT_TRUE(run.result.ok());
  EXPECT_EQ(run.log->calls.back(), "stop");
}

// Each thread's name comes from /proc/self/task/<tid>/comm, which holds at most 15 characters;
// "wasapi-capture" has 14, so it appears whole.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST(AudioCaptureLoop, DetachedThreadIsNamedAndLetsGoOfEverythingWhenItEnds) {
  auto source = std::make_shared<RecordingAudioSource>();
  auto stop = media::make_stop_flag();
  auto log = std::make_shared<FakeLog>();
  std::atomic<bool> in_wait{false};
  FakeScript script;
  script.packets.push_back(counting_frames(480));
  // Blocks the thread inside its wait until stop is set, keeping it alive while the test looks for
  // its name.
  script.on_wait = [&](int) {
    in_wait = true;
    while (!stop->load()) std::this_thread::sleep_for(5ms);
  };
  script.waits = {WaitOutcome::signalled};
  auto backend = std::make_shared<FakeLoopbackBackend>(std::move(script), log);
  ASSERT_TRUE(spawn_audio_capture_thread({stop, source, 77}, backend).ok());
  // The detached thread now holds the only reference to the backend.
  backend.reset();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!in_wait && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(in_wait);
  const auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "wasapi-capture"), names.end());

  stop->store(true);
  // When the thread ends, the copies of stop and source held by its lambda are destroyed, leaving
  // the test's references as the only ones.
  while ((stop.use_count() > 1 || source.use_count() > 1) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stop.use_count(), 1);
  EXPECT_EQ(source.use_count(), 1);
  // The thread cannot be joined: its last entries are read through the log's own lock.
  std::string last_call;
  // The predicate runs under the log's lock, so last_call is copied out there while the thread may
  // still be writing.
  EXPECT_TRUE(log->wait_until([&](const FakeLog& l) {
    if (!l.calls.empty()) last_call = l.calls.back();
    return l.client_destroyed;
  }, 10s)) << "the client was not destroyed";
  EXPECT_EQ(last_call, "stop");
  EXPECT_EQ(source->count(), 1u);
}

}  // namespace
}  // namespace vorlune::publisher
