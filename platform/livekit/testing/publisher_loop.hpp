#pragma once
// Feeds a synthetic picture and a tone into our sources in real time from two threads.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "vorlune/livekit/livekit.hpp"

namespace vorlune::livekit::testing {

enum class CounterMode { frame_index, clock_ms };

class PublisherLoop {
 public:
  struct Options {
    int width = 1280, height = 720, fps = 30;
    CounterMode counter = CounterMode::frame_index;
    double tone_hz = 440;
    // Rows at the bottom, in percent of the height, redrawn with fresh noise every frame: content
    // that fills packets at any rate, as a busy screen does.
    int noise_percent = 0;
  };
  // Raw path: frames drawn straight into the source's I420 buffers.
  PublisherLoop(std::shared_ptr<RawVideoSource> video, std::shared_ptr<AudioSource> audio, Options options);
  // Pre-encoded path: frames drawn, then encoded by `encode` (the stand-in for NVENC), then pushed.
  using Encode = std::function<bool(int index, std::uint32_t counter, bool keyframe, media::EncodedFrame& out)>;
  PublisherLoop(std::shared_ptr<EncodedVideoSource> video, Encode encode, std::shared_ptr<AudioSource> audio,
                Options options);
  ~PublisherLoop();

  std::uint64_t frames() const { return frames_.load(); }
  std::uint64_t keyframe_requests() const { return keyframe_requests_.load(); }
  std::uint64_t rates_seen() const { return rates_seen_.load(); }
  std::uint64_t last_rate_bps() const { return last_rate_bps_.load(); }
  std::uint64_t chunks_accepted() const { return chunks_accepted_.load(); }

 private:
  void run_video();
  void run_audio();
  std::uint32_t counter_for(int index) const;

  Options options_;
  std::shared_ptr<RawVideoSource> raw_;
  std::shared_ptr<EncodedVideoSource> encoded_;
  Encode encode_;
  std::shared_ptr<AudioSource> audio_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0}, keyframe_requests_{0}, rates_seen_{0}, last_rate_bps_{0}, chunks_accepted_{0};
  std::thread video_thread_, audio_thread_;
};

}  // namespace vorlune::livekit::testing
