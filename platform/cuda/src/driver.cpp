/*
 * Fills each driver table lazily, under its own once flag. The fill opens the library, binds the
 * needed symbols and, for NVENC, runs the version and completeness lookup. A failure at any step
 * is stored as that table's error and returned on every later call. Only a complete success keeps
 * the library open and copies the table into the member whose address is returned. system_driver
 * holds one such driver for the process.
 */
#include "vorlune/cuda/driver.hpp"

#include "shared_library.hpp"
#include "vorlune/cuda/nvenc_lookup.hpp"

namespace vorlune::cuda {
namespace {

// Gives the first failure among the five required symbols. A missing cuGetErrorName is not an
// error and leaves its pointer null.
Result<void> bind_cuda(const SharedLibrary& library, CudaFunctions& f) {
  // All five binds run while the initializer list is built, so the loop only selects which failure
  // to report.
  for (auto bound : {library.bind(f.cuInit, "cuInit"),
                     library.bind(f.cuDeviceGet, "cuDeviceGet"),
                     library.bind(f.cuDevicePrimaryCtxRetain, "cuDevicePrimaryCtxRetain"),
                     library.bind(f.cuDevicePrimaryCtxRelease, "cuDevicePrimaryCtxRelease_v2"),
                     library.bind(f.cuCtxSetCurrent, "cuCtxSetCurrent")}) {
    if (!bound) return bound;
  }
  // Only used to name errors.
  if (!library.bind(f.cuGetErrorName, "cuGetErrorName")) f.cuGetErrorName = nullptr;
  return {};
}

}  // namespace

LoadedDriver::LoadedDriver(std::string cuda_library, std::string nvenc_library)
    : cuda_name_(std::move(cuda_library)), nvenc_name_(std::move(nvenc_library)) {}

LoadedDriver::~LoadedDriver() = default;

Result<const CudaFunctions*> LoadedDriver::cuda() {
  std::call_once(cuda_once_, [this] {
    auto library = SharedLibrary::open(cuda_name_);
    if (!library) {
      cuda_error_ = std::move(library).error();
      return;
    }
    // Binding fills a local copy, so a partial bind never reaches cuda_. On failure the unique_ptr
    // closes the library when the lambda returns.
    CudaFunctions functions;
    if (auto bound = bind_cuda(**library, functions); !bound) {
      cuda_error_ = std::move(bound).error();
      return;
    }
    cuda_library_ = std::move(*library);
    cuda_ = functions;
  });
  // call_once makes the stored outcome visible to every thread that returns from it.
  if (cuda_error_) return *cuda_error_;
  return &cuda_;
}

Result<const NV_ENCODE_API_FUNCTION_LIST*> LoadedDriver::nvenc() {
  std::call_once(nvenc_once_, [this] {
    auto library = SharedLibrary::open(nvenc_name_);
    if (!library) {
      nvenc_error_ = std::move(library).error();
      return;
    }
    NvencEntryPoints entry_points;
    for (auto bound :
         {(*library)->bind(entry_points.get_max_supported_version,
                           "NvEncodeAPIGetMaxSupportedVersion"),
          (*library)->bind(entry_points.create_instance, "NvEncodeAPICreateInstance")}) {
      if (!bound) {
        nvenc_error_ = std::move(bound).error();
        return;
      }
    }
    // The version and completeness checks run only after both exported entry points have bound.
    auto list = look_up_nvenc(entry_points);
    if (!list) {
      nvenc_error_ = std::move(list).error();
      return;
    }
    nvenc_library_ = std::move(*library);
    nvenc_ = *list;
  });
  if (nvenc_error_) return *nvenc_error_;
  return &nvenc_;
}

Driver& system_driver() {
  // A function-local static, built on the first call. Nothing is opened until cuda() or nvenc() is
  // first called.
  static LoadedDriver driver("libcuda.so.1", "libnvidia-encode.so.1");
  return driver;
}

}  // namespace vorlune::cuda
