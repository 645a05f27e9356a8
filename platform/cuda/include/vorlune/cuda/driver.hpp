#pragma once
// The NVIDIA driver libraries as tables of function pointers. Nothing is bound when the process
// loads: the libraries are opened the first time a table is asked for, so a machine without the
// NVIDIA driver still starts and simply takes the software path.

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorlune/error.hpp"

namespace vorlune::cuda {

// Not part of ffnvcodec's CUDA declarations.
typedef CUresult CUDAAPI tcuCtxSetCurrent(CUcontext ctx);

// The CUDA driver entry points the encoder and the probe use.
struct CudaFunctions {
  tcuInit* cuInit = nullptr;
  tcuDeviceGet* cuDeviceGet = nullptr;
  tcuDevicePrimaryCtxRetain* cuDevicePrimaryCtxRetain = nullptr;
  tcuDevicePrimaryCtxRelease* cuDevicePrimaryCtxRelease = nullptr;  // the _v2 entry point
  tcuCtxSetCurrent* cuCtxSetCurrent = nullptr;
  tcuGetErrorName* cuGetErrorName = nullptr;  // optional: only used to name errors
};

// Where the encoder and the probe get their entry points from. The process uses system_driver();
// tests stand in a fake whose tables record calls.
class Driver {
 public:
  virtual ~Driver() = default;
  // The CUDA driver's functions; an error when the library or one of its symbols is missing.
  virtual Result<const CudaFunctions*> cuda() = 0;
  // NVENC's function list, looked up once (version check, instance, completeness).
  virtual Result<const NV_ENCODE_API_FUNCTION_LIST*> nvenc() = 0;
};

class SharedLibrary;

// Opens the named libraries at first use, each exactly once even when several threads ask
// together; the outcome, failure included, is kept for the life of the driver.
class LoadedDriver final : public Driver {
 public:
  LoadedDriver(std::string cuda_library, std::string nvenc_library);
  ~LoadedDriver() override;
  LoadedDriver(const LoadedDriver&) = delete;
  LoadedDriver& operator=(const LoadedDriver&) = delete;

  Result<const CudaFunctions*> cuda() override;
  Result<const NV_ENCODE_API_FUNCTION_LIST*> nvenc() override;

 private:
  std::string cuda_name_;
  std::string nvenc_name_;
  std::once_flag cuda_once_;
  std::once_flag nvenc_once_;
  std::unique_ptr<SharedLibrary> cuda_library_;
  std::unique_ptr<SharedLibrary> nvenc_library_;
  CudaFunctions cuda_{};
  NV_ENCODE_API_FUNCTION_LIST nvenc_{};
  std::optional<Error> cuda_error_;
  std::optional<Error> nvenc_error_;
};

// The process's driver: libcuda.so.1 and libnvidia-encode.so.1.
Driver& system_driver();

}  // namespace vorlune::cuda
