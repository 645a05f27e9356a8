/*
 * Checks read_back on generated pictures: packed input must come back as the picture's own bytes,
 * padded input must come back free of padding, and a reused buffer must keep its larger size and
 * storage.
 */
#include "vorlune/media/frame_readback.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorlune::media {
namespace {

// A padded picture whose pixel bytes encode their position and whose padding is 0xEE.
std::vector<std::uint8_t> make_picture(std::uint32_t width, std::uint32_t height, std::uint32_t pitch) {
  // Filling the whole buffer with padding first means only the width * 4 pixel bytes of each row
  // are overwritten below.
  std::vector<std::uint8_t> bytes(std::size_t{pitch} * height, 0xEE);
  for (std::uint32_t r = 0; r < height; ++r)
    for (std::uint32_t x = 0; x < width * 4; ++x) bytes[std::size_t{r} * pitch + x] = static_cast<std::uint8_t>(r * 7 + x);
  return bytes;
}

void expect_packed(std::span<const std::uint8_t> out, std::uint32_t width, std::uint32_t height) {
  // ASSERT returns from this helper at the first mismatch, so a misplaced row yields one failure
  // instead of thousands.
  ASSERT_EQ(out.size(), std::size_t{width} * height * 4);
  for (std::uint32_t r = 0; r < height; ++r)
    for (std::uint32_t x = 0; x < width * 4; ++x)
      ASSERT_EQ(out[std::size_t{r} * width * 4 + x], static_cast<std::uint8_t>(r * 7 + x)) << "row " << r << " byte " << x;
}

TEST(FrameReadBack, PackedRowsAreUsedInPlaceAndLeaveTheBufferEmpty) {
  auto picture = make_picture(5, 3, 20);
  std::vector<std::uint8_t> unpadded;
  // Pitch 20 equals 5 * 4, so the packed branch is taken and the span points into the picture
  // itself.
  auto out = read_back(CapturedFrame{picture.data(), 5, 3, 20}, unpadded);
  EXPECT_EQ(out.data(), picture.data());
  EXPECT_EQ(out.size(), 60u);
  EXPECT_TRUE(unpadded.empty());
}

TEST(FrameReadBack, PaddedRowsAreGatheredWithoutTheirPadding) {
  WorkerPool pool(3);
  // The 1081-row case spans all 4 threads in chunks of 1081 / 16 = 67 rows; the 1-row case runs on
  // the calling thread alone.
  for (auto [w, h, pitch] : {std::tuple{5u, 3u, 32u}, std::tuple{1921u, 1081u, 7744u}, std::tuple{1u, 1u, 64u}}) {
    auto picture = make_picture(w, h, pitch);
    std::vector<std::uint8_t> unpadded;
    auto out = read_back(CapturedFrame{picture.data(), w, h, pitch}, unpadded, pool);
    EXPECT_EQ(out.data(), unpadded.data());
    EXPECT_EQ(unpadded.size(), std::size_t{w} * h * 4);
    expect_packed(out, w, h);
  }
}

// After a large frame a smaller one reuses the buffer: it keeps its length and only its front is
// the frame.
TEST(FrameReadBack, BufferGrowsButNeverShrinks) {
  std::vector<std::uint8_t> unpadded;
  auto big = make_picture(64, 48, 300);
  (void)read_back(CapturedFrame{big.data(), 64, 48, 300}, unpadded);
  const auto* storage = unpadded.data();
  ASSERT_EQ(unpadded.size(), 64u * 48 * 4);

  auto small = make_picture(10, 4, 48);
  auto out = read_back(CapturedFrame{small.data(), 10, 4, 48}, unpadded);
  EXPECT_EQ(unpadded.size(), 64u * 48 * 4);
  EXPECT_EQ(unpadded.data(), storage);
  expect_packed(out, 10, 4);
}

}  // namespace
}  // namespace vorlune::media
