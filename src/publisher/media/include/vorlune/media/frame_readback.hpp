#pragma once
// The frame bytes of a captured picture: `height` rows of width * 4 bytes with no gap.

#include <cstdint>
#include <span>
#include <vector>

#include "vorlune/media/captured_frame.hpp"
#include "vorlune/media/worker_pool.hpp"

namespace vorlune::media {

// Packed rows (row_pitch == width * 4) are returned in place, `unpadded` untouched. Otherwise the
// rows are gathered into `unpadded` in parallel on `pool`; `unpadded` grows to width * height * 4
// when shorter and never shrinks, and the result is its first width * height * 4 bytes.
std::span<const std::uint8_t> read_back(const CapturedFrame& frame, std::vector<std::uint8_t>& unpadded,
                                        WorkerPool& pool);
inline std::span<const std::uint8_t> read_back(const CapturedFrame& frame,
                                               std::vector<std::uint8_t>& unpadded) {
  return read_back(frame, unpadded, shared_worker_pool());
}

}  // namespace vorlune::media
