// The audio source: a bounded queue of 10 ms chunks, drained in real time by the source's own
// thread into libwebrtc's audio sinks, paced by AudioPacer (sound time kept to real time, nothing ahead
// of it, no standing backlog, silence only where capture has nothing).

#include <list>

#include "audio_pacer.hpp"
#include "internal.hpp"
#include "rtc_base/time_utils.h"

namespace vorlune::livekit {

// Holds the queue of validated 10 ms chunks plus a list of chunks waiting for room, and a thread
// that hands paced frames to every registered libwebrtc sink.
class PushAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  // frame_samples_ is one chunk's interleaved sample count: 48000 Hz stereo gives 480 × 2 = 960.
  // capacity_chunks_ is queue_ms in 10 ms chunks, at least one: 200 ms gives 20, 5 ms gives 1.
  PushAudioSource(AudioSourceOptions options, std::uint32_t rate, std::uint32_t channels, std::uint32_t queue_ms)
      : rate_(rate), channels_(channels), frame_samples_(rate / 100 * channels),
        capacity_chunks_(std::max<std::uint32_t>(1, queue_ms / 10)), queue_ms_(queue_ms) {
    options_.echo_cancellation = options.echo_cancellation;
    options_.noise_suppression = options.noise_suppression;
    options_.auto_gain_control = options.auto_gain_control;
    // The thread starts only in the body, once every member, the pacer included, is constructed.
    thread_ = std::thread([this] { run(); });
  }
  ~PushAudioSource() override { stop(); }

  // Runs once, through stopped_. Waiting chunks are refused only after the thread has joined and
  // outside the lock, so a callback that calls capture again cannot deadlock. Chunks already in
  // the queue are discarded without a callback, since they were already accepted.
  void stop() {
    std::list<Pending> refused;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      refused.swap(pending_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& p : refused) p.done(false);
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  const cricket::AudioOptions options() const override { return options_; }

  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(sinks_mutex_);
    sinks_.push_back(sink);
  }
  // Waits for a delivery under way, so a removed sink is never called again.
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(sinks_mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }

  // A chunk must match the source exactly: at 48000 Hz stereo that is 480 samples per channel and
  // 960 samples in all; anything else is refused at once.
  void capture(media::AudioChunk chunk, std::function<void(bool)> done) {
    if (chunk.sample_rate != rate_ || chunk.channels != channels_ || chunk.samples_per_channel != rate_ / 100 ||
        chunk.samples.size() != frame_samples_) {
      if (done) done(false);
      return;
    }
    {
      std::unique_lock lock(mutex_);
      if (stopped_) {
        lock.unlock();
        if (done) done(false);
        return;
      }
      // A chunk joins the queue directly only when no earlier chunk is waiting, so it can never
      // overtake one. done runs after the lock is released.
      if (queue_.size() < capacity_chunks_ && pending_.empty()) {
        queue_.push_back(std::move(chunk.samples));
        lock.unlock();
        if (done) done(true);
        return;
      }
      // Full: the chunk waits for room, at most one queue length, then is refused.
      pending_.push_back(Pending{std::move(chunk.samples), std::move(done),
                                 std::chrono::steady_clock::now() + std::chrono::milliseconds(queue_ms_)});
    }
  }

  std::uint32_t rate() const { return rate_; }
  std::uint32_t channels() const { return channels_; }

 private:
  struct Pending {
    std::vector<std::int16_t> samples;
    std::function<void(bool)> done;
    std::chrono::steady_clock::time_point deadline;
  };

  // Hands the sinks the frames the pacer lets out, once per 10 ms of real time.
  void run() {
    using namespace std::chrono;
    const auto period = milliseconds(10);
    const auto origin = steady_clock::now();
    std::int64_t tick = 0;  // ticks of real time since origin
    const std::vector<std::int16_t> silence(frame_samples_, 0);
    std::vector<std::vector<std::int16_t>> frames;
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      ++tick;
      // The wake-up times are fixed offsets from origin, so lateness in one round does not shift
      // later ticks; only stop cuts the wait short.
      wake_.wait_until(lock, origin + tick * period, [this] { return stopped_; });
      if (stopped_) break;
      // Ticks that passed while the thread was held up count now; the pacer spreads what they owe.
      tick = std::max<std::int64_t>(tick, (steady_clock::now() - origin) / period);

      // Drops come off the front, the oldest frames, before sending. The sent frames are moved out
      // under the lock and delivered after it is released.
      const AudioPacer::Step step = pacer_.step(tick, queue_.size());
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(step.drop));
      frames.clear();
      for (std::size_t i = 0; i < step.send; ++i) {
        frames.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }

      std::vector<std::function<void(bool)>> results;
      std::vector<bool> accepted;
      const auto t = steady_clock::now();
      // Waiting chunks move into the room that sending made, in arrival order. One whose deadline
      // has passed is refused. The loop stops at the first chunk that neither fits nor has
      // expired, so a later chunk is never settled before an earlier one. Admitted chunks are sent
      // on a later tick at the earliest.
      while (!pending_.empty()) {
        if (queue_.size() < capacity_chunks_) {
          queue_.push_back(std::move(pending_.front().samples));
          results.push_back(std::move(pending_.front().done));
          accepted.push_back(true);
        } else if (pending_.front().deadline <= t) {
          results.push_back(std::move(pending_.front().done));
          accepted.push_back(false);
        } else {
          break;
        }
        pending_.pop_front();
      }
      // Callbacks and sink calls run without mutex_, so capture and stop are not blocked while
      // they run.
      lock.unlock();
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i]) results[i](accepted[i]);
      }
      if (!frames.empty() || step.silence > 0) {
        std::lock_guard sinks_lock(sinks_mutex_);
        for (auto* sink : sinks_) {
          for (const auto& frame : frames) {
            // Each frame is 16-bit PCM with rate/100 samples per channel. One shared zero buffer
            // serves every silent frame.
            sink->OnData(frame.data(), 16, static_cast<int>(rate_), channels_, rate_ / 100);
          }
          for (std::size_t i = 0; i < step.silence; ++i) {
            sink->OnData(silence.data(), 16, static_cast<int>(rate_), channels_, rate_ / 100);
          }
        }
      }
      lock.lock();
    }
  }

  const std::uint32_t rate_, channels_;
  const std::size_t frame_samples_;
  const std::size_t capacity_chunks_;
  const std::uint32_t queue_ms_;
  cricket::AudioOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::int16_t>> queue_;
  std::list<Pending> pending_;
  AudioPacer pacer_;
  std::mutex sinks_mutex_;  // held while sinks are called; never taken under mutex_
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
  bool stopped_ = false;
  std::thread thread_;
};

namespace {

class AudioSourceImpl final : public AudioSource, public WithInternals<AudioSourceInternals> {
 public:
  explicit AudioSourceImpl(rtc::scoped_refptr<PushAudioSource> source) { internals_.source = std::move(source); }
  // Stopping here ends the thread and refuses waiting chunks as soon as the handle is released,
  // even if libwebrtc still holds a reference to the PushAudioSource.
  ~AudioSourceImpl() override { internals_.source->stop(); }
  void capture_frame(media::AudioChunk chunk, std::function<void(bool accepted)> done) override {
    internals_.source->capture(std::move(chunk), std::move(done));
  }
  std::uint32_t sample_rate() const override { return internals_.source->rate(); }
  std::uint32_t channels() const override { return internals_.source->channels(); }
};

}  // namespace

Result<std::shared_ptr<AudioSource>> create_audio_source(AudioSourceOptions options, std::uint32_t sample_rate,
                                                        std::uint32_t channels, std::uint32_t queue_ms) {
  // The rate must divide into whole 10 ms chunks: 44100 gives 441 samples and is accepted, 22050
  // gives 220.5 and is refused.
  if (sample_rate == 0 || sample_rate % 100 != 0 || sample_rate > 192000) {
    return Error("taxa de amostragem não suportada: " + std::to_string(sample_rate));
  }
  if (channels == 0 || channels > 8) return Error("número de canais não suportado: " + std::to_string(channels));
  return std::shared_ptr<AudioSource>(std::make_shared<AudioSourceImpl>(
      rtc::make_ref_counted<PushAudioSource>(options, sample_rate, channels, queue_ms)));
}

// Gives libwebrtc the PushAudioSource behind a source made by create_audio_source, or null when
// internals_of finds no AudioSourceInternals.
rtc::scoped_refptr<webrtc::AudioSourceInterface> audio_track_source(AudioSource& source) {
  auto* internals = internals_of<AudioSourceInternals>(source);
  return internals ? internals->source : nullptr;
}

}  // namespace vorlune::livekit
