/*
 * Two threads, started in the constructor, feed the sources until the destructor sets stop_ and
 * joins them. The video thread draws one frame per period, either into a raw I420 buffer or
 * through the encode callback. The audio thread hands over a tone chunk every 10 ms. Their
 * counters are atomics, so the accessors can read them from any thread while the loops run.
 */
#include "publisher_loop.hpp"

#include <chrono>
#include <future>

#include "synthetic.hpp"

namespace vorlune::livekit::testing {

PublisherLoop::PublisherLoop(std::shared_ptr<RawVideoSource> video, std::shared_ptr<AudioSource> audio, Options o)
    : options_(o), raw_(std::move(video)), audio_(std::move(audio)) {
  // The threads start last, after every member is set, and both capture this.
  video_thread_ = std::thread([this] { run_video(); });
  if (audio_) audio_thread_ = std::thread([this] { run_audio(); });
}

PublisherLoop::PublisherLoop(std::shared_ptr<EncodedVideoSource> video, Encode encode,
                             std::shared_ptr<AudioSource> audio, Options o)
    : options_(o), encoded_(std::move(video)), encode_(std::move(encode)), audio_(std::move(audio)) {
  video_thread_ = std::thread([this] { run_video(); });
  if (audio_) audio_thread_ = std::thread([this] { run_audio(); });
}

// Each loop checks stop_ once per turn, so a join can wait up to one frame period, or up to three
// seconds on the audio side.
PublisherLoop::~PublisherLoop() {
  stop_ = true;
  if (video_thread_.joinable()) video_thread_.join();
  if (audio_thread_.joinable()) audio_thread_.join();
}

std::uint32_t PublisherLoop::counter_for(int index) const {
  if (options_.counter == CounterMode::frame_index) return static_cast<std::uint32_t>(index);
  // Wall-clock milliseconds cut to 32 bits, so the value wraps around.
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void PublisherLoop::run_video() {
  // fps must be above zero; 30 gives 1,000,000 / 30 = 33,333 µs.
  const auto period = std::chrono::microseconds(1'000'000 / options_.fps);
  // next advances by fixed steps from the start, so the rate does not drift; after a late frame,
  // the following sleeps end at once until the loop catches up.
  auto next = std::chrono::steady_clock::now();
  std::uint32_t noise_state = 0x9e3779b9u;
  for (int index = 0; !stop_; ++index) {
    if (raw_) {
      auto picture = raw_->make_i420(options_.width, options_.height);
      draw_i420(*picture, index, counter_for(index));
      if (options_.noise_percent > 0) draw_noise(*picture, options_.noise_percent, noise_state);
      raw_->push_i420(picture, 0);
    } else {
      if (auto rate = encoded_->take_pending_rate()) {
        rates_seen_++;
        last_rate_bps_ = rate->bitrate_bps;
      }
      const bool key = encoded_->take_keyframe_request();
      if (key) keyframe_requests_++;
      media::EncodedFrame frame;
      // A frame the callback rejects is not pushed but still counts in frames_.
      if (encode_(index, counter_for(index), key, frame)) encoded_->push_encoded(std::move(frame));
    }
    frames_++;
    next += period;
    std::this_thread::sleep_until(next);
  }
}

void PublisherLoop::run_audio() {
  std::uint64_t phase = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    std::promise<bool> accepted;
    auto f = accepted.get_future();
    audio_->capture_frame(tone_chunk(options_.tone_hz, phase), [&accepted](bool ok) { accepted.set_value(ok); });
    // A chunk counts only if its callback reports acceptance within three seconds.
    if (f.wait_for(std::chrono::seconds(3)) == std::future_status::ready && f.get()) chunks_accepted_++;
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace vorlune::livekit::testing
