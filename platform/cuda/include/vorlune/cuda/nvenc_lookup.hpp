#pragma once
// Looking up NVENC's function list through the library's two exported entry points.

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <string>

#include "vorlune/error.hpp"

namespace vorlune::cuda {

typedef NVENCSTATUS NVENCAPI tNvencGetMaxSupportedVersion(std::uint32_t* version);
typedef NVENCSTATUS NVENCAPI tNvencCreateInstance(NV_ENCODE_API_FUNCTION_LIST* list);

struct NvencEntryPoints {
  tNvencGetMaxSupportedVersion* get_max_supported_version = nullptr;
  tNvencCreateInstance* create_instance = nullptr;
};

// The API version these headers speak, in the form NvEncodeAPIGetMaxSupportedVersion reports
// (major << 4 | minor).
inline constexpr std::uint32_t required_nvenc_version =
    (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;

// Asks for the highest supported version (it must be at least required_nvenc_version), creates
// the instance and checks that every entry point the encoder calls is present.
Result<NV_ENCODE_API_FUNCTION_LIST> look_up_nvenc(const NvencEntryPoints& entry_points);

// "NV_ENC_ERR_INVALID_PARAM (8)"; unknown values by number.
std::string nvenc_status_text(NVENCSTATUS status);

}  // namespace vorlune::cuda
