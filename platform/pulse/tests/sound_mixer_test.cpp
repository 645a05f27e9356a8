/*
 * Checks SoundMixer's mixing of 16-bit stereo streams into one output through its public calls.
 * Streams are added before start, bytes are pushed per stream id, pump is called with a clock time
 * and a silence limit, and take_ready drains the mixed bytes. Helpers build little-endian
 * left/right frames from numbers and turn the drained bytes back into samples, so every
 * expectation is a plain sample list or frame count. Clock times only move forward from t0. All
 * frame counts assume 48,000 frames per second, so 480 frames are 10 ms and 2,400 frames are 50
 * ms.
 */
#include "vorlune/pulse/sound_mixer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorlune::pulse {
namespace {

using Clock = SoundMixer::Clock;
using namespace std::chrono_literals;

// Each pair is one frame, left sample then right, and each sample is written low byte first. The
// cast through uint16_t keeps the two's-complement bits, so -52 becomes 0xFFCC and is written as
// 0xCC, 0xFF.
std::vector<std::uint8_t> frames_of(std::initializer_list<std::pair<std::int16_t, std::int16_t>> v) {
  std::vector<std::uint8_t> out;
  for (const auto& [l, r] : v)
    for (const std::int16_t s : {l, r}) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
  return out;
}

// Writes count frames with the same value on both channels, so the result has 4 * count bytes; 480
// frames give 1,920 bytes.
std::vector<std::uint8_t> constant_frames(std::size_t count, std::int16_t value) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count * 2; ++i) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
  }
  return out;
}

// Drains everything ready and rebuilds each sample from a low and a high byte. The int16_t cast
// wraps values above 0x7FFF, so 0xCC, 0xFF come back as -52. A trailing odd byte is ignored.
std::vector<std::int16_t> take_samples(SoundMixer& mixer) {
  std::vector<std::uint8_t> bytes;
  mixer.take_ready(bytes);
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return samples;
}

// A fixed start time well above the clock's zero. forever, the largest time point, is passed as
// pump's second argument wherever a test wants no silence limit.
const Clock::time_point t0{std::chrono::seconds(1000)};
const Clock::time_point forever = Clock::time_point::max();

TEST(AudioMixer, OneStreamPassesThroughAtOnceIncludingSplitFrames) {
  SoundMixer mixer;
  mixer.add_stream(7);
  mixer.start(t0);
  const auto bytes = frames_of({{0x1234, -52}, {1, 2}, {-3, 4}});
  // Delivered in awkward pieces: 5 bytes, then the rest.
  mixer.push(7, bytes.data(), 5);
  mixer.pump(t0, forever);
  // The first five bytes hold one whole 4-byte frame and one stray byte. Only the whole frame is
  // ready, and the stray byte must be kept so it can join the next push.
  EXPECT_EQ(mixer.ready_frames(), 1u);
  mixer.push(7, bytes.data() + 5, bytes.size() - 5);
  mixer.pump(t0 + 1ms, forever);
  // The remaining seven bytes complete the second frame and carry the third, so all three frames
  // come out in order with no byte lost or shifted.
  EXPECT_EQ(take_samples(mixer), (std::vector<std::int16_t>{0x1234, -52, 1, 2, -3, 4}));
}

TEST(AudioMixer, SumsStreamsWithSaturation) {
  SoundMixer mixer;
  mixer.add_stream(1);
  mixer.add_stream(2);
  mixer.start(t0);
  const auto a = frames_of({{30000, -30000}, {100, -100}, {-32768, 32767}});
  const auto b = frames_of({{10000, -10000}, {23, 77}, {-1, 1}});
  // Stream 2 has no data yet, so at t0 nothing can be mixed; its frames arrive 1 ms later and are
  // still taken as on time.
  mixer.push(1, a.data(), a.size());
  mixer.pump(t0, forever);
  EXPECT_EQ(mixer.ready_frames(), 0u) << "waits for the other stream while within the jitter margin";
  mixer.push(2, b.data(), b.size());
  mixer.pump(t0 + 1ms, forever);
  // Each output sample is the clamped sum: 30000 + 10000 = 40000 becomes 32767, and -40000 becomes
  // -32768. 100 + 23 gives 123 and -100 + 77 gives -23, while -32768 - 1 and 32767 + 1 stay at the
  // limits.
  EXPECT_EQ(take_samples(mixer),
            (std::vector<std::int16_t>{32767, -32768, 123, -23, -32768, 32767}));
}

TEST(AudioMixer, QuietStreamsGiveSilenceAtTheRealTimeRate) {
  // Runs the same check twice, once with no stream and once with a stream that never sends.
  for (const bool with_stream : {false, true}) {
    SCOPED_TRACE(with_stream ? "one stream that sends nothing" : "no stream at all");
    SoundMixer mixer;
    if (with_stream) mixer.add_stream(3);
    mixer.start(t0);
    std::size_t frames = 0;
    std::vector<std::int16_t> all;
    // Wake up when asked to, for 5 s of clock.
    Clock::time_point now = t0;
    int wakeups = 0;
    while (now < t0 + 5s) {
      // Wakes at the time the mixer asks for, but at least 1 ms after the last wake-up, so the
      // loop always moves on even when that time has already passed.
      now = std::max(now + 1ms, mixer.next_silence_due());
      mixer.pump(now, forever);
      frames += mixer.ready_frames();
      const auto s = take_samples(mixer);
      all.insert(all.end(), s.begin(), s.end());
      ++wakeups;
    }
    // Five seconds at 48 kHz are 240,000 frames; the tolerance of 2,401 frames allows 50 ms still
    // held back at the end.
    EXPECT_NEAR(static_cast<double>(frames), 5 * 48000.0, 2400 + 1);
    for (const auto s : all) ASSERT_EQ(s, 0);
    // Fewer than 500 wake-ups in 5 s means the average gap between wake-ups is over 10 ms.
    EXPECT_LT(wakeups, 5 * 1000 / 10) << "silence comes in blocks, not a wake-up per frame";
  }
}

TEST(AudioMixer, StreamThatStallsIsFilledWithSilenceWhileTheOtherGoesOn) {
  SoundMixer mixer;
  mixer.add_stream(1);
  mixer.add_stream(2);
  mixer.start(t0);
  // Stream 1 delivers 10 ms every 10 ms; stream 2 never does. After a second, a second's worth
  // of stream 1 has come out, unchanged.
  std::size_t frames = 0;
  for (int i = 1; i <= 100; ++i) {
    // 480 frames of 1000 on both channels make 10 ms; a hundred of them total 48,000 frames, which
    // is the upper bound checked below.
    const auto block = constant_frames(480, 1000);
    mixer.push(1, block.data(), block.size());
    mixer.pump(t0 + i * 10ms, forever);
    const auto s = take_samples(mixer);
    frames += s.size() / 2;
    // Stream 2 contributes silence, which is zero, so every sample must still be exactly 1000.
    for (const auto v : s) ASSERT_EQ(v, 1000);
  }
  // Up to 2,400 frames, 50 ms, may still be held back after the last pump.
  EXPECT_GE(frames, 48000u - 2400u);
  EXPECT_LE(frames, 48000u);
}

TEST(AudioMixer, NoSilenceAfterTheGivenLimit) {
  SoundMixer mixer;
  mixer.start(t0);
  // The clock is 2 s past start but the limit is 500 ms, which bounds the first block to 24,000
  // frames at 48 kHz.
  mixer.pump(t0 + 2s, t0 + 500ms);
  // At most a catch-up block up to the limit, and nothing more however late it gets.
  const std::size_t first = mixer.ready_frames();
  EXPECT_LE(first, 24000u);
  take_samples(mixer);
  // A later pump with the same limit must produce nothing, however far the clock has moved.
  mixer.pump(t0 + 10s, t0 + 500ms);
  EXPECT_EQ(mixer.ready_frames(), 0u);
}

TEST(AudioMixer, LongGapIsNotReplayedAsABurst) {
  SoundMixer mixer;
  mixer.start(t0);
  // The reader was busy for 3 s: one catch-up block, then the real-time rate again.
  mixer.pump(t0 + 3s, forever);
  // 4,800 frames are 100 ms at 48 kHz: one block instead of three seconds of silence.
  EXPECT_EQ(mixer.ready_frames(), 4800u);
  take_samples(mixer);
  mixer.pump(t0 + 3s + 40ms, forever);
  EXPECT_EQ(mixer.ready_frames(), 0u);
  mixer.pump(t0 + 3s + 60ms, forever);
  // 2,880 frames are 60 ms at 48 kHz.
  EXPECT_NEAR(static_cast<double>(mixer.ready_frames()), 2880, 1);
}

TEST(AudioMixer, RemovedStreamNoLongerHoldsTheMixBackAndItsRestIsDropped) {
  SoundMixer mixer;
  mixer.add_stream(1);
  mixer.add_stream(2);
  mixer.start(t0);
  // Stream 1 has 100 frames and stream 2 has 300, so at first only the shorter 100 can be mixed.
  const auto a = constant_frames(100, 5);
  const auto b = constant_frames(300, 7);
  mixer.push(1, a.data(), a.size());
  mixer.push(2, b.data(), b.size());
  mixer.pump(t0, forever);
  EXPECT_EQ(mixer.ready_frames(), 100u);
  take_samples(mixer);
  mixer.remove_stream(2);
  mixer.push(2, b.data(), b.size());  // late data of a removed stream is ignored
  mixer.push(1, a.data(), a.size());
  mixer.pump(t0 + 1ms, forever);
  const auto s = take_samples(mixer);
  // The 200 samples are stream 1's second 100 frames alone, all 5. Neither stream 2's leftover 200
  // frames nor its late push are added; adding them would give 12.
  ASSERT_EQ(s.size(), 200u);
  for (const auto v : s) ASSERT_EQ(v, 5);
}

TEST(AudioMixer, BacklogOfAStreamFarAheadIsBounded) {
  SoundMixer mixer;
  mixer.add_stream(1);
  mixer.add_stream(2);
  mixer.start(t0);
  const auto second_of_9 = constant_frames(48000, 9);
  mixer.push(1, second_of_9.data(), second_of_9.size());
  mixer.pump(t0 + 60ms, forever);  // stream 2 is quiet: the clock takes 60 ms of stream 1
  // 2,880 frames are 60 ms at 48 kHz, all of value 9, because the quiet stream counts as silence.
  EXPECT_EQ(mixer.ready_frames(), 2880u);
  take_samples(mixer);
  // Stream 1 kept only its newest 200 ms; once stream 2 catches up, that much comes out together.
  const auto second_of_1 = constant_frames(48000, 1);
  mixer.push(2, second_of_1.data(), second_of_1.size());
  mixer.pump(t0 + 61ms, forever);
  const auto s = take_samples(mixer);
  // The output is exactly the backlog bound in frames, and each sample is 9 from stream 1 plus 1
  // from stream 2; everything older in stream 1 was discarded.
  ASSERT_EQ(s.size() / 2, SoundMixer::Tuning{}.max_backlog_frames);
  for (const auto v : s) ASSERT_EQ(v, 10);
}

}  // namespace
}  // namespace vorlune::pulse
