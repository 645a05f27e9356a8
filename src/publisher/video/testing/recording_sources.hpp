/*
 * RecordingRawSource gives out HeapI420Buffer planes from make_i420 unless out_of_buffers is set,
 * and push_i420 reduces each pushed buffer to a PushedFrame: its size, strides, timestamp and, if
 * asked, the mean of each plane. That summary is appended under a mutex. Readers either copy the
 * list with frames() or block in wait_until, which every push wakes. When means are kept,
 * push_i420 casts each buffer to HeapI420Buffer.
 */
#pragma once
// A raw-frame video source that keeps what it is given, for tests and the benchmark.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vorlune/media/sources.hpp"

namespace vorlune::publisher::testing {

class HeapI420Buffer final : public media::I420Buffer {
 public:
  // One zero-filled vector holds Y (w*h), then U and V (cw*ch each), with chroma sides rounded up;
  // 1921x3 gives cw 961 and ch 2, so 5763 + 2*1922 = 9607 bytes.
  HeapI420Buffer(std::uint32_t w, std::uint32_t h)
      : w_(w), h_(h), cw_((w + 1) / 2), ch_((h + 1) / 2),
        bytes_(std::size_t{w} * h + 2 * std::size_t{cw_} * ch_, 0) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  std::uint8_t* data_y() override { return bytes_.data(); }
  std::uint8_t* data_u() override { return bytes_.data() + std::size_t{w_} * h_; }
  std::uint8_t* data_v() override { return data_u() + std::size_t{cw_} * ch_; }
  // Each stride equals its plane's width, so rows are packed with no padding between them.
  int stride_y() const override { return static_cast<int>(w_); }
  int stride_u() const override { return static_cast<int>(cw_); }
  int stride_v() const override { return static_cast<int>(cw_); }
  std::uint32_t chroma_height() const { return ch_; }

 private:
  std::uint32_t w_, h_, cw_, ch_;
  std::vector<std::uint8_t> bytes_;
};

struct PushedFrame {
  std::uint32_t width = 0, height = 0;
  int stride_y = 0, stride_u = 0, stride_v = 0;
  // Starts at -1 so that a frame without a timestamp stands out; the handler tests expect 0.
  std::int64_t timestamp_us = -1;
  double mean_y = 0, mean_u = 0, mean_v = 0;
};

class RecordingRawSource final : public media::RawVideoSource {
 public:
  // Passing false skips the per-plane sums; push_i420 then needs no cast to HeapI420Buffer.
  explicit RecordingRawSource(bool keep_means = true) : keep_means_(keep_means) {}

  std::shared_ptr<media::I420Buffer> make_i420(std::uint32_t width, std::uint32_t height) override {
    if (out_of_buffers) return nullptr;
    return std::make_shared<HeapI420Buffer>(width, height);
  }

  // Set: no buffer to be had, as with every buffer of a source in flight.
  std::atomic<bool> out_of_buffers{false};

  void push_i420(std::shared_ptr<media::I420Buffer> frame, std::int64_t timestamp_us) override {
    // The plane sums below run before mutex_ is taken, so a reader in wait_until is not held up by
    // them.
    PushedFrame p{frame->width(), frame->height(), frame->stride_y(), frame->stride_u(), frame->stride_v(), timestamp_us};
    if (keep_means_) {
      auto* heap = static_cast<HeapI420Buffer*>(frame.get());
      p.mean_y = mean(heap->data_y(), std::size_t{heap->width()} * heap->height());
      // The chroma stride equals the chroma width here, so stride times chroma_height covers the
      // whole U or V plane.
      p.mean_u = mean(heap->data_u(), std::size_t(heap->stride_u()) * heap->chroma_height());
      p.mean_v = mean(heap->data_v(), std::size_t(heap->stride_v()) * heap->chroma_height());
    }
    std::lock_guard lock(mutex_);
    frames_.push_back(p);
    changed_.notify_all();
  }

  std::vector<PushedFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  // Waits until `done(frames)` holds or the time is up.
  template <typename Pred>
  bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock on frames_; the call returns false if it still fails when
    // the limit runs out.
    return changed_.wait_for(lock, limit, [&] { return done(frames_); });
  }

 private:
  static double mean(const std::uint8_t* p, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += p[i];
    // An empty plane gives 0 instead of a division by zero.
    return n ? static_cast<double>(sum) / static_cast<double>(n) : 0;
  }
  const bool keep_means_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PushedFrame> frames_;
};

}  // namespace vorlune::publisher::testing
