/*
 * Turns NVENC's two exported entry points into a checked function list, and renders NVENC status
 * codes as text. look_up_nvenc first queries the maximum supported version and rejects a driver
 * older than these headers. It then creates the instance into a zeroed, versioned list and
 * confirms that each function the encoder calls was filled in. Every failed step becomes an Error,
 * carrying the status text as detail where a status exists.
 */
#include "vorlune/cuda/nvenc_lookup.hpp"

#include <array>
#include <utility>

namespace vorlune::cuda {

std::string nvenc_status_text(NVENCSTATUS status) {
  // Names are indexed by the numeric status, so each position must equal its enum value; the 26
  // entries cover 0 to 25.
  static constexpr std::array<const char*, 26> names = {
      "NV_ENC_SUCCESS",
      "NV_ENC_ERR_NO_ENCODE_DEVICE",
      "NV_ENC_ERR_UNSUPPORTED_DEVICE",
      "NV_ENC_ERR_INVALID_ENCODERDEVICE",
      "NV_ENC_ERR_INVALID_DEVICE",
      "NV_ENC_ERR_DEVICE_NOT_EXIST",
      "NV_ENC_ERR_INVALID_PTR",
      "NV_ENC_ERR_INVALID_EVENT",
      "NV_ENC_ERR_INVALID_PARAM",
      "NV_ENC_ERR_INVALID_CALL",
      "NV_ENC_ERR_OUT_OF_MEMORY",
      "NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
      "NV_ENC_ERR_UNSUPPORTED_PARAM",
      "NV_ENC_ERR_LOCK_BUSY",
      "NV_ENC_ERR_NOT_ENOUGH_BUFFER",
      "NV_ENC_ERR_INVALID_VERSION",
      "NV_ENC_ERR_MAP_FAILED",
      "NV_ENC_ERR_NEED_MORE_INPUT",
      "NV_ENC_ERR_ENCODER_BUSY",
      "NV_ENC_ERR_EVENT_NOT_REGISTERD",
      "NV_ENC_ERR_GENERIC",
      "NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
      "NV_ENC_ERR_UNIMPLEMENTED",
      "NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
      "NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
      "NV_ENC_ERR_RESOURCE_NOT_MAPPED",
  };
  // A negative status converts to a huge size_t and, like any value of 26 or more, falls to the
  // numeric form. For example, 8 gives "NV_ENC_ERR_INVALID_PARAM (8)" and 40 gives "NVENCSTATUS
  // 40".
  const auto index = static_cast<std::size_t>(status);
  const std::string number = std::to_string(static_cast<int>(status));
  if (index < names.size()) return std::string(names[index]) + " (" + number + ")";
  return "NVENCSTATUS " + number;
}

namespace {

std::string version_text(std::uint32_t version) {
  // Unpacks major << 4 | minor, so 0xC1 prints as "12.1".
  return std::to_string(version >> 4) + "." + std::to_string(version & 0xF);
}

// The first entry point the encoder calls that the list lacks, or null.
const char* missing_entry_point(const NV_ENCODE_API_FUNCTION_LIST& f) {
  // Function pointers are cast to const void* only for the null test. The array order decides
  // which name is reported when several are missing.
  const std::pair<const void*, const char*> used[] = {
      {reinterpret_cast<const void*>(f.nvEncOpenEncodeSessionEx), "nvEncOpenEncodeSessionEx"},
      {reinterpret_cast<const void*>(f.nvEncGetEncodePresetConfigEx),
       "nvEncGetEncodePresetConfigEx"},
      {reinterpret_cast<const void*>(f.nvEncInitializeEncoder), "nvEncInitializeEncoder"},
      {reinterpret_cast<const void*>(f.nvEncCreateInputBuffer), "nvEncCreateInputBuffer"},
      {reinterpret_cast<const void*>(f.nvEncDestroyInputBuffer), "nvEncDestroyInputBuffer"},
      {reinterpret_cast<const void*>(f.nvEncLockInputBuffer), "nvEncLockInputBuffer"},
      {reinterpret_cast<const void*>(f.nvEncUnlockInputBuffer), "nvEncUnlockInputBuffer"},
      {reinterpret_cast<const void*>(f.nvEncCreateBitstreamBuffer), "nvEncCreateBitstreamBuffer"},
      {reinterpret_cast<const void*>(f.nvEncDestroyBitstreamBuffer),
       "nvEncDestroyBitstreamBuffer"},
      {reinterpret_cast<const void*>(f.nvEncEncodePicture), "nvEncEncodePicture"},
      {reinterpret_cast<const void*>(f.nvEncLockBitstream), "nvEncLockBitstream"},
      {reinterpret_cast<const void*>(f.nvEncUnlockBitstream), "nvEncUnlockBitstream"},
      {reinterpret_cast<const void*>(f.nvEncDestroyEncoder), "nvEncDestroyEncoder"},
  };
  for (const auto& [pointer, name] : used) {
    if (pointer == nullptr) return name;
  }
  return nullptr;
}

}  // namespace

Result<NV_ENCODE_API_FUNCTION_LIST> look_up_nvenc(const NvencEntryPoints& entry_points) {
  if (entry_points.get_max_supported_version == nullptr || entry_points.create_instance == nullptr) {
    return Error("pontos de entrada do NVENC ausentes");
  }
  // Because versions are packed as major << 4 | minor, a plain integer comparison orders them. For
  // example, 12.2 (194) passes a requirement of 12.1 (193).
  std::uint32_t version = 0;
  if (NVENCSTATUS status = entry_points.get_max_supported_version(&version);
      status != NV_ENC_SUCCESS) {
    return Error("consulta da versão máxima do NVENC falhou", {nvenc_status_text(status)});
  }
  if (version < required_nvenc_version) {
    return Error("driver NVENC suporta só a API " + version_text(version) + ", é preciso " +
                 version_text(required_nvenc_version) + " ou mais recente");
  }
  // The list is zeroed and stamped with the header's struct version before the call. Any entry the
  // driver leaves unfilled stays null for missing_entry_point to catch.
  NV_ENCODE_API_FUNCTION_LIST list{};
  list.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  if (NVENCSTATUS status = entry_points.create_instance(&list); status != NV_ENC_SUCCESS) {
    return Error("NvEncodeAPICreateInstance falhou", {nvenc_status_text(status)});
  }
  if (const char* missing = missing_entry_point(list)) {
    return Error(std::string("lista de funções do NVENC incompleta: falta ") + missing);
  }
  return list;
}

}  // namespace vorlune::cuda
