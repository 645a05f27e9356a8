/*
 * Checks open_nvenc_session and the EncodeSession it returns against FakeDriver. It covers the
 * exact order of CUDA and NVENC calls while opening, the parameters and preset edits handed to the
 * driver, the bitrate arithmetic, and teardown on destruction and after moves. Each failure case
 * asserts the error message with its cause chain, the calls made, and that nothing stays alive.
 * The last test instead uses the overload without a driver and only runs where libcuda.so.1 cannot
 * be loaded.
 */
#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <dlfcn.h>

#include <cstring>

#include "fake_driver.hpp"
#include "vorlune/nvenc/session.hpp"

namespace vorlune::nvenc {
namespace {

using cuda::testing::FakeDriver;
using Calls = std::vector<std::string>;

// Compares two GUIDs byte for byte with memcmp.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Expected opening: CUDA is initialized and the device's primary context retained and made
// current. NVENC is then looked up, a session opened on that context, the preset queried and the
// encoder initialized.
const Calls opening = {"cuInit",
                       "cuDeviceGet",
                       "cuDevicePrimaryCtxRetain",
                       "cuCtxSetCurrent",
                       "nvenc lookup",
                       "nvEncOpenEncodeSessionEx",
                       "nvEncGetEncodePresetConfigEx",
                       "nvEncInitializeEncoder"};

TEST(NvencSession, OpensOnTheCurrentPrimaryContextWithTheP6LowLatencyPreset) {
  FakeDriver driver;
  auto session = open_nvenc_session(driver, 1920, 1080, 60, 6'000'000);
  ASSERT_TRUE(session.ok()) << session.error().full_text();
  EXPECT_EQ(driver.calls, opening);

  ASSERT_EQ(driver.opens.size(), 1u);
  const auto& open = driver.opens[0];
  EXPECT_EQ(open.version, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER);
  EXPECT_EQ(open.deviceType, NV_ENC_DEVICE_TYPE_CUDA);
  ASSERT_EQ(driver.made_current.size(), 1u);
  // The session is opened on the very context that was made current.
  EXPECT_EQ(open.device, driver.made_current[0]);
  EXPECT_EQ(open.apiVersion, static_cast<std::uint32_t>(NVENCAPI_VERSION));

  ASSERT_EQ(driver.preset_queries.size(), 1u);
  const auto& query = driver.preset_queries[0];
  EXPECT_TRUE(same_guid(query.encode, NV_ENC_CODEC_H264_GUID));
  EXPECT_TRUE(same_guid(query.preset, NV_ENC_PRESET_P6_GUID));
  EXPECT_EQ(query.tuning, NV_ENC_TUNING_INFO_LOW_LATENCY);
  EXPECT_EQ(query.version, NV_ENC_PRESET_CONFIG_VER);

  ASSERT_EQ(driver.initializations.size(), 1u);
  NV_ENC_INITIALIZE_PARAMS init = driver.initializations[0];
  EXPECT_EQ(init.version, NV_ENC_INITIALIZE_PARAMS_VER);
  EXPECT_TRUE(same_guid(init.encodeGUID, NV_ENC_CODEC_H264_GUID));
  EXPECT_TRUE(same_guid(init.presetGUID, NV_ENC_PRESET_P6_GUID));
  EXPECT_EQ(init.encodeWidth, 1920u);
  EXPECT_EQ(init.encodeHeight, 1080u);
  EXPECT_EQ(init.frameRateNum, 60u);
  // The frame rate is passed as fps/1.
  EXPECT_EQ(init.frameRateDen, 1u);
  EXPECT_EQ(init.tuningInfo, NV_ENC_TUNING_INFO_LOW_LATENCY);
  EXPECT_NE(init.encodeConfig, nullptr);
  // Everything else is zero: async mode, picture-type decision, flags, private data, the
  // maximum size and the structure's own buffer format.
  NV_ENC_INITIALIZE_PARAMS rest = init;
  // Clearing every checked field lets one memcmp prove that all remaining bytes are zero.
  rest.version = 0;
  rest.encodeGUID = {};
  rest.presetGUID = {};
  rest.encodeWidth = rest.encodeHeight = rest.frameRateNum = rest.frameRateDen = 0;
  rest.tuningInfo = NV_ENC_TUNING_INFO_UNDEFINED;
  rest.encodeConfig = nullptr;
  NV_ENC_INITIALIZE_PARAMS zero{};
  EXPECT_EQ(std::memcmp(&rest, &zero, sizeof zero), 0);

  EXPECT_EQ(session->width(), 1920u);
  EXPECT_EQ(session->height(), 1080u);
  // The open session holds exactly one primary-context retain.
  EXPECT_EQ(driver.retained_contexts, 1);
}

TEST(NvencSession, EditsThePresetForScreenSharingAndKeepsTheRest) {
  FakeDriver driver;
  auto session = open_nvenc_session(driver, 1280, 720, 30, 6'000'000);
  ASSERT_TRUE(session.ok()) << session.error().full_text();
  ASSERT_EQ(driver.initialized_configs.size(), 1u);
  const NV_ENC_CONFIG& c = driver.initialized_configs[0];
  // Fields compared with recognisable_preset show which values the opening kept from the preset
  // query.
  const NV_ENC_CONFIG preset = cuda::testing::recognisable_preset();

  EXPECT_EQ(c.version, NV_ENC_CONFIG_VER);
  EXPECT_TRUE(same_guid(c.profileGUID, NV_ENC_H264_PROFILE_HIGH_GUID));
  EXPECT_EQ(c.rcParams.rateControlMode, NV_ENC_PARAMS_RC_VBR);
  EXPECT_EQ(c.rcParams.averageBitRate, 6'000'000u);
  // 7'800'000 is 1.3 × 6'000'000, the same value max_bitrate_for gives.
  EXPECT_EQ(c.rcParams.maxBitRate, 7'800'000u);
  EXPECT_EQ(c.rcParams.enableAQ, 1u);
  EXPECT_EQ(c.rcParams.aqStrength, 14u);
  EXPECT_EQ(c.rcParams.targetQuality, 0);
  EXPECT_EQ(c.rcParams.targetQualityLSB, 0);
  EXPECT_EQ(c.rcParams.multiPass, NV_ENC_TWO_PASS_QUARTER_RESOLUTION);
  // repeatSPSPPS is set to 1, so parameter sets are emitted with each IDR.
  EXPECT_EQ(c.encodeCodecConfig.h264Config.repeatSPSPPS, 1u);

  // The preset's own values stay, the bit fields beside the edited ones included.
  EXPECT_EQ(c.gopLength, preset.gopLength);
  EXPECT_EQ(c.frameIntervalP, preset.frameIntervalP);
  EXPECT_EQ(c.rcParams.vbvBufferSize, preset.rcParams.vbvBufferSize);
  EXPECT_EQ(c.rcParams.vbvInitialDelay, preset.rcParams.vbvInitialDelay);
  EXPECT_EQ(c.rcParams.enableLookahead, preset.rcParams.enableLookahead);
  EXPECT_EQ(c.rcParams.lookaheadDepth, preset.rcParams.lookaheadDepth);
  EXPECT_EQ(c.rcParams.enableTemporalAQ, preset.rcParams.enableTemporalAQ);
  EXPECT_EQ(c.rcParams.zeroReorderDelay, preset.rcParams.zeroReorderDelay);
  EXPECT_EQ(c.encodeCodecConfig.h264Config.idrPeriod, preset.encodeCodecConfig.h264Config.idrPeriod);
  EXPECT_EQ(c.encodeCodecConfig.h264Config.outputAUD, preset.encodeCodecConfig.h264Config.outputAUD);
}

TEST(NvencSession, AverageAndMaximumBitRates) {
  struct Case {
    std::uint64_t bitrate;
    std::uint32_t average;
    std::uint32_t maximum;
  };
  // The expected maxima match 13 × bitrate / 10 in unsigned 64-bit arithmetic, truncated to 32
  // bits, e.g. 1'000'001 × 13 / 10 = 1'300'001.
  const Case cases[] = {
      {6'000'000, 6'000'000, 7'800'000},
      {60'000'000, 60'000'000, 78'000'000},
      {1'000'001, 1'000'001, 1'300'001},
      {0, 0, 0},
      {(1ull << 32) + 5, 5, 1'288'490'195},  // both truncated to their low 32 bits
      {1ull << 63, 0, 3'435'973'836},        // the product wraps modulo 2^64 first
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    auto session = open_nvenc_session(driver, 64, 64, 30, c.bitrate);
    ASSERT_TRUE(session.ok()) << session.error().full_text();
    const auto& rc = driver.initialized_configs.at(0).rcParams;
    EXPECT_EQ(rc.averageBitRate, c.average) << c.bitrate;
    EXPECT_EQ(rc.maxBitRate, c.maximum) << c.bitrate;
    // max_bitrate_for must agree with what the session wrote into maxBitRate.
    EXPECT_EQ(max_bitrate_for(c.bitrate), c.maximum) << c.bitrate;
  }
}

TEST(NvencSession, DestroyingSendsEndOfStreamThenDestroysAndReleases) {
  FakeDriver driver;
  {
    auto session = open_nvenc_session(driver, 64, 64, 30, 6'000'000);
    ASSERT_TRUE(session.ok());
    // Cleared so only the destructor's calls remain.
    driver.calls.clear();
  }
  EXPECT_EQ(driver.calls,
            (Calls{"nvEncEncodePicture:eos", "nvEncDestroyEncoder", "cuDevicePrimaryCtxRelease"}));
  ASSERT_EQ(driver.pictures.size(), 1u);
  NV_ENC_PIC_PARAMS expected{};
  expected.version = NV_ENC_PIC_PARAMS_VER;
  expected.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  EXPECT_EQ(std::memcmp(&driver.pictures[0], &expected, sizeof expected), 0)
      << "only the version and the EOS flag are set";
  // After teardown no encoder, buffer or context is left in the fake.
  EXPECT_TRUE(driver.nothing_alive());
  EXPECT_TRUE(driver.misuse.empty());
}

TEST(NvencSession, FailuresWhileDestroyingStopNothing) {
  FakeDriver driver;
  {
    auto session = open_nvenc_session(driver, 64, 64, 30, 6'000'000);
    ASSERT_TRUE(session.ok());
    driver.calls.clear();
    // Every teardown step fails, the context release with a status of 999, yet all three steps
    // still run in order.
    driver.fail("nvEncEncodePicture:eos", NV_ENC_ERR_GENERIC);
    driver.fail("nvEncDestroyEncoder", NV_ENC_ERR_GENERIC);
    driver.fail("cuDevicePrimaryCtxRelease", 999);
  }
  EXPECT_EQ(driver.calls,
            (Calls{"nvEncEncodePicture:eos", "nvEncDestroyEncoder", "cuDevicePrimaryCtxRelease"}));
}

TEST(NvencSession, AMovedSessionIsDestroyedOnce) {
  FakeDriver driver;
  {
    auto opened = open_nvenc_session(driver, 64, 64, 30, 6'000'000);
    ASSERT_TRUE(opened.ok());
    // After two moves only the final holder tears down, so the log shows a single teardown.
    EncodeSession moved = std::move(*opened);
    EncodeSession target = std::move(moved);
    driver.calls.clear();
  }
  EXPECT_EQ(driver.calls,
            (Calls{"nvEncEncodePicture:eos", "nvEncDestroyEncoder", "cuDevicePrimaryCtxRelease"}));
}

// Each failing step of the opening, what it reports and exactly what it undoes.
TEST(NvencSession, EveryFailingStepUndoesWhatWasMade) {
  const std::string cuda_message = "CUDA indisponível — driver NVIDIA instalado?";
  const std::string open_message = "abrir sessão NVENC no contexto CUDA falhou";
  struct Case {
    const char* step;
    int status;
    // handle_on_failure makes the fake hand back an encoder handle even though opening fails; that
    // handle must then be destroyed.
    bool handle_on_failure;
    std::vector<std::string> causes_message_first;  // message, then causes
    Calls calls;
  };
  // The four CUDA steps that every later case has already passed.
  const Calls context = {"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain", "cuCtxSetCurrent"};
  auto after_context = [&](Calls tail) {
    Calls all = context;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // Failures up to the context retain undo nothing. From cuCtxSetCurrent on, the retained context
  // is released last, and once an encoder handle exists it is destroyed before that release.
  const Case cases[] = {
      {"cuInit", 100, false, {cuda_message, "cuInit falhou: CUDA_ERROR_NO_DEVICE (100)"}, {"cuInit"}},
      {"cuDeviceGet", 101, false,
       {cuda_message, "cuDeviceGet falhou: CUDA_ERROR_FAKE (101)"}, {"cuInit", "cuDeviceGet"}},
      {"cuDevicePrimaryCtxRetain", 2, false,
       {cuda_message, "cuDevicePrimaryCtxRetain falhou: CUDA_ERROR_FAKE (2)"},
       {"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain"}},
      {"cuCtxSetCurrent", 201, false,
       {cuda_message, "cuCtxSetCurrent falhou: CUDA_ERROR_FAKE (201)"},
       after_context({"cuDevicePrimaryCtxRelease"})},
      {"nvEncOpenEncodeSessionEx", NV_ENC_ERR_NO_ENCODE_DEVICE, false,
       {open_message, "NV_ENC_ERR_NO_ENCODE_DEVICE (1)"},
       after_context({"nvenc lookup", "nvEncOpenEncodeSessionEx", "cuDevicePrimaryCtxRelease"})},
      {"nvEncOpenEncodeSessionEx", NV_ENC_ERR_OUT_OF_MEMORY, true,
       {open_message, "NV_ENC_ERR_OUT_OF_MEMORY (10)"},
       after_context({"nvenc lookup", "nvEncOpenEncodeSessionEx", "nvEncDestroyEncoder",
                      "cuDevicePrimaryCtxRelease"})},
      {"nvEncGetEncodePresetConfigEx", NV_ENC_ERR_UNSUPPORTED_PARAM, false,
       {"consulta do preset NVENC P6 falhou", "NV_ENC_ERR_UNSUPPORTED_PARAM (12)"},
       after_context({"nvenc lookup", "nvEncOpenEncodeSessionEx", "nvEncGetEncodePresetConfigEx",
                      "nvEncDestroyEncoder", "cuDevicePrimaryCtxRelease"})},
      {"nvEncInitializeEncoder", NV_ENC_ERR_INVALID_PARAM, false,
       {"iniciar sessão NVENC falhou — driver NVENC desatualizado?", "NV_ENC_ERR_INVALID_PARAM (8)"},
       after_context({"nvenc lookup", "nvEncOpenEncodeSessionEx", "nvEncGetEncodePresetConfigEx",
                      "nvEncInitializeEncoder", "nvEncDestroyEncoder",
                      "cuDevicePrimaryCtxRelease"})},
  };
  for (const auto& c : cases) {
    FakeDriver driver;
    // A fresh driver per case, so each log and live-object check starts empty.
    driver.fail(c.step, c.status);
    driver.open_returns_handle_on_failure = c.handle_on_failure;
    auto session = open_nvenc_session(driver, 64, 64, 30, 6'000'000);
    ASSERT_FALSE(session.ok()) << c.step;
    // Puts the message first, then the causes, matching causes_message_first.
    std::vector<std::string> chain{session.error().message()};
    chain.insert(chain.end(), session.error().causes().begin(), session.error().causes().end());
    EXPECT_EQ(chain, c.causes_message_first) << c.step;
    EXPECT_EQ(driver.calls, c.calls) << c.step;
    EXPECT_TRUE(driver.nothing_alive()) << c.step;
    EXPECT_TRUE(driver.misuse.empty()) << c.step;
  }
}

TEST(NvencSession, DriverLibrariesThatCannotBeLoaded) {
  FakeDriver no_cuda;
  // A CUDA library load failure is wrapped under the CUDA message, keeping its own cause chain.
  no_cuda.cuda_load_error = Error("carregar libcuda.so.1 falhou", {"libcuda.so.1: cannot open"});
  auto session = open_nvenc_session(no_cuda, 64, 64, 30, 6'000'000);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().full_text(),
            "CUDA indisponível — driver NVIDIA instalado?\n\nCaused by:\n"
            "    0: carregar libcuda.so.1 falhou\n    1: libcuda.so.1: cannot open");
  // The load failure stops the opening before any driver function is called.
  EXPECT_TRUE(no_cuda.calls.empty());
}

TEST(NvencSession, AnNvencLookupFailureReleasesTheContext) {
  FakeDriver old_driver;
  // The NVENC lookup fails after the CUDA context has been set up.
  old_driver.nvenc_load_error =
      Error("driver NVENC suporta só a API 10.0, é preciso 11.1 ou mais recente");
  auto session = open_nvenc_session(old_driver, 64, 64, 30, 6'000'000);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(), "abrir sessão NVENC no contexto CUDA falhou");
  EXPECT_EQ(session.error().causes(),
            std::vector<std::string>{
                "driver NVENC suporta só a API 10.0, é preciso 11.1 ou mais recente"});
  // The retained context is the last thing released.
  EXPECT_EQ(old_driver.calls.back(), "cuDevicePrimaryCtxRelease");
  EXPECT_TRUE(old_driver.nothing_alive());
}

TEST(NvencSession, ThisMachinesDriverLibraries) {
  // Where libcuda.so.1 loads, a missing driver cannot be expected, so the test goes to
  // VORLUNE_SKIP_ALLOWED.
  if (void* present = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
    dlclose(present);
    VORLUNE_SKIP_ALLOWED("nvidia-driver-present");
  }
  // This overload takes no driver argument and loads the machine's own libraries.
  auto session = open_nvenc_session(1920, 1080, 30, 6'000'000);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().message(), "CUDA indisponível — driver NVIDIA instalado?");
  ASSERT_FALSE(session.error().causes().empty());
  EXPECT_EQ(session.error().causes()[0], "carregar libcuda.so.1 falhou");
}

}  // namespace
}  // namespace vorlune::nvenc
