#pragma once
// The "wasapi-capture" thread: captures the sound of one process and its descendants (or of
// everything, for pid 0) and hands it to the session's audio source in 10 ms chunks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorlune/error.hpp"
#include "vorlune/media/sources.hpp"
#include "vorlune/media/stop_flag.hpp"
#include "vorlune/pulse/loopback.hpp"

namespace vorlune::publisher {

struct AudioCaptureParams {
  media::StopFlag stop;  // shared with the video thread of the same source
  std::shared_ptr<media::AudioSource> audio_source;
  std::uint32_t pid = 0;  // the window's owner process; 0 for the monitor
};

// 480 frames of 4 bytes: 10 ms at 48 kHz.
inline constexpr std::size_t audio_chunk_bytes = 1920;
// Longest wait for a buffer event before the capture ends.
inline constexpr std::chrono::milliseconds audio_event_timeout{3000};
inline constexpr const char* audio_thread_name = "wasapi-capture";

// First-in first-out bytes: packets go in at the back, whole chunks come out of the front.
class ByteQueue {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The buffer that append would fill: callers may write to its end directly.
  std::vector<std::uint8_t>& back_buffer() { return bytes_; }
  std::size_t size() const { return bytes_.size() - head_; }
  // Moves the first `count` bytes (at most size()) into `out`.
  void take_front(std::size_t count, std::vector<std::uint8_t>& out);

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

// One value per whole chunk of `chunk_size` (>= 2) bytes, from its first two bytes, low byte
// first; a trailing part shorter than a chunk gives nothing.
std::vector<std::int16_t> bytes_to_samples(std::span<const std::uint8_t> bytes,
                                           std::size_t chunk_size);

// Captures until `stop`, a wait of audio_event_timeout without a buffer event, or an error.
Result<void> run_audio_capture(std::shared_ptr<media::AudioSource> audio_source, std::uint32_t pid,
                               media::StopFlag stop);
Result<void> run_audio_capture(std::shared_ptr<media::AudioSource> audio_source, std::uint32_t pid,
                               media::StopFlag stop, pulse::LoopbackBackend& backend);

// The thread's body: runs the capture and drops its error; nothing is reported.
void audio_capture_thread_entry(AudioCaptureParams params);
void audio_capture_thread_entry(AudioCaptureParams params,
                                std::shared_ptr<pulse::LoopbackBackend> backend);

// Starts a detached "wasapi-capture" thread with audio_capture_thread_entry. Fails only when the
// thread cannot be created.
Result<void> spawn_audio_capture_thread(AudioCaptureParams params);
Result<void> spawn_audio_capture_thread(AudioCaptureParams params,
                                        std::shared_ptr<pulse::LoopbackBackend> backend);

}  // namespace vorlune::publisher
