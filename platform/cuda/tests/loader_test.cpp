/*
 * Tests LoadedDriver, which opens a CUDA library and an NVENC library by the names it is given and
 * binds their entry points by name. It is run against libraries that do not exist, against libm
 * (which loads but lacks the symbols) and against the stub library, which exports the entry points
 * but reports no device and an NVENC API of 10.0. Each failure is checked for its exact message,
 * and one test checks that threads racing on nvenc() share a single version query.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <thread>
#include <vector>

#include "vorlune/cuda/driver.hpp"
#include "vorlune/cuda/primary_context.hpp"

namespace vorlune::cuda {
namespace {

TEST(CudaLoader, MissingLibrariesGiveCleanErrorsEveryTime) {
  LoadedDriver driver("libvorlune-no-such-cuda.so.1", "libvorlune-no-such-nvenc.so.1");
  // Two passes check that a failed load gives the same error text on the second call as on the
  // first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto cuda = driver.cuda();
    ASSERT_FALSE(cuda.ok());
    EXPECT_EQ(cuda.error().message(), "carregar libvorlune-no-such-cuda.so.1 falhou");
    ASSERT_EQ(cuda.error().causes().size(), 1u);
    EXPECT_NE(cuda.error().causes()[0].find("libvorlune-no-such-cuda.so.1"), std::string::npos);

    auto nvenc = driver.nvenc();
    ASSERT_FALSE(nvenc.ok());
    EXPECT_EQ(nvenc.error().message(), "carregar libvorlune-no-such-nvenc.so.1 falhou");
  }
  // probe_cuda returns false on a load failure instead of passing the error on.
  EXPECT_FALSE(probe_cuda(driver));
}

TEST(CudaLoader, LibraryWithoutTheEntryPointsIsRefused) {
  // libm.so.6 loads on a glibc system but exports neither cuInit nor the NVENC version query, so
  // each library opens and then fails at binding.
  LoadedDriver driver("libm.so.6", "libm.so.6");
  auto cuda = driver.cuda();
  ASSERT_FALSE(cuda.ok());
  EXPECT_EQ(cuda.error().full_text(), "símbolo cuInit ausente em libm.so.6");
  auto nvenc = driver.nvenc();
  ASSERT_FALSE(nvenc.ok());
  EXPECT_EQ(nvenc.error().full_text(),
            "símbolo NvEncodeAPIGetMaxSupportedVersion ausente em libm.so.6");
}

TEST(CudaLoader, BindsTheDriverEntryPointsByName) {
  // The stub exports cuDevicePrimaryCtxRelease_v2, yet the field checked is
  // cuDevicePrimaryCtxRelease, so the loader binds the versioned name to it.
  LoadedDriver driver(VORLUNE_STUB_DRIVER_LIBRARY, VORLUNE_STUB_DRIVER_LIBRARY);
  auto cuda = driver.cuda();
  ASSERT_TRUE(cuda.ok()) << cuda.error().full_text();
  EXPECT_NE((*cuda)->cuDevicePrimaryCtxRelease, nullptr);
  EXPECT_NE((*cuda)->cuCtxSetCurrent, nullptr);

  // The stub has no device: the probe fails and the context error names the call.
  EXPECT_FALSE(probe_cuda(driver));
  // cuInit runs first; the stub returns 100, and its cuGetErrorName turns that into the name in
  // the expected text.
  auto context = retain_primary_context(driver, MakeCurrent::yes);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().full_text(), "cuInit falhou: CUDA_ERROR_NO_DEVICE (100)");

  // The stub's NVENC speaks 10.0 only.
  auto nvenc = driver.nvenc();
  // The stub reports (10 << 4) | 0 = 160, which is below 11.1, so the function list is refused.
  ASSERT_FALSE(nvenc.ok());
  EXPECT_EQ(nvenc.error().full_text(),
            "driver NVENC suporta só a API 10.0, é preciso 11.1 ou mais recente");
}

TEST(CudaLoader, NvencIsLookedUpOnceEvenWhenThreadsRace) {
  // Held open here so that its counter survives the driver's dlclose after the failed look-up.
  void* stub = dlopen(VORLUNE_STUB_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(stub, nullptr);
  // Opening the same path again returns the same loaded image, so the driver's look-up increments
  // this same counter.
  auto* queries = static_cast<int*>(dlsym(stub, "stub_version_queries"));
  ASSERT_NE(queries, nullptr);
  LoadedDriver driver(VORLUNE_STUB_DRIVER_LIBRARY, VORLUNE_STUB_DRIVER_LIBRARY);
  std::vector<std::thread> threads;
  // Each thread writes its own int; a vector<bool> would pack the flags into shared words.
  std::vector<int> failed(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&driver, &failed, i] { failed[i] = driver.nvenc().ok() ? 0 : 1; });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failed) EXPECT_EQ(f, 1);

  // All eight threads failed, but the version was queried once, so the failed result is kept and
  // handed to every caller.
  EXPECT_EQ(*queries, 1);
  dlclose(stub);
}

TEST(CudaLoader, SystemDriverWithoutNvidiaLibraries) {
  // With a real libcuda installed this case cannot be shown, so the test is skipped under a named
  // reason.
  if (void* present = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL)) {
    dlclose(present);
    VORLUNE_SKIP_ALLOWED("nvidia-driver-present");
  }
  auto cuda = system_driver().cuda();
  ASSERT_FALSE(cuda.ok());
  EXPECT_EQ(cuda.error().message(), "carregar libcuda.so.1 falhou");
  // The overload without a driver also reports no hardware path here.
  EXPECT_FALSE(probe_cuda());
}

}  // namespace
}  // namespace vorlune::cuda
