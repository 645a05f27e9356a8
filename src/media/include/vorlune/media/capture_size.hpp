#pragma once
// The size of the pictures a stream sends, as the studio shows it: set from the resolved source
// when a capture starts and from the delivered frames while it runs.

#include <cstdint>
#include <mutex>

#include "vorlune/media/stop_flag.hpp"

namespace vorlune::media {

struct CaptureSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const CaptureSize&) const = default;
};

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
