/*
 * Drives handle_hardware_frame against a fake CUDA/NVENC driver whose call log also receives the
 * source's calls, so one list shows the order of source and encoder work. The fixture opens a 4 ×
 * 2 session at 30 fps and the initial bitrate, then wraps it with a RecordingSource, a stop flag
 * and counters into a handler. Each test feeds synthetic pictures through `handle`. It then checks
 * what was pushed and counted, what the driver saw and which warnings the log sink caught.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_driver.hpp"
#include "vorlune/log.hpp"
#include "vorlune/publisher/hardware_frame_handler.hpp"

namespace vorlune::publisher {
namespace {

using namespace std::chrono_literals;
using cuda::testing::FakeDriver;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;

// Records what the handler takes and pushes, into the fake driver's call log so that the order of
// source and encoder calls shows.
class RecordingSource final : public media::EncodedVideoSource {
 public:
  explicit RecordingSource(FakeDriver& driver) : driver_(driver) {}
  // std::exchange returns the queued rate and clears it, so a rate is taken once; the log entry
  // lets tests place this call among the driver's calls.
  std::optional<media::TargetRate> take_pending_rate() override {
    driver_.calls.push_back("source: take rate");
    return std::exchange(pending_rate, std::nullopt);
  }
  // Same one-shot take as the rate: a true request reads back as false on the next call.
  bool take_keyframe_request() override {
    driver_.calls.push_back("source: take key-frame request");
    return std::exchange(keyframe_request, false);
  }
  void push_encoded(media::EncodedFrame frame) override {
    driver_.calls.push_back("source: push");
    pushed.push_back(std::move(frame));
  }

  // Public so tests can queue a rate or key-frame request before calling `handle` and check
  // afterwards whether it was taken.
  std::optional<media::TargetRate> pending_rate;
  bool keyframe_request = false;
  std::vector<media::EncodedFrame> pushed;

 private:
  FakeDriver& driver_;
};

struct Picture {
  Bytes pixels;
  media::CapturedFrame frame;
};

// A frame of `width` × `height` whose rows are `row_pitch` bytes apart; padding bytes are 0xAB.
Picture picture(std::uint32_t width, std::uint32_t height, std::uint32_t row_pitch = 0) {
  // A zero pitch means packed rows of 4 bytes per pixel, e.g. width 4 gives 16.
  if (row_pitch == 0) row_pitch = width * 4;
  Picture p;
  // The whole buffer starts as 0xAB, and only each row's first width × 4 bytes are overwritten, so
  // the padding keeps 0xAB. Pixel bytes are row × 31 + i, so row 1 starts at 31 and rows differ.
  p.pixels.assign(std::size_t{row_pitch} * height, 0xAB);
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t i = 0; i < std::size_t{width} * 4; ++i) {
      p.pixels[row * row_pitch + i] = static_cast<std::uint8_t>(row * 31 + i);
    }
  }
  p.frame = {p.pixels.data(), width, height, row_pitch};
  return p;
}

// The bytes NVENC should receive: each row's first width × 4 bytes, padding left out.
Bytes packed_rows(const Picture& p) {
  Bytes out;
  for (std::size_t row = 0; row < p.frame.height; ++row) {
    const auto* begin = p.pixels.data() + row * p.frame.row_pitch;
    out.insert(out.end(), begin, begin + std::size_t{p.frame.width} * 4);
  }
  return out;
}

class HardwareFrameHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only warnings are kept, as (target, message) pairs, for tests that check what a dropped
    // frame logs.
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      if (level == log::Level::warn) warnings.emplace_back(std::string(target), std::string(message));
    });
    // The session's 4 × 2 size matches picture(4, 2), so those frames need no resize.
    auto session = nvenc::open_nvenc_session(driver, 4, 2, 30, nvenc::initial_bitrate_bps);
    ASSERT_TRUE(session.ok()) << session.error().full_text();
    // The encoder reads its clock through this lambda, so a test moves the encoder's time by
    // changing `now`.
    handler = std::make_unique<HardwareFrameHandler>(HardwareFrameHandler{
        nvenc::NvencEncoder(std::move(*session), [this] { return now; }),
        {},
        source,
        stop,
        counters});
    // Setup's own driver calls are cleared so position_of and the empty-log checks see only calls
    // made by `handle`.
    driver.calls.clear();
  }
  void TearDown() override {
    handler.reset();
    // The sink captures `this`, so it is removed before the fixture goes away.
    log::set_sink({});
  }

  Result<void> handle(const Picture& p) {
    // Reset per call so a test reads the value that this call alone set.
    stop_request = false;
    return handle_hardware_frame(*handler, p.frame, stop_request);
  }
  // Index of the first matching call, or -1 if absent; tests compare indexes to check order.
  std::ptrdiff_t position_of(const std::string& call) const {
    auto found = std::find(driver.calls.begin(), driver.calls.end(), call);
    return found == driver.calls.end() ? -1 : found - driver.calls.begin();
  }

  FakeDriver driver;
  TimePoint now = TimePoint{} + 100s;
  std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>(driver);
  media::StopFlag stop = media::make_stop_flag();
  std::shared_ptr<media::StreamCounters> counters = std::make_shared<media::StreamCounters>();
  std::unique_ptr<HardwareFrameHandler> handler;
  std::vector<std::pair<std::string, std::string>> warnings;
  bool stop_request = false;
};

TEST_F(HardwareFrameHandlerTest, PushesEachAccessUnitAndCountsFramesAndBytes) {
  const Picture p = picture(4, 2);
  ASSERT_TRUE(handle(p).ok());
  EXPECT_FALSE(stop_request);
  ASSERT_EQ(source->pushed.size(), 1u);
  const media::EncodedFrame first = source->pushed[0];
  EXPECT_EQ(first.timestamp_us, 0);
  EXPECT_EQ(first.width, 4u);
  EXPECT_EQ(first.height, 2u);
  EXPECT_FALSE(first.delta) << "a session's first picture is IDR";
  EXPECT_EQ(first.codec, media::VideoCodec::h264);
  // After a 4-byte start code, the low five bits of the NAL header give the H.264 unit type, and 7
  // is a sequence parameter set.
  EXPECT_EQ(first.data[4] & 0x1F, 7) << "the unit starts with its sequence parameter set";
  EXPECT_EQ(driver.encoded_inputs.at(0), packed_rows(p));

  ASSERT_TRUE(handle(p).ok());
  ASSERT_EQ(source->pushed.size(), 2u);
  EXPECT_TRUE(source->pushed[1].delta);
  EXPECT_EQ(counters->frames.load(), 2u);
  EXPECT_EQ(counters->bytes.load(), first.data.size() + source->pushed[1].data.size());
  EXPECT_TRUE(handler->unpadded.empty()) << "packed rows are used in place";
  EXPECT_TRUE(warnings.empty());
}

TEST_F(HardwareFrameHandlerTest, AStopFlagEndsTheCaptureBeforeAnyWork) {
  stop->store(true);
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  EXPECT_TRUE(stop_request);
  EXPECT_TRUE(driver.calls.empty()) << "nothing is taken from the source or encoded";
  EXPECT_TRUE(source->pushed.empty());
  EXPECT_EQ(counters->frames.load(), 0u);
  EXPECT_EQ(counters->bytes.load(), 0u);
}

TEST_F(HardwareFrameHandlerTest, AppliesThePendingRateBeforeTakingTheKeyFrameRequest) {
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  now += 1s;
  driver.calls.clear();
  source->pending_rate = media::TargetRate{12'000'000, 30.0};
  source->keyframe_request = true;
  ASSERT_TRUE(handle(picture(4, 2)).ok());

  // The expected order is rate taken, session rebuilt, key-frame request taken, then the picture
  // encoded. The request is read after the rebuild, and this picture comes out IDR.
  EXPECT_EQ(handler->encoder.bitrate_bps(), 12'000'000u) << "the session was rebuilt";
  const auto rate = position_of("source: take rate");
  const auto rebuilt = position_of("nvEncInitializeEncoder");
  const auto request = position_of("source: take key-frame request");
  const auto encoded = position_of("nvEncEncodePicture");
  ASSERT_GE(rate, 0);
  EXPECT_LT(rate, rebuilt);
  EXPECT_LT(rebuilt, request);
  EXPECT_LT(request, encoded);
  EXPECT_EQ(driver.pictures.back().pictureType, NV_ENC_PIC_TYPE_IDR);
  EXPECT_FALSE(source->pushed.back().delta);
  EXPECT_FALSE(source->pending_rate.has_value());
}

TEST_F(HardwareFrameHandlerTest, AKeyFrameRequestAloneGivesAnIdrPicture) {
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  source->keyframe_request = true;
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  EXPECT_EQ(driver.pictures.back().pictureType, NV_ENC_PIC_TYPE_IDR);
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  EXPECT_EQ(driver.pictures.back().pictureType, NV_ENC_PIC_TYPE_P) << "the request was taken";
}

TEST_F(HardwareFrameHandlerTest, AFailedRateRebuildIsIgnoredAndTheFrameStillGoesOut) {
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  // The session handle is kept to show that a failed rebuild leaves the same session in place.
  void* session = handler->encoder.session().encoder();
  now += 1s;
  driver.fail("nvEncInitializeEncoder", NV_ENC_ERR_GENERIC);
  source->pending_rate = media::TargetRate{30'000'000, 60.0};
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  EXPECT_EQ(source->pushed.size(), 2u);
  EXPECT_EQ(handler->encoder.session().encoder(), session);
  // A failed rebuild also leaves the bitrate at its initial value, though the rate was taken from
  // the source.
  EXPECT_EQ(handler->encoder.bitrate_bps(), nvenc::initial_bitrate_bps);
  EXPECT_TRUE(warnings.empty()) << "a failed rate rebuild is not logged";
  EXPECT_EQ(counters->frames.load(), 2u);
}

TEST_F(HardwareFrameHandlerTest, ANewFrameSizeRebuildsAndStartsWithAKeyFrame) {
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  ASSERT_TRUE(handle(picture(6, 4)).ok());
  ASSERT_EQ(source->pushed.size(), 3u);
  EXPECT_EQ(source->pushed[2].width, 6u);
  EXPECT_EQ(source->pushed[2].height, 4u);
  EXPECT_FALSE(source->pushed[2].delta);
  EXPECT_EQ(handler->encoder.width(), 6u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(HardwareFrameHandlerTest, AFailedResizeDropsFramesWithAWarningUntilTheSizeReturns) {
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  void* session = handler->encoder.session().encoder();
  driver.calls.clear();
  // With session opening made to fail, the 8 × 8 frames cannot get a session. The handler returns
  // before touching the source, so the queued rate and key-frame request stay pending.
  driver.fail("nvEncOpenEncodeSessionEx", NV_ENC_ERR_OUT_OF_MEMORY);
  source->pending_rate = media::TargetRate{12'000'000, 30.0};
  source->keyframe_request = true;
  // The warning is the fixed prefix followed by the error's full text, with its chain of causes.
  const std::string expected =
      "NVENC resize falhou, mantendo sessão anterior: "
      "reconstruir sessão NVENC com nova resolução falhou\n\nCaused by:\n"
      "    0: abrir sessão NVENC no contexto CUDA falhou\n"
      "    1: NV_ENC_ERR_OUT_OF_MEMORY (10)";
  for (int frame = 1; frame <= 2; ++frame) {
    ASSERT_TRUE(handle(picture(8, 8)).ok());
    EXPECT_FALSE(stop_request);
    ASSERT_EQ(warnings.size(), static_cast<std::size_t>(frame)) << "one warning per dropped frame";
    EXPECT_EQ(warnings.back().first, log::publisher_target);
    EXPECT_EQ(warnings.back().second, expected);
  }
  EXPECT_EQ(source->pushed.size(), 1u);
  EXPECT_EQ(counters->frames.load(), 1u);
  EXPECT_EQ(position_of("source: take rate"), -1) << "the requests wait for a later frame";
  EXPECT_TRUE(source->pending_rate.has_value());
  EXPECT_TRUE(source->keyframe_request);

  driver.clear_failures();
  // Back at 4 × 2, no resize is needed, so the old session encodes the frame and takes the waiting
  // requests.
  ASSERT_TRUE(handle(picture(4, 2)).ok()) << "back at the session's size";
  EXPECT_EQ(handler->encoder.session().encoder(), session) << "on the old session";
  ASSERT_EQ(source->pushed.size(), 2u);
  EXPECT_EQ(source->pushed[1].width, 4u);
  EXPECT_FALSE(source->pushed[1].delta) << "the waiting key-frame request was honoured";
  EXPECT_EQ(counters->frames.load(), 2u);
}

TEST_F(HardwareFrameHandlerTest, PaddedRowsAreGatheredIntoTheReusedBuffer) {
  // Pitch 28 for width 4 leaves 12 padding bytes per row. read_back gathers the two 16-byte rows
  // into `unpadded`, 32 bytes in all.
  const Picture wide = picture(4, 2, 4 * 4 + 12);
  ASSERT_TRUE(handle(wide).ok());
  EXPECT_EQ(driver.encoded_inputs.back(), packed_rows(wide)) << "the padding never reaches NVENC";
  EXPECT_EQ(handler->unpadded.size(), 4u * 2 * 4);

  // A smaller padded frame after a larger one: the buffer keeps its length.
  ASSERT_TRUE(handle(picture(6, 4, 6 * 4 + 8)).ok());
  // 6 × 4 needs 96 bytes, so the buffer grows to 96. The 2 × 2 frame next needs only 16, and the
  // length stays 96.
  EXPECT_EQ(handler->unpadded.size(), 6u * 4 * 4);
  const Picture small = picture(2, 2, 2 * 4 + 4);
  ASSERT_TRUE(handle(small).ok());
  EXPECT_EQ(handler->unpadded.size(), 6u * 4 * 4);
  EXPECT_EQ(driver.encoded_inputs.back(), packed_rows(small));
  EXPECT_EQ(source->pushed.size(), 3u);
}

TEST_F(HardwareFrameHandlerTest, AnEncodingFailureEndsTheCaptureWithTheError) {
  // The error from encode_frame is returned before any push or count, so nothing reaches the
  // source or the counters.
  driver.fail("nvEncEncodePicture", NV_ENC_ERR_ENCODER_BUSY);
  auto handled = handle(picture(4, 2));
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().message(), "codificar picture NVENC falhou");
  EXPECT_TRUE(source->pushed.empty());
  EXPECT_EQ(counters->frames.load(), 0u);
  EXPECT_EQ(counters->bytes.load(), 0u);
}

TEST_F(HardwareFrameHandlerTest, DiscardingTheHandlerEndsTheSession) {
  ASSERT_TRUE(handle(picture(4, 2)).ok());
  handler.reset();
  // Destroying the handler destroys its encoder, which sends an end-of-stream picture and releases
  // every driver object. A use count of 1 leaves only the fixture's own reference to the source.
  EXPECT_EQ(driver.pictures.back().encodePicFlags, static_cast<std::uint32_t>(NV_ENC_PIC_FLAG_EOS));
  EXPECT_TRUE(driver.nothing_alive());
  EXPECT_EQ(source.use_count(), 1) << "the handler's reference to the source went with it";
}

}  // namespace
}  // namespace vorlune::publisher
