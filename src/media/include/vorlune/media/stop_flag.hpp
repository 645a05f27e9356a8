#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

namespace vorlune::media {

// Shared atomic boolean, false when created; true asks its holders to stop.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Frames and bytes since the last statistics tick; the ticker swaps both to zero.
struct StreamCounters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
};

}  // namespace vorlune::media
