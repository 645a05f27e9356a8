/*
 * Mixes several keyed streams of 16-bit stereo samples, delivered as little-endian bytes, into one
 * byte stream of the same layout. push turns each delivery into samples for its stream and keeps a
 * frame split across deliveries until the rest arrives. After start, pump decides how many frames
 * to produce, mix sums them, clamps them and appends them to a ready buffer, and take_ready drains
 * that buffer. While every stream has sound the streams set the pace. Otherwise an anchor pairing
 * a clock time with a mixed-frame count lets pump fill silence at the clock's rate, and
 * next_silence_due says when that will next happen.
 */
#include "vorlune/pulse/sound_mixer.hpp"

#include <algorithm>
#include <limits>

#include "vorlune/pulse/loopback.hpp"

namespace vorlune::pulse {
namespace {

// Rounds down to whole frames: with a rate of 48000, 10.01 ms gives 480 frames, not 480.48.
std::int64_t frames_in(SoundMixer::Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns * capture_sample_rate / 1'000'000'000;
}

// With a rate of 48000, one frame is 20833.3 ns and comes back as 20834 ns.
SoundMixer::Clock::duration duration_of(std::int64_t frames) {
  // Rounded up, so that at the returned time the frames are really due.
  const std::int64_t ns = (frames * 1'000'000'000 + capture_sample_rate - 1) / capture_sample_rate;
  return std::chrono::duration_cast<SoundMixer::Clock::duration>(std::chrono::nanoseconds(ns));
}

}  // namespace

SoundMixer::SoundMixer() : SoundMixer(Tuning{}) {}
SoundMixer::SoundMixer(Tuning tuning) : tuning_(tuning) {}

// Anchors the clock at now with the current mixed count, so time before start is never owed as
// silence.
void SoundMixer::start(Clock::time_point now) {
  started_ = true;
  anchor_time_ = now;
  anchor_frames_ = mixed_frames_;
}

// try_emplace leaves an existing stream and its buffered sound untouched when the key is already
// present.
void SoundMixer::add_stream(std::uint32_t key) { streams_.try_emplace(key); }

void SoundMixer::remove_stream(std::uint32_t key) { streams_.erase(key); }

void SoundMixer::append_sample(Stream& stream, std::int16_t sample) {
  stream.samples.push_back(sample);
}

// Bytes for an unknown key are dropped. Up to three bytes of an unfinished frame wait in partial:
// with 3 pending and 6 pushed, one byte completes a frame, the next 4 make another, and the last
// byte becomes the new partial.
void SoundMixer::push(std::uint32_t key, const std::uint8_t* bytes, std::size_t size) {
  const auto it = streams_.find(key);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  std::size_t i = 0;
  while (s.partial_size != 0 && i < size) {  // finish a frame split across deliveries
    s.partial[s.partial_size++] = bytes[i++];
    if (s.partial_size == 4) {
      append_sample(s, static_cast<std::int16_t>(s.partial[0] | (s.partial[1] << 8)));
      append_sample(s, static_cast<std::int16_t>(s.partial[2] | (s.partial[3] << 8)));
      s.partial_size = 0;
    }
  }
  const std::size_t whole = (size - i) / 4 * 4;
  s.samples.reserve(s.samples.size() + whole / 2);
  for (const std::size_t end = i + whole; i < end; i += 2)
    s.samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  while (i < size) s.partial[s.partial_size++] = bytes[i++];
}

void SoundMixer::push_silence(std::uint32_t key, std::size_t frames) {
  const auto it = streams_.find(key);
  if (it == streams_.end()) return;
  it->second.samples.insert(it->second.samples.end(), frames * 2, 0);
}

// Each stream gives at most frames frames, and one holding fewer leaves silence for the rest of
// its share. Sums are kept in 32 bits so overlapping streams do not wrap before clamping.
void SoundMixer::mix(std::size_t frames) {
  if (frames == 0) return;
  sum_.assign(frames * 2, 0);
  for (auto& [key, s] : streams_) {
    const std::size_t take = std::min(frames, s.frames()) * 2;
    const std::int16_t* src = s.samples.data() + s.head;
    for (std::size_t i = 0; i < take; ++i) sum_[i] += src[i];
    s.head += take;
    // Consumed samples are dropped when a stream runs dry, or once more than 65536 are consumed
    // and they make up over half the vector, so erasing stays rare while memory stays bounded.
    if (s.head == s.samples.size()) {
      s.samples.clear();
      s.head = 0;
    } else if (s.head > 65536 && s.head * 2 > s.samples.size()) {
      s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<std::ptrdiff_t>(s.head));
      s.head = 0;
    }
  }
  const std::size_t at = ready_.size();
  ready_.resize(at + frames * 4);
  std::uint8_t* out = ready_.data() + at;
  // Each sum is clamped to the 16-bit range and written low byte first, the same layout push
  // reads.
  for (const std::int32_t v : sum_) {
    const auto clamped = static_cast<std::uint16_t>(static_cast<std::int16_t>(
        std::clamp<std::int32_t>(v, std::numeric_limits<std::int16_t>::min(),
                                 std::numeric_limits<std::int16_t>::max())));
    *out++ = static_cast<std::uint8_t>(clamped & 0xFF);
    *out++ = static_cast<std::uint8_t>(clamped >> 8);
  }
  mixed_frames_ += static_cast<std::int64_t>(frames);
}

// Keeps only the newest max_backlog_frames of each stream by moving head forward: with a limit of
// 1000 and 1500 frames held, 500 frames (1000 samples) are skipped, and a later mix frees them.
void SoundMixer::trim_backlogs() {
  for (auto& [key, s] : streams_) {
    const std::size_t frames = s.frames();
    if (frames > tuning_.max_backlog_frames) s.head += (frames - tuning_.max_backlog_frames) * 2;
  }
}

void SoundMixer::pump(Clock::time_point now, Clock::time_point silence_until) {
  if (!started_) return;
  if (!streams_.empty()) {
    std::size_t common = std::numeric_limits<std::size_t>::max();
    for (const auto& [key, s] : streams_) common = std::min(common, s.frames());
    if (common > 0) {
      // Every stream has sound: the streams set the pace, and the clock follows them.
      mix(common);
      trim_backlogs();
      anchor_time_ = now;
      anchor_frames_ = mixed_frames_;
      return;
    }
  }
  // No stream, or some stream empty: the clock decides, but never past silence_until. lag is the
  // frames owed since the anchor, and nothing is mixed until at least quiet_frames are owed.
  // Example: 4800 owed, quiet 480 and catch-up limit 2400 give 2400 mixed, and the anchor moves to
  // until, so the other 2400 are never made up.
  const Clock::time_point until = std::min(now, silence_until);
  if (until <= anchor_time_) return;
  const std::int64_t lag = anchor_frames_ + frames_in(until - anchor_time_) - mixed_frames_;
  if (lag < static_cast<std::int64_t>(tuning_.quiet_frames)) return;
  const std::int64_t frames = std::min<std::int64_t>(lag, tuning_.max_catch_up_frames);
  mix(static_cast<std::size_t>(frames));
  trim_backlogs();
  if (frames < lag) {  // a gap too long to fill: carry on from here
    anchor_time_ = until;
    anchor_frames_ = mixed_frames_;
  }
}

// Gives the time at which lag reaches quiet_frames, when pump next produces output without stream
// data. duration_of rounds up so that the truncating frames_in then sees the full count. Before
// start it returns the latest possible time.
SoundMixer::Clock::time_point SoundMixer::next_silence_due() const {
  if (!started_) return Clock::time_point::max();
  const std::int64_t frames = mixed_frames_ + tuning_.quiet_frames - anchor_frames_;
  return anchor_time_ + duration_of(frames);
}

// Appends to out rather than replacing it, then empties the ready buffer.
void SoundMixer::take_ready(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), ready_.begin(), ready_.end());
  ready_.clear();
}

}  // namespace vorlune::pulse
