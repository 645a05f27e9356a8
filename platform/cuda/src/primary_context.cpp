/*
 * Retains and releases the primary context of device 0 through the driver's CUDA table, and
 * formats CUDA errors. retain_primary_context calls init, device lookup and retain in order and
 * stops at the first failure. Once retained, the reference belongs to the shared PrimaryContext,
 * whose destructor releases it and ignores the result.
 */
#include "vorlune/cuda/primary_context.hpp"

namespace vorlune::cuda {

PrimaryContext::~PrimaryContext() { functions_->cuDevicePrimaryCtxRelease(device_); }

std::string cuda_error_text(const CudaFunctions& functions, CUresult result) {
  const std::string number = std::to_string(static_cast<int>(result));
  const char* name = nullptr;
  // Falls back to the bare number when cuGetErrorName is unbound, fails, or returns no name.
  if (functions.cuGetErrorName != nullptr &&
      functions.cuGetErrorName(result, &name) == CUDA_SUCCESS && name != nullptr) {
    return std::string(name) + " (" + number + ")";
  }
  return "CUresult " + number;
}

Result<std::shared_ptr<PrimaryContext>> retain_primary_context(Driver& driver,
                                                               MakeCurrent current) {
  auto loaded = driver.cuda();
  if (!loaded) return std::move(loaded).error();
  const CudaFunctions& f = **loaded;
  auto failed = [&f](const char* call, CUresult result) {
    return Error(std::string(call) + " falhou: " + cuda_error_text(f, result));
  };

  if (CUresult r = f.cuInit(0); r != CUDA_SUCCESS) return failed("cuInit", r);
  CUdevice device = 0;
  if (CUresult r = f.cuDeviceGet(&device, 0); r != CUDA_SUCCESS) return failed("cuDeviceGet", r);
  CUcontext raw = nullptr;
  if (CUresult r = f.cuDevicePrimaryCtxRetain(&raw, device); r != CUDA_SUCCESS) {
    return failed("cuDevicePrimaryCtxRetain", r);
  }
  // The handle is built before cuCtxSetCurrent, so every return after this point releases the
  // reference exactly once.
  auto context = std::make_shared<PrimaryContext>(f, device, raw);
  if (current == MakeCurrent::yes) {
    // On failure the handle goes out of scope here, which releases the retained context.
    if (CUresult r = f.cuCtxSetCurrent(raw); r != CUDA_SUCCESS) return failed("cuCtxSetCurrent", r);
  }
  return context;
}

bool probe_cuda(Driver& driver) {
  // The returned context is dropped at once, which releases the reference the probe took.
  return retain_primary_context(driver, MakeCurrent::no).ok();
}

bool probe_cuda() { return probe_cuda(system_driver()); }

}  // namespace vorlune::cuda
