/*
 * Drives NvencEncoder against FakeDriver, which records every driver call by name and tracks live
 * buffers, locks and misuse, so each test can check the exact call sequence and that nothing
 * leaks. The fixture's make() opens a session through open_nvenc_session and hands it to the
 * encoder with a clock that reads the fixture's `now`. It then clears the call log, so tests see
 * only the encoder's own calls. Tests cover per-frame buffer handling and pitch probing,
 * picture-type choice, stream-header reuse, size and bitrate rebuilds with their timing bands, and
 * cleanup on every failure path. Time moves only when a test assigns `now`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_driver.hpp"
#include "vorlune/nvenc/encoder.hpp"
#include "x264_fixture.hpp"

namespace vorlune::nvenc {
namespace {

using namespace std::chrono_literals;
using cuda::testing::FakeDriver;
using cuda::testing::FakeOutput;
using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;
using TimePoint = std::chrono::steady_clock::time_point;

// Builds a packed 4-byte-per-pixel frame whose bytes count up from seed and wrap at 256, so
// positions are distinguishable; 4x2 gives 32 bytes.
Bytes frame_of(std::uint32_t width, std::uint32_t height, std::uint8_t seed = 1) {
  Bytes bytes(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

// Expected calls for a session's first frame. The first lock/unlock pair only probes the pitch and
// the second writes the pixels. Both buffers are created fresh and destroyed after the bitstream
// is read, bitstream first.
const Calls first_frame = {"nvEncCreateInputBuffer",     "nvEncLockInputBuffer",
                           "nvEncUnlockInputBuffer",     "nvEncLockInputBuffer",
                           "nvEncUnlockInputBuffer",     "nvEncCreateBitstreamBuffer",
                           "nvEncEncodePicture",         "nvEncLockBitstream",
                           "nvEncUnlockBitstream",       "nvEncDestroyBitstreamBuffer",
                           "nvEncDestroyInputBuffer"};

class NvencEncoderTest : public ::testing::Test {
 protected:
  // The default 4x2 keeps frames at 32 bytes with a packed pitch of 16; the frame rate is always
  // 30.
  NvencEncoder make(std::uint32_t width = 4, std::uint32_t height = 2,
                    std::uint64_t bitrate = initial_bitrate_bps) {
    auto session = open_nvenc_session(driver, width, height, 30, bitrate);
    EXPECT_TRUE(session.ok()) << session.error().full_text();
    // The clock lambda captures this, so the encoder reads the fixture's now on every call and
    // must not outlive the fixture.
    NvencEncoder encoder(std::move(*session), [this] { return now; });
    // Clearing after opening leaves only the encoder's own calls in the log, which first_frame and
    // lock_count rely on.
    driver.calls.clear();
    return encoder;
  }
  // Returns the calls recorded from index mark onward; mark must not exceed the log size.
  Calls calls_since(std::size_t mark) const {
    return Calls(driver.calls.begin() + static_cast<std::ptrdiff_t>(mark), driver.calls.end());
  }
  // Counts input-buffer locks: two on a session's first frame (probe plus write) and one on each
  // later frame.
  std::size_t lock_count() const {
    return std::count(driver.calls.begin(), driver.calls.end(), "nvEncLockInputBuffer");
  }

  FakeDriver driver;
  // A nonzero start keeps created_at away from the clock's epoch; tests advance it by assignment.
  TimePoint now = TimePoint{} + 1000s;
};

TEST_F(NvencEncoderTest, StartsFromTheSessionItWasGiven) {
  auto encoder = make(1920, 1080);
  EXPECT_EQ(encoder.width(), 1920u);
  EXPECT_EQ(encoder.height(), 1080u);
  EXPECT_EQ(encoder.fps(), 30u);
  // 6'000'000 is initial_bitrate_bps, the default bitrate argument of make().
  EXPECT_EQ(encoder.bitrate_bps(), 6'000'000u);
  EXPECT_EQ(encoder.frames_since_rebuild(), 0u);
  EXPECT_FALSE(encoder.input_pitch().has_value());
  EXPECT_FALSE(encoder.stream_header().has_value());
  EXPECT_EQ(encoder.created_at(), now);
  EXPECT_EQ(encoder.last_rebuild(), now);
}

TEST_F(NvencEncoderTest, EncodesAFrameWithFreshBuffersAndReleasesThem) {
  auto encoder = make();
  const Bytes frame = frame_of(4, 2);
  auto unit = encoder.encode_frame(frame, false);
  ASSERT_TRUE(unit.ok()) << unit.error().full_text();
  EXPECT_EQ(driver.calls, first_frame);

  ASSERT_EQ(driver.input_creations.size(), 1u);
  const auto& input = driver.input_creations[0];
  EXPECT_EQ(input.version, NV_ENC_CREATE_INPUT_BUFFER_VER);
  EXPECT_EQ(input.width, 4u);
  EXPECT_EQ(input.height, 2u);
  EXPECT_EQ(input.bufferFmt, NV_ENC_BUFFER_FORMAT_ARGB);

  ASSERT_EQ(driver.pictures.size(), 1u);
  const NV_ENC_PIC_PARAMS& picture = driver.pictures[0];
  EXPECT_EQ(picture.version, NV_ENC_PIC_PARAMS_VER);
  EXPECT_EQ(picture.inputWidth, 4u);
  EXPECT_EQ(picture.inputHeight, 2u);
  // With driver.pitch left unset the fake reports 16, exactly 4 pixels × 4 bytes, so no padding is
  // needed.
  EXPECT_EQ(picture.inputPitch, 16u);
  EXPECT_EQ(picture.encodePicFlags, 0u);
  EXPECT_EQ(picture.frameIdx, 0u);
  EXPECT_EQ(picture.inputTimeStamp, 0u);
  EXPECT_EQ(picture.inputDuration, 0u);
  EXPECT_NE(picture.inputBuffer, nullptr);
  EXPECT_NE(picture.outputBitstream, nullptr);
  EXPECT_EQ(picture.completionEvent, nullptr);
  EXPECT_EQ(picture.bufferFmt, NV_ENC_BUFFER_FORMAT_ARGB);
  EXPECT_EQ(picture.pictureStruct, NV_ENC_PIC_STRUCT_FRAME);
  // The session's first picture is IDR even though no keyframe was requested.
  EXPECT_EQ(picture.pictureType, NV_ENC_PIC_TYPE_IDR);
  NV_ENC_CODEC_PIC_PARAMS zero{};
  // The codec-specific part of the picture parameters is left all zero.
  EXPECT_EQ(std::memcmp(&picture.codecPicParams, &zero, sizeof zero), 0);

  EXPECT_EQ(driver.encoded_inputs.at(0), frame) << "a packed pitch takes the frame as one block";
  // Every buffer and lock taken for the frame has been given back by the time encode_frame
  // returns.
  EXPECT_TRUE(driver.input_buffers.empty());
  EXPECT_TRUE(driver.bitstream_buffers.empty());
  EXPECT_TRUE(driver.locked_inputs.empty());
  EXPECT_TRUE(driver.locked_bitstreams.empty());
  EXPECT_TRUE(driver.misuse.empty());
  EXPECT_EQ(encoder.frames_since_rebuild(), 1u);
}

TEST_F(NvencEncoderTest, ProbesThePitchOncePerSession) {
  auto encoder = make();
  ASSERT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
  // The pitch from the probe lock is stored for the session and reused, so later frames skip the
  // probe.
  EXPECT_EQ(encoder.input_pitch(), 16u);
  EXPECT_EQ(lock_count(), 2u);
  ASSERT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
  ASSERT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
  EXPECT_EQ(lock_count(), 4u) << "one lock per later frame";

  ASSERT_TRUE(encoder.update_resolution(8, 2).ok());
  // A size rebuild forgets the stored pitch, so the new session's first frame probes again.
  EXPECT_FALSE(encoder.input_pitch().has_value());
  // Cleared by hand because update_resolution's opening calls are now in the log.
  driver.calls.clear();
  ASSERT_TRUE(encoder.encode_frame(frame_of(8, 2), false).ok());
  EXPECT_EQ(lock_count(), 2u) << "a new session probes again";
}

TEST_F(NvencEncoderTest, RowsPastTheFrameWidthAreZeroFilled) {
  driver.pitch = 24;  // 8 bytes of padding per row of 4 pixels
  auto encoder = make(4, 3);
  // Seed 7 keeps the copied pixel bytes distinguishable from the zero padding.
  const Bytes frame = frame_of(4, 3, 7);
  ASSERT_TRUE(encoder.encode_frame(frame, false).ok());
  EXPECT_EQ(encoder.input_pitch(), 24u);
  EXPECT_EQ(driver.pictures.at(0).inputPitch, 24u);
  const Bytes& written = driver.encoded_inputs.at(0);
  // 3 rows × 24 bytes: the written buffer spans the full pitch, not the 48-byte frame.
  ASSERT_EQ(written.size(), 24u * 3);
  for (std::size_t row = 0; row < 3; ++row) {
    // Row r of the frame (16 bytes from r × 16) lands at offset r × 24 in the buffer, e.g. row 2
    // at 48, followed by 8 zero bytes.
    EXPECT_TRUE(std::equal(frame.begin() + row * 16, frame.begin() + row * 16 + 16,
                           written.begin() + row * 24))
        << "row " << row;
    EXPECT_TRUE(std::all_of(written.begin() + row * 24 + 16, written.begin() + row * 24 + 24,
                            [](std::uint8_t b) { return b == 0; }))
        << "padding of row " << row;
  }
}

TEST_F(NvencEncoderTest, APitchNarrowerThanARowIsRefusedRatherThanOverrun) {
  driver.pitch = 12;  // less than the 16 bytes of a row of 4 pixels
  auto encoder = make(4, 2);
  auto unit = encoder.encode_frame(frame_of(4, 2), false);
  ASSERT_FALSE(unit.ok());
  // The frame is refused once the probed pitch is known, with no picture encoded and the input
  // buffer released.
  EXPECT_EQ(unit.error().message(),
            "pitch do input buffer NVENC (12 bytes) menor que uma linha do frame (16 bytes)");
  EXPECT_TRUE(driver.pictures.empty());
  EXPECT_TRUE(driver.input_buffers.empty());
  EXPECT_TRUE(driver.locked_inputs.empty());
  EXPECT_TRUE(driver.misuse.empty());
}

TEST_F(NvencEncoderTest, PicksIdrForTheFirstPictureOfASessionAndOnRequest) {
  auto encoder = make();
  // Encodes a frame at the encoder's current size and returns the picture type the encoder asked
  // the driver for.
  auto type_of_next = [&](bool request) {
    auto unit = encoder.encode_frame(frame_of(encoder.width(), encoder.height()), request);
    EXPECT_TRUE(unit.ok());
    return driver.pictures.back().pictureType;
  };
  EXPECT_EQ(type_of_next(false), NV_ENC_PIC_TYPE_IDR) << "first picture, no request";
  EXPECT_EQ(type_of_next(false), NV_ENC_PIC_TYPE_P);
  EXPECT_EQ(type_of_next(true), NV_ENC_PIC_TYPE_IDR) << "requested";
  EXPECT_EQ(type_of_next(false), NV_ENC_PIC_TYPE_P);
  ASSERT_TRUE(encoder.update_resolution(8, 4).ok());
  // The size rebuild starts a new session, so its first picture is IDR again without a request.
  EXPECT_EQ(type_of_next(false), NV_ENC_PIC_TYPE_IDR) << "first picture after a size rebuild";
  // 20 s after creation the encoder is past 12 s. There, 20'000'000 against 6'000'000 (ratio 3.33)
  // lies outside the 0.6–1.4 band and the 3 s spacing has passed, so the rate rebuild happens.
  now += 20s;
  ASSERT_EQ(encoder.update_bitrate(20'000'000).value(), true);
  EXPECT_EQ(type_of_next(false), NV_ENC_PIC_TYPE_IDR) << "first picture after a rate rebuild";
  EXPECT_EQ(type_of_next(false), NV_ENC_PIC_TYPE_P);
}

TEST_F(NvencEncoderTest, DeltaFollowsTheReportedPictureType) {
  auto encoder = make();
  const Bytes slice = {0, 0, 0, 1, 0x41, 0x01};
  // The fake reports a P picture whatever was asked, showing that delta follows the driver's
  // report.
  driver.produce = [&](const NV_ENC_PIC_PARAMS&) { return FakeOutput{slice, NV_ENC_PIC_TYPE_P}; };
  auto requested_idr = encoder.encode_frame(frame_of(4, 2), true);
  ASSERT_TRUE(requested_idr.ok());
  // The request made the encoder ask for IDR, but the reported P marks the unit as delta.
  EXPECT_TRUE(requested_idr->delta);

  const Bytes idr = {0, 0, 0, 1, 0x65, 0x02};
  driver.produce = [&](const NV_ENC_PIC_PARAMS&) { return FakeOutput{idr, NV_ENC_PIC_TYPE_IDR}; };
  auto reported_idr = encoder.encode_frame(frame_of(4, 2), false);
  ASSERT_TRUE(reported_idr.ok());
  // This is the session's second frame, so the encoder asked for P; the reported IDR makes it a
  // key unit.
  EXPECT_EQ(driver.pictures.back().pictureType, NV_ENC_PIC_TYPE_P);
  EXPECT_FALSE(reported_idr->delta);
}

TEST_F(NvencEncoderTest, KeepsTheStreamHeaderOfTheSession) {
  auto encoder = make();
  const Bytes full = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  // The stored header is expected to be the first 12 bytes of full; the rest of full is its
  // picture data.
  const Bytes header(full.begin(), full.begin() + 12);
  const Bytes bare_idr = {0, 0, 0, 1, 0x65, 0x99};
  // A P picture that happens to look like an SPS-led unit must not touch the header.
  const Bytes p_slice = {0, 0, 0, 1, 0x41, 0x9A};
  FakeOutput next;
  // Captures next by reference, so each assignment below sets the driver's next output.
  driver.produce = [&](const NV_ENC_PIC_PARAMS&) { return next; };
  auto encode = [&] {
    auto unit = encoder.encode_frame(frame_of(encoder.width(), encoder.height()), false);
    EXPECT_TRUE(unit.ok());
    return unit.ok() ? unit->data : Bytes{};
  };

  // An IDR arriving before any header has been stored passes through unchanged.
  next = {bare_idr, NV_ENC_PIC_TYPE_IDR};
  EXPECT_EQ(encode(), bare_idr) << "nothing stored yet";
  next = {full, NV_ENC_PIC_TYPE_IDR};
  // A header-led IDR is returned as is, and its leading header is stored.
  EXPECT_EQ(encode(), full);
  EXPECT_EQ(encoder.stream_header(), header);
  next = {p_slice, NV_ENC_PIC_TYPE_P};
  EXPECT_EQ(encode(), p_slice) << "P units are never changed";
  next = {full, NV_ENC_PIC_TYPE_P};
  EXPECT_EQ(encode(), full) << "nor are SPS-led units reported as P";
  // A later bare IDR gets the stored header prepended.
  next = {bare_idr, NV_ENC_PIC_TYPE_IDR};
  Bytes joined = header;
  joined.insert(joined.end(), bare_idr.begin(), bare_idr.end());
  EXPECT_EQ(encode(), joined);

  ASSERT_TRUE(encoder.update_resolution(8, 2).ok());
  EXPECT_FALSE(encoder.stream_header().has_value()) << "a new session starts without a header";
  // With the header gone, a bare IDR passes unchanged again.
  EXPECT_EQ(encode(), bare_idr);
}

TEST_F(NvencEncoderTest, RealAccessUnitsGetTheHeaderOfTheirStream) {
  using namespace fixture;
  auto encoder = make();
  // Real x264 output is consumed in order by the produce callback: an IDR with its parameter sets,
  // a P slice, then a bare IDR.
  std::vector<FakeOutput> outputs = {{joined({&sps, &pps, &idr_slice_0}), NV_ENC_PIC_TYPE_IDR},
                                     {p_slice_1, NV_ENC_PIC_TYPE_P},
                                     {idr_slice_2, NV_ENC_PIC_TYPE_IDR}};
  std::size_t next = 0;
  driver.produce = [&](const NV_ENC_PIC_PARAMS&) { return outputs.at(next++); };
  std::vector<EncodedAccessUnit> units;
  // The third frame requests a keyframe, matching the third output's IDR report.
  for (bool request : {false, false, true}) {
    auto unit = encoder.encode_frame(frame_of(4, 2), request);
    ASSERT_TRUE(unit.ok());
    units.push_back(std::move(*unit));
  }
  EXPECT_EQ(units[0].data, outputs[0].bytes);
  EXPECT_FALSE(units[0].delta);
  EXPECT_EQ(units[1].data, p_slice_1);
  EXPECT_TRUE(units[1].delta);
  // The bare second IDR comes back with the first unit's sps and pps in front.
  EXPECT_EQ(units[2].data, joined({&sps, &pps, &idr_slice_2}));
  EXPECT_FALSE(units[2].delta);
}

TEST_F(NvencEncoderTest, RefusesAFrameOfTheWrongLengthBeforeAnyCall) {
  auto encoder = make(4, 2);
  // 31 and 33 bracket the 32 bytes of 4x2, the empty frame has length 0, and an 8x2 frame has 64
  // bytes.
  for (const Bytes& wrong : {Bytes(31), Bytes(33), Bytes{}, frame_of(8, 2)}) {
    auto unit = encoder.encode_frame(wrong, false);
    ASSERT_FALSE(unit.ok());
    EXPECT_EQ(unit.error().message(),
              "frame de " + std::to_string(wrong.size()) +
                  " bytes não corresponde à sessão NVENC de 4x2 (32 bytes)");
  }
  // The length check comes before any driver call and leaves the frame counter and the pitch
  // untouched.
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_EQ(encoder.frames_since_rebuild(), 0u);
  EXPECT_FALSE(encoder.input_pitch().has_value());
}

// Each failing step of a frame, its message and exactly which buffers it gives back.
TEST_F(NvencEncoderTest, EveryFailingStepReleasesTheFramesBuffers) {
  // call names the failing function and skip how many of its calls pass before it fails. calls is
  // the full expected log, and pitch_probed says whether the probe lock succeeded.
  struct Case {
    const char* call;
    int skip;
    const char* message;
    Calls calls;
    bool pitch_probed;
  };
  // Each log ends with destroys for exactly the buffers created so far, bitstream before input. A
  // failed lock is never followed by its unlock; skip 1 on the input lock fails the write lock
  // after a good probe.
  const Case cases[] = {
      {"nvEncCreateInputBuffer", 0, "criar input buffer NVENC falhou", {"nvEncCreateInputBuffer"},
       false},
      {"nvEncLockInputBuffer", 0, "lock (probe de pitch) falhou",
       {"nvEncCreateInputBuffer", "nvEncLockInputBuffer", "nvEncDestroyInputBuffer"}, false},
      {"nvEncLockInputBuffer", 1, "lock do input buffer falhou",
       {"nvEncCreateInputBuffer", "nvEncLockInputBuffer", "nvEncUnlockInputBuffer",
        "nvEncLockInputBuffer", "nvEncDestroyInputBuffer"},
       true},
      {"nvEncCreateBitstreamBuffer", 0, "criar bitstream de saída NVENC falhou",
       {"nvEncCreateInputBuffer", "nvEncLockInputBuffer", "nvEncUnlockInputBuffer",
        "nvEncLockInputBuffer", "nvEncUnlockInputBuffer", "nvEncCreateBitstreamBuffer",
        "nvEncDestroyInputBuffer"},
       true},
      {"nvEncEncodePicture", 0, "codificar picture NVENC falhou",
       {"nvEncCreateInputBuffer", "nvEncLockInputBuffer", "nvEncUnlockInputBuffer",
        "nvEncLockInputBuffer", "nvEncUnlockInputBuffer", "nvEncCreateBitstreamBuffer",
        "nvEncEncodePicture", "nvEncDestroyBitstreamBuffer", "nvEncDestroyInputBuffer"},
       true},
      {"nvEncLockBitstream", 0, "lock do bitstream de saída falhou",
       {"nvEncCreateInputBuffer", "nvEncLockInputBuffer", "nvEncUnlockInputBuffer",
        "nvEncLockInputBuffer", "nvEncUnlockInputBuffer", "nvEncCreateBitstreamBuffer",
        "nvEncEncodePicture", "nvEncLockBitstream", "nvEncDestroyBitstreamBuffer",
        "nvEncDestroyInputBuffer"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The alias is the shared fixture driver; each case's make() clears its call log, so only that
    // case's calls are compared.
    FakeDriver& d = driver;
    auto encoder = make();
    // Armed after make(), so the session opening itself is unaffected.
    d.fail(c.call, NV_ENC_ERR_GENERIC, c.skip);
    auto unit = encoder.encode_frame(frame_of(4, 2), false);
    ASSERT_FALSE(unit.ok());
    EXPECT_EQ(unit.error().message(), c.message);
    // The driver status is kept as the single cause under the step's message.
    EXPECT_EQ(unit.error().causes(), std::vector<std::string>{"NV_ENC_ERR_GENERIC (20)"});
    EXPECT_EQ(d.calls, c.calls);
    EXPECT_TRUE(d.input_buffers.empty());
    EXPECT_TRUE(d.bitstream_buffers.empty());
    EXPECT_TRUE(d.locked_inputs.empty());
    EXPECT_TRUE(d.locked_bitstreams.empty());
    EXPECT_TRUE(d.misuse.empty());
    EXPECT_EQ(encoder.input_pitch().has_value(), c.pitch_probed);
    // A failed frame is not counted.
    EXPECT_EQ(encoder.frames_since_rebuild(), 0u);

    // The encoder stays usable, and its next picture is still the session's first.
    d.clear_failures();
    ASSERT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
    EXPECT_EQ(d.pictures.back().pictureType, NV_ENC_PIC_TYPE_IDR);
    d.pictures.clear();
  }
}

// Only successful frames count, and the pitch probed by the first frame survives a later failure.
TEST_F(NvencEncoderTest, ALaterFailureKeepsTheFramesCounted) {
  auto encoder = make();
  ASSERT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
  driver.fail("nvEncLockBitstream", NV_ENC_ERR_GENERIC);
  ASSERT_FALSE(encoder.encode_frame(frame_of(4, 2), false).ok());
  EXPECT_EQ(encoder.frames_since_rebuild(), 1u);
  EXPECT_EQ(encoder.input_pitch(), 16u);
}

TEST_F(NvencEncoderTest, ResolutionRebuildsOnlyOnAChangedSize) {
  auto encoder = make(4, 2);
  ASSERT_TRUE(encoder.update_resolution(4, 2).ok());
  EXPECT_TRUE(driver.calls.empty()) << "same size: nothing happens";

  // Advanced so last_rebuild visibly moves to the time of the rebuild.
  now += 5s;
  ASSERT_TRUE(encoder.update_resolution(6, 2).ok());
  EXPECT_EQ(encoder.width(), 6u);
  EXPECT_EQ(encoder.height(), 2u);
  EXPECT_EQ(encoder.session().width(), 6u);
  EXPECT_EQ(encoder.last_rebuild(), now);
  // The bitrate and frame rate carry over into the new session; only the size changes.
  EXPECT_EQ(encoder.bitrate_bps(), 6'000'000u);
  EXPECT_EQ(driver.initializations.back().encodeWidth, 6u);
  EXPECT_EQ(driver.initializations.back().frameRateNum, 30u);
  EXPECT_EQ(driver.initialized_configs.back().rcParams.averageBitRate, 6'000'000u);
}

TEST_F(NvencEncoderTest, ReplacingASessionOpensTheNewOneBeforeDestroyingTheOld) {
  auto encoder = make(4, 2);
  void* old_encoder = encoder.session().encoder();
  ASSERT_TRUE(encoder.update_resolution(8, 2).ok());
  // The new session is fully opened first, its own context retain included. Only then does the old
  // one get end of stream, get destroyed and release its context.
  const Calls expected = {"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain", "cuCtxSetCurrent",
                          "nvenc lookup", "nvEncOpenEncodeSessionEx", "nvEncGetEncodePresetConfigEx",
                          "nvEncInitializeEncoder", "nvEncEncodePicture:eos", "nvEncDestroyEncoder",
                          "cuDevicePrimaryCtxRelease"};
  EXPECT_EQ(driver.calls, expected);
  EXPECT_EQ(driver.open_encoders.size(), 1u);
  EXPECT_EQ(driver.open_encoders.count(old_encoder), 0u);
  // One retain is left, the new session's, after the old session released its own.
  EXPECT_EQ(driver.retained_contexts, 1);
  EXPECT_TRUE(driver.misuse.empty());
}

TEST_F(NvencEncoderTest, AFailedResolutionRebuildKeepsTheOldSessionAndRetriesEveryTime) {
  auto encoder = make(4, 2);
  ASSERT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
  void* old_encoder = encoder.session().encoder();
  const TimePoint rebuilt_at = encoder.last_rebuild();
  // Stays armed for both attempts, so every retry fails the same way.
  driver.fail("nvEncInitializeEncoder", NV_ENC_ERR_INVALID_PARAM);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::size_t mark = driver.calls.size();
    auto resized = encoder.update_resolution(8, 2);
    ASSERT_FALSE(resized.ok());
    EXPECT_EQ(resized.error().full_text(),
              "reconstruir sessão NVENC com nova resolução falhou\n\nCaused by:\n"
              "    0: iniciar sessão NVENC falhou — driver NVENC desatualizado?\n"
              "    1: NV_ENC_ERR_INVALID_PARAM (8)");
    // Size rebuilds have no spacing: each call starts a fresh opening from cuInit.
    EXPECT_EQ(calls_since(mark).front(), "cuInit") << "every call tries again";
  }
  EXPECT_EQ(encoder.width(), 4u);
  EXPECT_EQ(encoder.height(), 2u);
  EXPECT_EQ(encoder.session().encoder(), old_encoder);
  // A failed rebuild leaves size, session and last_rebuild as they were.
  EXPECT_EQ(encoder.last_rebuild(), rebuilt_at);
  EXPECT_EQ(driver.open_encoders.size(), 1u) << "the failed opening left nothing behind";
  EXPECT_EQ(driver.retained_contexts, 1);

  // A frame of the old size still encodes on the old session; one of the new size is refused.
  EXPECT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
  // The size check uses the kept 4x2 session, so an 8x2 frame (64 bytes) is refused.
  EXPECT_FALSE(encoder.encode_frame(frame_of(8, 2), false).ok());
}

// update_bitrate's bands and spacings. `age` is the time since creation; a size rebuild at
// `age - since_rebuild` sets the start of the spacing when it differs from the age.
TEST_F(NvencEncoderTest, BitRateBandsAndSpacings) {
  // target is compared with the current 6'000'000; rebuilds is what update_bitrate is expected to
  // report.
  struct Case {
    const char* name;
    std::chrono::milliseconds age;
    std::chrono::milliseconds since_rebuild;
    std::uint64_t target;
    bool rebuilds;
  };
  // Before 12 s of age the band is 0.85–1.15 of the current rate, with 800 ms spacing. From 12 s
  // it is 0.6–1.4, with 3,000 ms spacing, and band edges count as inside. E.g. 6'900'001 /
  // 6'000'000 just exceeds 1.15 and rebuilds at 5 s. 7'800'000 (1.3) rebuilds early but lies
  // inside the later band.
  const Case cases[] = {
      {"early, exactly 0.85", 5000ms, 5000ms, 5'100'000, false},
      {"early, exactly 1.15", 5000ms, 5000ms, 6'900'000, false},
      {"early, just outside 1.15", 5000ms, 5000ms, 6'900'001, true},
      {"early, +30 % once 800 ms have passed", 800ms, 800ms, 7'800'000, true},
      {"early, +30 % at 799 ms", 799ms, 799ms, 7'800'000, false},
      {"no rebuild in the first 800 ms, whatever the target", 500ms, 500ms, 60'000'000, false},
      {"early, spacing after a size rebuild: 800 ms", 5000ms, 800ms, 3'000'000, true},
      {"early, spacing after a size rebuild: 799 ms", 5000ms, 799ms, 3'000'000, false},
      {"later, +30 % never rebuilds", 20000ms, 20000ms, 7'800'000, false},
      {"later, exactly 0.6", 20000ms, 20000ms, 3'600'000, false},
      {"later, exactly 1.4", 20000ms, 20000ms, 8'400'000, false},
      {"later, 1.5 at 3,000 ms", 20000ms, 3000ms, 9'000'000, true},
      {"later, 1.5 at 2,999 ms", 20000ms, 2999ms, 9'000'000, false},
      {"11.9 s: early band", 11900ms, 11900ms, 7'800'000, true},
      {"12.0 s: later band", 12000ms, 12000ms, 7'800'000, false},
      {"11.9 s: early spacing", 11900ms, 1000ms, 9'000'000, true},
      {"12.0 s: later spacing", 12000ms, 1000ms, 9'000'000, false},
      {"a target of 0 lies outside every band", 20000ms, 20000ms, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset so every case measures its age from the same creation time.
    now = TimePoint{} + 1000s;
    auto encoder = make(4, 2);
    const TimePoint created = now;
    // Equal times mean no size rebuild, so the spacing runs from creation.
    if (c.since_rebuild != c.age) {
      now = created + (c.age - c.since_rebuild);
      // The size rebuild keeps the 6'000'000 rate, so only the start of the spacing moves.
      ASSERT_TRUE(encoder.update_resolution(8, 2).ok());
    }
    now = created + c.age;
    const std::size_t sessions_before = driver.initializations.size();
    const TimePoint last_before = encoder.last_rebuild();
    auto rebuilt = encoder.update_bitrate(c.target);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().full_text();
    EXPECT_EQ(*rebuilt, c.rebuilds);
    if (c.rebuilds) {
      EXPECT_EQ(encoder.bitrate_bps(), c.target);
      EXPECT_EQ(encoder.last_rebuild(), now);
      EXPECT_EQ(driver.initializations.size(), sessions_before + 1);
      const auto& rc = driver.initialized_configs.back().rcParams;
      // The stored average is the target cast to 32 bits.
      EXPECT_EQ(rc.averageBitRate, static_cast<std::uint32_t>(c.target));
      // The maximum follows max_bitrate_for of the new target, not of the old rate.
      EXPECT_EQ(rc.maxBitRate, max_bitrate_for(c.target));
      EXPECT_EQ(driver.initializations.back().encodeWidth, encoder.width());
    } else {
      EXPECT_EQ(encoder.bitrate_bps(), 6'000'000u) << "a target without a rebuild is not kept";
      EXPECT_EQ(encoder.last_rebuild(), last_before);
      EXPECT_EQ(driver.initializations.size(), sessions_before);
    }
  }
}

TEST_F(NvencEncoderTest, AZeroBitRateDividesByOne) {
  // Opens the session at 0 bps; the divisor of the ratio is raised to 1.
  auto encoder = make(4, 2, 0);
  // 5 s of age puts the encoder in the early band, with the 800 ms spacing from creation already
  // passed.
  now += 5s;
  EXPECT_EQ(encoder.update_bitrate(1).value(), false) << "1 / max(0, 1) = 1.0 lies in the band";
  // 2 / 1 = 2.0 is above 1.15, so this call rebuilds.
  EXPECT_EQ(encoder.update_bitrate(2).value(), true);
  EXPECT_EQ(encoder.bitrate_bps(), 2u);
}

TEST_F(NvencEncoderTest, AFailedBitRateRebuildChangesNothingAndMayRetryAtOnce) {
  auto encoder = make(4, 2);
  ASSERT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
  void* old_encoder = encoder.session().encoder();
  // Past 12 s, 12'000'000 is twice the rate, outside 0.6–1.4, and 20 s exceed the 3 s spacing.
  now += 20s;
  // Failing the preset query makes the new session's opening fail before initialization.
  driver.fail("nvEncGetEncodePresetConfigEx", NV_ENC_ERR_GENERIC);
  auto failed = encoder.update_bitrate(12'000'000);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "reconstruir sessão NVENC com novo bitrate falhou");
  EXPECT_EQ(failed.error().causes(),
            (std::vector<std::string>{"consulta do preset NVENC P6 falhou",
                                      "NV_ENC_ERR_GENERIC (20)"}));
  EXPECT_EQ(encoder.bitrate_bps(), 6'000'000u);
  // last_rebuild keeps the creation time, so the spacing still counts from 20 s ago.
  EXPECT_EQ(encoder.last_rebuild(), TimePoint{} + 1000s);
  EXPECT_EQ(encoder.session().encoder(), old_encoder);
  EXPECT_EQ(encoder.frames_since_rebuild(), 1u);
  EXPECT_EQ(driver.open_encoders.size(), 1u);

  driver.clear_failures();
  EXPECT_EQ(encoder.update_bitrate(12'000'000).value(), true) << "no spacing after a failure";
  EXPECT_EQ(encoder.bitrate_bps(), 12'000'000u);
}

TEST_F(NvencEncoderTest, DiscardingTheEncoderEndsItsSession) {
  {
    auto encoder = make(4, 2);
    ASSERT_TRUE(encoder.encode_frame(frame_of(4, 2), false).ok());
    driver.calls.clear();
  }
  // Destruction sends end of stream, destroys the encoder and releases the context; the frame's
  // buffers were already freed.
  EXPECT_EQ(driver.calls,
            (Calls{"nvEncEncodePicture:eos", "nvEncDestroyEncoder", "cuDevicePrimaryCtxRelease"}));
  EXPECT_TRUE(driver.nothing_alive());
}

}  // namespace
}  // namespace vorlune::nvenc
