// A library that exports the driver's entry points the loader binds, standing in for
// libcuda.so.1 and libnvidia-encode.so.1 on a machine without them: no device, an old NVENC.
#include <cstdint>

extern "C" {
int cuInit(unsigned int) { return 100; }  // CUDA_ERROR_NO_DEVICE
int cuDeviceGet(int*, int) { return 100; }
int cuDevicePrimaryCtxRetain(void**, int) { return 100; }
int cuDevicePrimaryCtxRelease_v2(int) { return 0; }
int cuCtxSetCurrent(void*) { return 0; }
int cuGetErrorName(int error, const char** name) {
  *name = error == 100 ? "CUDA_ERROR_NO_DEVICE" : "CUDA_ERROR_UNKNOWN";
  return 0;
}

int stub_version_queries = 0;
int NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
  ++stub_version_queries;
  *version = (10u << 4) | 0u;
  return 0;
}
int NvEncodeAPICreateInstance(void*) { return 0; }
}
