/*
 * Packs a captured frame's rows: unpadded frames are viewed in place, padded ones copied row by
 * row into the caller's buffer across the worker pool.
 */
#include "vorlune/media/frame_readback.hpp"

#include <cstring>

namespace vorlune::media {

std::span<const std::uint8_t> read_back(const CapturedFrame& frame, std::vector<std::uint8_t>& unpadded,
                                        WorkerPool& pool) {
  const std::size_t row_bytes = std::size_t{frame.width} * 4;
  const std::size_t total = row_bytes * frame.height;
  if (frame.row_pitch == row_bytes) return {frame.data, total};

  // Grows only; a 10x4 frame after a 64x48 one fills just the first 160 bytes.
  if (unpadded.size() < total) unpadded.resize(total, 0);
  std::uint8_t* out = unpadded.data();
  const std::uint8_t* in = frame.data;
  const std::size_t pitch = frame.row_pitch;
  pool.parallel_for(frame.height, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) std::memcpy(out + r * row_bytes, in + r * pitch, row_bytes);
  });
  return {unpadded.data(), total};
}

}  // namespace vorlune::media
