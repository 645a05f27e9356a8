/*
 * look_up_nvenc receives the version query and the instance constructor as a pair, so these tests
 * hand it plain functions whose behaviour is set by the global script. The fixture resets the
 * script before each test. The tests cover version acceptance and refusal, how failing statuses
 * are carried into errors, detection of a function list with a null entry, and the text given to
 * known and unknown statuses.
 */
#include <gtest/gtest.h>

#include "vorlune/cuda/nvenc_lookup.hpp"

namespace vorlune::cuda {
namespace {

// What the fake entry points report.
struct EntryPointScript {
  // Status that the version query returns.
  NVENCSTATUS version_status = NV_ENC_SUCCESS;
  // Written to the caller even when version_status is a failure.
  std::uint32_t version = required_nvenc_version;
  NVENCSTATUS create_status = NV_ENC_SUCCESS;
  // Holds the list's version field as the constructor received it; 0 means the constructor was
  // never reached, because SetUp clears it.
  std::uint32_t list_version_seen = 0;
  // Names the one field to leave null; nullptr fills every field.
  const char* leave_out = nullptr;
};
// The entry points are bare function pointers with no user data, so the script has to be global.
EntryPointScript script;

NVENCSTATUS NVENCAPI fake_version(std::uint32_t* version) {
  *version = script.version;
  return script.version_status;
}

NVENCSTATUS NVENCAPI fake_destroy(void*) { return NV_ENC_SUCCESS; }

NVENCSTATUS NVENCAPI fake_create(NV_ENCODE_API_FUNCTION_LIST* list) {
  // This is recorded before the status check, so a failing create still shows that it was called.
  script.list_version_seen = list->version;
  if (script.create_status != NV_ENC_SUCCESS) return script.create_status;
  // Any non-null address will do: the look-up only checks presence, nothing is called.
  auto* any = reinterpret_cast<void (*)()>(&fake_destroy);
  // Each address is cast to the field's own pointer type; only leave_out stays null.
  auto set = [&](auto& field, const char* name) {
    if (script.leave_out == nullptr || std::string(name) != script.leave_out) {
      field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(any);
    }
  };
  set(list->nvEncOpenEncodeSessionEx, "nvEncOpenEncodeSessionEx");
  set(list->nvEncGetEncodePresetConfigEx, "nvEncGetEncodePresetConfigEx");
  set(list->nvEncInitializeEncoder, "nvEncInitializeEncoder");
  set(list->nvEncCreateInputBuffer, "nvEncCreateInputBuffer");
  set(list->nvEncDestroyInputBuffer, "nvEncDestroyInputBuffer");
  set(list->nvEncLockInputBuffer, "nvEncLockInputBuffer");
  set(list->nvEncUnlockInputBuffer, "nvEncUnlockInputBuffer");
  set(list->nvEncCreateBitstreamBuffer, "nvEncCreateBitstreamBuffer");
  set(list->nvEncDestroyBitstreamBuffer, "nvEncDestroyBitstreamBuffer");
  set(list->nvEncEncodePicture, "nvEncEncodePicture");
  set(list->nvEncLockBitstream, "nvEncLockBitstream");
  set(list->nvEncUnlockBitstream, "nvEncUnlockBitstream");
  set(list->nvEncDestroyEncoder, "nvEncDestroyEncoder");
  return NV_ENC_SUCCESS;
}

class NvencLookup : public ::testing::Test {
 protected:
  // Each test starts from success, with exactly the required version.
  void SetUp() override { script = {}; }
  Result<NV_ENCODE_API_FUNCTION_LIST> look_up() { return look_up_nvenc({fake_version, fake_create}); }
};

TEST_F(NvencLookup, AcceptsTheRequiredVersionAndNewer) {
  // The second value is (12 << 4) | 1 = 193, that is 12.1, which is newer than the required
  // version.
  for (std::uint32_t version : {required_nvenc_version, (12u << 4) | 1u}) {
    script.version = version;
    auto list = look_up();
    ASSERT_TRUE(list.ok()) << list.error().full_text();
    EXPECT_NE(list->nvEncLockBitstream, nullptr);
    // The look-up sets the list's version to NV_ENCODE_API_FUNCTION_LIST_VER before calling the
    // constructor.
    EXPECT_EQ(script.list_version_seen, NV_ENCODE_API_FUNCTION_LIST_VER);
  }
}

TEST_F(NvencLookup, RefusesAnOlderDriver) {
  // (11 << 4) | 0 = 176, that is 11.0, one minor version short of 11.1.
  script.version = (11u << 4) | 0u;
  auto list = look_up();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().full_text(),
            "driver NVENC suporta só a API 11.0, é preciso 11.1 ou mais recente");
  EXPECT_EQ(script.list_version_seen, 0u) << "no instance is created for an old driver";
}

TEST_F(NvencLookup, FailingCallsCarryTheirStatus) {
  // The failing status becomes the single cause, written as its name with its number.
  script.version_status = NV_ENC_ERR_INVALID_PTR;
  auto list = look_up();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().full_text(),
            "consulta da versão máxima do NVENC falhou\n\nCaused by:\n    NV_ENC_ERR_INVALID_PTR (6)");

  // The script is reset so that the version step succeeds and only the constructor fails.
  script = {};
  script.create_status = NV_ENC_ERR_INVALID_VERSION;
  list = look_up();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "NvEncodeAPICreateInstance falhou");
  EXPECT_EQ(list.error().causes(), std::vector<std::string>{"NV_ENC_ERR_INVALID_VERSION (15)"});
}

TEST_F(NvencLookup, RefusesAnIncompleteFunctionList) {
  // The first and last of the thirteen fields are among those tried; the message names the first
  // missing field it finds.
  for (const char* missing : {"nvEncOpenEncodeSessionEx", "nvEncGetEncodePresetConfigEx",
                              "nvEncLockBitstream", "nvEncDestroyEncoder"}) {
    script.leave_out = missing;
    auto list = look_up();
    ASSERT_FALSE(list.ok()) << missing;
    EXPECT_EQ(list.error().full_text(),
              std::string("lista de funções do NVENC incompleta: falta ") + missing);
  }
}

TEST(NvencStatusText, NamesKnownStatusesAndNumbersOthers) {
  EXPECT_EQ(nvenc_status_text(NV_ENC_SUCCESS), "NV_ENC_SUCCESS (0)");
  EXPECT_EQ(nvenc_status_text(NV_ENC_ERR_GENERIC), "NV_ENC_ERR_GENERIC (20)");
  EXPECT_EQ(nvenc_status_text(NV_ENC_ERR_RESOURCE_NOT_MAPPED), "NV_ENC_ERR_RESOURCE_NOT_MAPPED (25)");
  // 31 has no name, so the text falls back to the type name followed by the number.
  EXPECT_EQ(nvenc_status_text(static_cast<NVENCSTATUS>(31)), "NVENCSTATUS 31");
}

}  // namespace
}  // namespace vorlune::cuda
