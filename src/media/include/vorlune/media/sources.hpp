#pragma once
// The media sources that capture pushes into, as capture sees them. The LiveKit client's sources
// implement these; tests use recording fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace vorlune::media {

// An I420 picture: strides width for Y and (width + 1) / 2 for U and V.
class I420Buffer {
 public:
  virtual ~I420Buffer() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::uint8_t* data_y() = 0;
  virtual std::uint8_t* data_u() = 0;
  virtual std::uint8_t* data_v() = 0;
  virtual int stride_y() const = 0;
  virtual int stride_u() const = 0;
  virtual int stride_v() const = 0;
};

// The raw-frame video source (software path): the media stack's own encoder does the rest.
class RawVideoSource {
 public:
  virtual ~RawVideoSource() = default;
  // A buffer of the given size that push_i420 can take without copying; null while the source
  // has as many frames in flight as it takes (the frame is then dropped).
  virtual std::shared_ptr<I420Buffer> make_i420(std::uint32_t width, std::uint32_t height) = 0;
  // timestamp_us 0 is replaced by the current time (microseconds since the Unix epoch).
  virtual void push_i420(std::shared_ptr<I420Buffer> frame, std::int64_t timestamp_us) = 0;
};

enum class VideoCodec : std::uint8_t { h264 = 0 };

// One H.264 access unit (Annex-B NAL units with start codes).
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::int64_t timestamp_us = 0;  // 0: the source uses the current time
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool delta = true;  // false: a key frame
  VideoCodec codec = VideoCodec::h264;
};

struct TargetRate {
  std::uint64_t bitrate_bps = 0;
  double framerate = 0;
};

// The pre-encoded video source (hardware path). The media stack fills its requests from its own
// threads; capture takes them once per frame.
class EncodedVideoSource {
 public:
  virtual ~EncodedVideoSource() = default;
  // Taking it leaves none pending.
  virtual std::optional<TargetRate> take_pending_rate() = 0;
  // Taking it leaves false.
  virtual bool take_keyframe_request() = 0;
  virtual void push_encoded(EncodedFrame frame) = 0;
};

// 10 ms of 48 kHz stereo: 960 interleaved samples.
struct AudioChunk {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  std::uint32_t samples_per_channel = 480;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Completes (calls `done`, from any thread) once the chunk is accepted (true) or refused (false).
  virtual void capture_frame(AudioChunk chunk, std::function<void(bool accepted)> done) = 0;
};

// The source behind a video track: raw frames (software path) or access units (hardware path).
using VideoSource = std::variant<std::shared_ptr<RawVideoSource>, std::shared_ptr<EncodedVideoSource>>;

}  // namespace vorlune::media
