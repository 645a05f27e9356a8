#pragma once
// A reference on the primary CUDA context of device 0.

#include <memory>
#include <string>

#include "vorlune/cuda/driver.hpp"
#include "vorlune/error.hpp"

namespace vorlune::cuda {

// Retained on creation, released (cuDevicePrimaryCtxRelease_v2) when destroyed; failures of the
// release are ignored.
class PrimaryContext {
 public:
  PrimaryContext(const CudaFunctions& functions, CUdevice device, CUcontext context)
      : functions_(&functions), device_(device), context_(context) {}
  ~PrimaryContext();
  PrimaryContext(const PrimaryContext&) = delete;
  PrimaryContext& operator=(const PrimaryContext&) = delete;

  CUcontext get() const { return context_; }
  CUdevice device() const { return device_; }

 private:
  const CudaFunctions* functions_;
  CUdevice device_;
  CUcontext context_;
};

enum class MakeCurrent { no, yes };

// cuInit(0), cuDeviceGet(0), cuDevicePrimaryCtxRetain and, if asked, cuCtxSetCurrent on the
// calling thread. The error names the failing call and the CUDA error; a context retained before
// a failing cuCtxSetCurrent is released again.
Result<std::shared_ptr<PrimaryContext>> retain_primary_context(Driver& driver, MakeCurrent current);

// Whether a CUDA context can be created on GPU 0: retains the primary context and releases it at
// once. Any failure (no library, no device, a refused call) gives false.
bool probe_cuda(Driver& driver);
bool probe_cuda();

// "CUDA_ERROR_NO_DEVICE (100)", or the number alone when the driver cannot name it.
std::string cuda_error_text(const CudaFunctions& functions, CUresult result);

}  // namespace vorlune::cuda
