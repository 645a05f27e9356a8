/*
 * Compares the built-in icon bytes with the image files on disk. PNGs are decoded through libpng's
 * simplified API, and the ICO and ICNS headers are read by hand. VORLUNE_ICONS_DIR is expected to
 * name the icon directory.
 */
#include <png.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "vorlune/config/default_icon.hpp"

namespace vorlune::config {
namespace {

// Width and height stay 0 and rgba stays empty when decoding fails, so the size assertions catch a
// missing or unreadable file.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG file to 8-bit RGBA with libpng.
Decoded decode_png(const std::string& path) {
  Decoded out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
  image.format = PNG_FORMAT_RGBA;
  // For 8-bit RGBA, PNG_IMAGE_SIZE is width*height*4, which is 4,096 bytes for a 32x32 image.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, matching the layout of default_icon_rgba; on
  // failure the partly filled buffer is dropped.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

Decoded decode_png_bytes(const std::uint8_t* data, std::size_t size) {
  Decoded out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return {};
  out.width = image.width;
  out.height = image.height;
  return out;
}

// Reads a little-endian 32-bit value. The top byte is widened first, because shifting a promoted
// int left by 24 could overflow for bytes of 128 or more.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Pixel (x, y) starts at byte 4*(y*32+x); for example, pixel (20, 11) starts at 4*(11*32+20) =
// 1488.
std::span<const std::uint8_t, 4> pixel(std::size_t x, std::size_t y) {
  return default_icon_rgba().subspan(4 * (y * 32 + x)).first<4>();
}

TEST(ConfigIcon, DefaultIconEqualsTheDecoded32PixelImage) {
  const Decoded png = decode_png(VORLUNE_ICONS_DIR "/32x32.png");
  ASSERT_EQ(png.width, 32u);
  ASSERT_EQ(png.height, 32u);
  ASSERT_EQ(png.rgba.size(), 4096u);
  EXPECT_TRUE(std::equal(png.rgba.begin(), png.rgba.end(), default_icon_rgba().begin()));
}

TEST(ConfigIcon, RoundedNearBlackSquareWithMonitorAndRedDot) {
  int opaque = 0, clear = 0, partial = 0;
  // Alpha is the fourth byte of each pixel, so indices 3, 7, … visit all 1,024 alphas, and 960 +
  // 24 + 40 = 1024.
  for (std::size_t i = 3; i < 4096; i += 4) {
    const std::uint8_t a = default_icon_rgba()[i];
    (a == 255 ? opaque : a == 0 ? clear : partial)++;
  }
  EXPECT_EQ(opaque, 960);
  EXPECT_EQ(clear, 24);
  EXPECT_EQ(partial, 40);
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;

  const auto is = [](std::span<const std::uint8_t, 4> p, int r, int g, int b) {
    return p[0] == r && p[1] == g && p[2] == b && p[3] == 255;
  };
  EXPECT_TRUE(is(pixel(16, 2), 10, 10, 11)) << "background";
  EXPECT_TRUE(is(pixel(12, 14), 10, 10, 11)) << "inside the screen";
  EXPECT_TRUE(is(pixel(6, 14), 236, 238, 240)) << "screen outline";
  EXPECT_TRUE(is(pixel(16, 23), 236, 238, 240)) << "stand";
  EXPECT_TRUE(is(pixel(20, 11), 233, 63, 51)) << "red dot, upper right of the screen";
}

TEST(ConfigIcon, IconSetFilesHaveTheirSizes) {
  for (auto [file, size] : {std::pair{"128x128.png", 128u}, {"128x128@2x.png", 256u}}) {
    const Decoded png = decode_png(std::string(VORLUNE_ICONS_DIR "/") + file);
    EXPECT_EQ(png.width, size) << file;
    EXPECT_EQ(png.height, size) << file;
  }
  std::ifstream ico(VORLUNE_ICONS_DIR "/icon.ico", std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(ico)), {});
  // The ICO header is 6 bytes (reserved, type, count) and each directory entry is 16 bytes, so six
  // entries need at least 102 bytes.
  ASSERT_GE(bytes.size(), 6u + 6 * 16);
  EXPECT_EQ(bytes[2], 1);  // an icon resource
  EXPECT_EQ(bytes[4], 6);  // six images: 32, 16, 24, 48, 64, 256 (0 means 256)
  const int sizes[] = {32, 16, 24, 48, 64, 0};
  for (int i = 0; i < 6; ++i) {
    const std::size_t entry = 6 + 16 * i;
    EXPECT_EQ(bytes[entry], sizes[i]) << i;
    // Within an entry, the image's byte size sits at offset 8 and its file offset at offset 12,
    // both little-endian.
    const std::uint32_t size = le32(bytes, entry + 8), offset = le32(bytes, entry + 12);
    // Keeps the decode below from reading past the end of the file.
    ASSERT_LE(std::size_t{offset} + size, bytes.size()) << i;
    const Decoded image = decode_png_bytes(bytes.data() + offset, size);
    EXPECT_EQ(image.width, sizes[i] ? sizes[i] : 256u) << i;
    if (i == 0) {
      ASSERT_EQ(image.rgba.size(), 4096u);
      EXPECT_TRUE(std::equal(image.rgba.begin(), image.rgba.end(), default_icon_rgba().begin()))
          << "the icon resource's 32-pixel image is the default window icon";
    }
  }

  std::ifstream icns(VORLUNE_ICONS_DIR "/icon.icns", std::ios::binary);
  const std::vector<std::uint8_t> mac((std::istreambuf_iterator<char>(icns)), {});
  ASSERT_GE(mac.size(), 8u);
  EXPECT_EQ(std::string(mac.begin(), mac.begin() + 4), "icns");
  // An ICNS file starts with the magic "icns" and a big-endian 32-bit total length, which must
  // equal the file size.
  EXPECT_EQ((std::uint32_t{mac[4]} << 24) | (mac[5] << 16) | (mac[6] << 8) | mac[7], mac.size());
}

}  // namespace
}  // namespace vorlune::config
