#pragma once
#include <cstdint>
#include <span>

namespace vorlune::media {

// One captured picture as the capture layer hands it over: B,G,R,A bytes per pixel, `height` rows
// of `row_pitch` bytes (row_pitch >= width * 4). The memory stays valid only during the call.
struct CapturedFrame {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_pitch = 0;
};

}  // namespace vorlune::media
