#pragma once
// Mixes the sound of several recorded streams (48 kHz stereo s16le) into one, and keeps sound
// flowing at the real-time rate while every stream is quiet: a sound server sends nothing for a
// stream that plays nothing, and the reader must not take that pause for the end of the capture.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace vorlune::pulse {

class SoundMixer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Tuning {
    // How far the real-time clock may run ahead of what was mixed before silence fills in for the
    // streams that have sent nothing: covers the usual jitter of the server's deliveries.
    std::uint32_t quiet_frames = 2400;  // 50 ms
    // A stream holding more than this (its clock runs fast, or it is far ahead) loses its oldest.
    std::uint32_t max_backlog_frames = 9600;  // 200 ms
    // Silence made at once for a gap at most (a reader that was busy, a server that came back);
    // the rest of the gap is skipped rather than sent as a burst.
    std::uint32_t max_catch_up_frames = 4800;  // 100 ms
  };

  SoundMixer();
  explicit SoundMixer(Tuning tuning);

  // The real-time clock starts here; before it nothing is mixed.
  void start(Clock::time_point now);

  void add_stream(std::uint32_t key);
  // Whatever the stream still held is dropped with it.
  void remove_stream(std::uint32_t key);
  bool has_stream(std::uint32_t key) const { return streams_.contains(key); }
  std::size_t stream_count() const { return streams_.size(); }

  // Bytes of interleaved stereo s16le; a trailing part of a frame waits for the rest.
  void push(std::uint32_t key, const std::uint8_t* bytes, std::size_t size);
  void push_silence(std::uint32_t key, std::size_t frames);

  // Mixes what is due at `now`: as soon as every stream has sound, that much of it; otherwise,
  // once the clock is quiet_frames ahead, up to the clock, with silence where a stream has
  // nothing. The clock counts only up to `silence_until` (no silence is made for time after it).
  void pump(Clock::time_point now, Clock::time_point silence_until);

  // When pump would next make silence if no sound arrives before.
  Clock::time_point next_silence_due() const;

  std::size_t ready_frames() const { return ready_.size() / 4; }
  // Appends every mixed frame to `out` (s16le interleaved) and forgets them.
  void take_ready(std::vector<std::uint8_t>& out);

 private:
  struct Stream {
    std::vector<std::int16_t> samples;  // interleaved, from `head`
    std::size_t head = 0;
    std::uint8_t partial[4] = {};
    std::size_t partial_size = 0;
    std::size_t frames() const { return (samples.size() - head) / 2; }
  };

  void mix(std::size_t frames);
  void trim_backlogs();
  static void append_sample(Stream& stream, std::int16_t sample);

  Tuning tuning_;
  std::map<std::uint32_t, Stream> streams_;
  bool started_ = false;
  Clock::time_point anchor_time_{};
  std::int64_t anchor_frames_ = 0;
  std::int64_t mixed_frames_ = 0;
  std::vector<std::int32_t> sum_;
  std::vector<std::uint8_t> ready_;
};

}  // namespace vorlune::pulse
