/*
 * Keeps the 32x32 RGBA icon, 32*32*4 = 4,096 bytes, in a constant array behind a fixed-extent
 * span.
 */
#include "vorlune/config/default_icon.hpp"

namespace vorlune::config {
namespace {

constexpr std::uint8_t kPixels[4096] = {
#include "default_icon_rgba.inc"
};

}  // namespace

std::span<const std::uint8_t, 4096> default_icon_rgba() { return std::span<const std::uint8_t, 4096>(kPixels); }

}  // namespace vorlune::config
