#pragma once
// The size of the pictures a stream sends, as the studio shows it: set from the resolved source
// when a capture starts and from the delivered frames while it runs, each as sent_size gives it.

#include <cstdint>
#include <mutex>

#include "vorlune/media/stop_flag.hpp"

namespace vorlune::media {

struct CaptureSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const CaptureSize&) const = default;
};

// The size a picture of `width` × `height` is sent at, and so the size shown. H.264 codes 4:2:0
// pictures of even sides only (its cropping counts in pairs of pixels): the encoder would cut an
// odd side's last row or column itself, and the viewer would get a size the studio never showed.
// A side of 1 stays as it is rather than become nothing.
constexpr CaptureSize sent_size(std::uint32_t width, std::uint32_t height) {
  const auto even = [](std::uint32_t side) { return side > 1 ? side & ~std::uint32_t{1} : side; };
  return {even(width), even(height)};
}

class CaptureSizeCell {
 public:
  void store(CaptureSize size) {
    std::lock_guard lock(mutex_);
    size_ = size;
  }

  // A capture's report: dropped once its stop flag is set, so that a capture that was replaced
  // cannot overwrite its successor's size. The flag is read under the cell's lock: a switch that
  // sets the old flag before it stores the new size always has the last word.
  bool store_unless_stopped(const StopFlag& stop, CaptureSize size) {
    std::lock_guard lock(mutex_);
    if (stop && stop->load()) return false;
    size_ = size;
    return true;
  }

  CaptureSize load() const {
    std::lock_guard lock(mutex_);
    return size_;
  }

 private:
  mutable std::mutex mutex_;
  CaptureSize size_;
};

}  // namespace vorlune::media
