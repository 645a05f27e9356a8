#pragma once
// The default window icon: 32x32 pixels, RGBA (not premultiplied), rows from the top.

#include <cstdint>
#include <span>

namespace vorlune::config {

inline constexpr std::uint32_t kDefaultIconSize = 32;

// 4,096 bytes of constant data; equal to the decoded icons/32x32.png.
std::span<const std::uint8_t, 4096> default_icon_rgba();

}  // namespace vorlune::config
