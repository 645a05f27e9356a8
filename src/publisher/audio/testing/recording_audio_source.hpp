/*
 * Records each chunk and its arrival time under one mutex, and completes the chunk operation in
 * the way chosen at construction: at once with true or false, 2 ms later from a new thread, or
 * never, keeping the callback. Readers copy or scan the records under the same lock, so a test
 * thread can poll while the capture thread is still writing.
 */
#pragma once
// A media::AudioSource that keeps every chunk it is handed, for tests of the capture thread.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vorlune/media/sources.hpp"

namespace vorlune::publisher::testing {

class RecordingAudioSource final : public media::AudioSource {
 public:
  enum class Completion { accept, refuse, from_another_thread, never };

  explicit RecordingAudioSource(Completion completion = Completion::accept)
      : completion_(completion) {}
  ~RecordingAudioSource() override {
    for (auto& t : completers_) t.join();
  }

  void capture_frame(media::AudioChunk chunk, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::move(chunk));
      arrivals_.push_back(std::chrono::steady_clock::now());
    }
    switch (completion_) {
      case Completion::accept: done(true); break;
      case Completion::refuse: done(false); break;
      case Completion::from_another_thread:
        // The callback moves into a new thread that calls it 2 ms later, away from the capture
        // thread; the thread is kept for the destructor to join.
        completers_.emplace_back([done = std::move(done)] {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          done(true);
        });
        break;
      // The callback is held and never called, so ChunkRuntime::run only returns once the stop
      // flag is set.
      case Completion::never: kept_.push_back(std::move(done)); break;
    }
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  std::vector<media::AudioChunk> chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  // Interleaved samples of the chunks from `first` on.
  std::vector<std::int16_t> samples_from(std::size_t first) const {
    std::lock_guard lock(mutex_);
    std::vector<std::int16_t> out;
    for (std::size_t i = first; i < chunks_.size(); ++i)
      out.insert(out.end(), chunks_[i].samples.begin(), chunks_[i].samples.end());
    return out;
  }
  std::optional<std::chrono::steady_clock::time_point> last_arrival() const {
    std::lock_guard lock(mutex_);
    if (arrivals_.empty()) return std::nullopt;
    return arrivals_.back();
  }
  // Index of the first chunk that arrived at or after `t`.
  std::size_t first_chunk_after(std::chrono::steady_clock::time_point t) const {
    std::lock_guard lock(mutex_);
    std::size_t i = 0;
    while (i < arrivals_.size() && arrivals_[i] < t) ++i;
    return i;
  }

 private:
  const Completion completion_;
  mutable std::mutex mutex_;
  std::vector<media::AudioChunk> chunks_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::vector<std::thread> completers_;  // touched only on the capture thread and at the end
  std::vector<std::function<void(bool)>> kept_;
};

}  // namespace vorlune::publisher::testing
