// The software frame handler: stop flag first, conversion to I420, counting.

#include "vorlune/publisher/software_frame_handler.hpp"

#include <gtest/gtest.h>

#include "recording_sources.hpp"

namespace vorlune::publisher {
namespace {

using testing::RecordingRawSource;

// Keeps the pixel bytes alive next to the frame that points into them; returning a vector by value
// keeps its buffer, so frame.data stays valid.
struct Picture {
  std::vector<std::uint8_t> bytes;
  media::CapturedFrame frame;
};

// A picture of one colour, given as B,G,R; bytes past width * 4 in each row are set to `padding`.
Picture solid(std::uint32_t w, std::uint32_t h, std::uint32_t pitch, std::uint8_t b, std::uint8_t g, std::uint8_t r,
              std::uint8_t padding = 0) {
  Picture p;
  p.bytes.assign(std::size_t{pitch} * h, padding);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Pixel x starts at byte x*4 of its row, in B,G,R,A order to match libyuv's ARGB, with alpha
      // set to 255.
      auto* px = &p.bytes[std::size_t{y} * pitch + x * 4];
      px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
    }
  }
  p.frame = media::CapturedFrame{p.bytes.data(), w, h, pitch};
  return p;
}

SoftwareFrameHandler make_handler(std::shared_ptr<RecordingRawSource> source) {
  // Every test gets its own stop flag and counters, so no flag or count carries over between
  // tests.
  return SoftwareFrameHandler{{}, std::move(source), media::make_stop_flag(), std::make_shared<media::StreamCounters>()};
}

TEST(SoftwareFrameHandler, ConvertsToBt601LimitedRange) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    double y, u, v;
  };
  // White and black land on limited range's ends, 235 and 16, with neutral chroma 128; red and
  // blue test the signs of the colour terms, and 2.5 allows for rounding.
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128},
      {"black", 0, 0, 0, 16, 128, 128},
      {"red", 0, 0, 255, 82, 90, 240},
      {"blue", 255, 0, 0, 41, 240, 110},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<RecordingRawSource>();
    auto handler = make_handler(source);
    // The pitch is exactly width*4, so the rows are packed.
    auto picture = solid(64, 32, 64 * 4, c.b, c.g, c.r);
    bool stop = false;
    ASSERT_TRUE(handle_software_frame(handler, picture.frame, stop).ok());
    EXPECT_FALSE(stop);
    ASSERT_EQ(source->frames().size(), 1u);
    const auto f = source->frames()[0];
    EXPECT_NEAR(f.mean_y, c.y, 2.5) << c.name;
    EXPECT_NEAR(f.mean_u, c.u, 2.5) << c.name;
    EXPECT_NEAR(f.mean_v, c.v, 2.5) << c.name;
    EXPECT_EQ(f.timestamp_us, 0);
  }
}

// Padding bytes never reach the picture; odd sizes get rounded-up chroma strides.
TEST(SoftwareFrameHandler, PaddedOddFramesKeepTheirSizeAndIgnoreThePadding) {
  auto source = std::make_shared<RecordingRawSource>();
  auto handler = make_handler(source);
  // 60 bytes of padding per row are set to 255; a luma mean of 16 shows none reached the Y plane,
  // and (1921+1)/2 gives chroma strides of 961.
  auto picture = solid(1921, 3, 1921 * 4 + 60, 0, 0, 0, /*padding=*/255);
  bool stop = false;
  ASSERT_TRUE(handle_software_frame(handler, picture.frame, stop).ok());
  const auto f = source->frames().at(0);
  EXPECT_EQ(f.width, 1921u);
  EXPECT_EQ(f.height, 3u);
  EXPECT_EQ(f.stride_y, 1921);
  EXPECT_EQ(f.stride_u, 961);
  EXPECT_EQ(f.stride_v, 961);
  EXPECT_NEAR(f.mean_y, 16, 0.5);  // all black: no white padding leaked in
  // The read-back buffer holds the rows repacked without padding: 1921*3*4 bytes.
  EXPECT_EQ(handler.unpadded.size(), 1921u * 3 * 4);
}

TEST(SoftwareFrameHandler, PackedFramesLeaveTheReadBackBufferEmpty) {
  auto source = std::make_shared<RecordingRawSource>();
  auto handler = make_handler(source);
  // A pitch of 64 is 16*4, so the rows are already packed and read_back leaves unpadded empty; the
  // software path counts frames, not bytes.
  auto picture = solid(16, 16, 64, 1, 2, 3);
  bool stop = false;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(handle_software_frame(handler, picture.frame, stop).ok());
  EXPECT_TRUE(handler.unpadded.empty());
  EXPECT_EQ(handler.counters->frames.load(), 3u);
  EXPECT_EQ(handler.counters->bytes.load(), 0u);
}

TEST(SoftwareFrameHandler, StopFlagEndsWithoutWork) {
  auto source = std::make_shared<RecordingRawSource>();
  auto handler = make_handler(source);
  // Set before the call, so the handler returns at its first check, before any buffer is made or
  // any conversion is run.
  handler.stop->store(true);
  auto picture = solid(8, 8, 40, 0, 0, 0);
  bool stop = false;
  ASSERT_TRUE(handle_software_frame(handler, picture.frame, stop).ok());
  EXPECT_TRUE(stop);
  EXPECT_TRUE(source->frames().empty());
  EXPECT_TRUE(handler.unpadded.empty());
  EXPECT_EQ(handler.counters->frames.load(), 0u);
}

TEST(SoftwareFrameHandler, AFrameWithNoBufferFreeIsDroppedAndTheNextGoesOut) {
  auto source = std::make_shared<RecordingRawSource>();
  auto handler = make_handler(source);
  auto picture = solid(8, 8, 32, 0, 0, 0);
  bool stop = false;
  // make_i420 now returns null: the frame is dropped, with success and no count, and the next call
  // with buffers free goes through.
  source->out_of_buffers = true;
  ASSERT_TRUE(handle_software_frame(handler, picture.frame, stop).ok());
  EXPECT_FALSE(stop);
  EXPECT_TRUE(source->frames().empty());
  EXPECT_EQ(handler.counters->frames.load(), 0u);
  source->out_of_buffers = false;
  ASSERT_TRUE(handle_software_frame(handler, picture.frame, stop).ok());
  EXPECT_EQ(source->frames().size(), 1u);
  EXPECT_EQ(handler.counters->frames.load(), 1u);
}

}  // namespace
}  // namespace vorlune::publisher
