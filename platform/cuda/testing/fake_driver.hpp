#pragma once
// A stand-in for the NVIDIA driver: its CUDA and NVENC tables record every call, keep count of
// what is alive, and can be told to fail any call. One fake may be active at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorlune/cuda/driver.hpp"

namespace vorlune::cuda::testing {

struct FakeOutput {
  std::vector<std::uint8_t> bytes;
  NV_ENC_PIC_TYPE picture_type = NV_ENC_PIC_TYPE_P;
};

class FakeDriver final : public Driver {
 public:
  FakeDriver();
  ~FakeDriver() override;
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  Result<const CudaFunctions*> cuda() override;
  Result<const NV_ENCODE_API_FUNCTION_LIST*> nvenc() override;

  // Makes the call named as in `calls` return `status`, after letting `skip` calls through.
  // Regular pictures are "nvEncEncodePicture", end-of-stream pictures "nvEncEncodePicture:eos".
  void fail(const std::string& call, int status, int skip = 0);
  void clear_failures() { failures_.clear(); }

  // --- behaviour ---
  std::optional<Error> cuda_load_error;
  std::optional<Error> nvenc_load_error;
  // Pitch reported by input-buffer locks; 0 means width * 4.
  std::uint32_t pitch = 0;
  // The encoder handle nvEncOpenEncodeSessionEx hands out even when it fails.
  bool open_returns_handle_on_failure = false;
  // The preset nvEncGetEncodePresetConfigEx reports.
  NV_ENC_CONFIG preset{};
  // Produces the bitstream of a picture; by default an SPS/PPS/IDR unit for IDR requests and a
  // non-IDR slice otherwise, reported with the requested type.
  std::function<FakeOutput(const NV_ENC_PIC_PARAMS&)> produce;
  // Off for benchmarks: keeps neither a copy of each picture's input nor the call log.
  bool record = true;

  // --- records ---
  std::vector<std::string> calls;
  std::vector<NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS> opens;
  std::vector<NV_ENC_INITIALIZE_PARAMS> initializations;
  std::vector<NV_ENC_CONFIG> initialized_configs;  // *encodeConfig of each initialisation
  struct PresetQuery {
    GUID encode;
    GUID preset;
    NV_ENC_TUNING_INFO tuning;
    std::uint32_t version;
  };
  std::vector<PresetQuery> preset_queries;
  std::vector<NV_ENC_CREATE_INPUT_BUFFER> input_creations;
  std::vector<NV_ENC_PIC_PARAMS> pictures;            // every nvEncEncodePicture, EOS included
  std::vector<std::vector<std::uint8_t>> encoded_inputs;  // input buffer bytes at each picture
  std::vector<CUcontext> made_current;
  // Calls made on handles that were not alive, buffers destroyed while locked, and the like.
  std::vector<std::string> misuse;

  // --- what is alive ---
  int retained_contexts = 0;
  std::set<void*> open_encoders;
  std::set<void*> input_buffers;
  std::set<void*> bitstream_buffers;
  std::set<void*> locked_inputs;
  std::set<void*> locked_bitstreams;
  bool nothing_alive() const;

  static FakeDriver& active();
  // The status to return for `call`, recording it; 0 lets it succeed.
  int enter(const std::string& call);

  struct InputBuffer {
    std::uint32_t width = 0, height = 0, pitch = 0;
    std::vector<std::uint8_t> memory;
  };
  std::map<void*, InputBuffer> input_memory;
  std::map<void*, FakeOutput> bitstream_output;
  void* next_handle() { return reinterpret_cast<void*>(++handle_counter_ * 0x10); }

 private:
  CudaFunctions cuda_{};
  NV_ENCODE_API_FUNCTION_LIST nvenc_{};
  std::map<std::string, std::pair<int, int>> failures_;  // call -> (status, calls to let through)
  std::uintptr_t handle_counter_ = 0;
};

// A preset with a recognisable value in every field the encoder must keep or change.
NV_ENC_CONFIG recognisable_preset();

}  // namespace vorlune::cuda::testing
