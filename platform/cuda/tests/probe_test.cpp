/*
 * Drives probe_cuda and retain_primary_context through FakeDriver, which logs each call, counts
 * the contexts retained and fails any call it is told to. The tests check the exact order of calls
 * and that a failure stops the sequence with nothing left retained. They also check that a
 * retained primary context is shared and released only when its last holder lets go.
 */
#include <gtest/gtest.h>

#include "fake_driver.hpp"
#include "vorlune/cuda/primary_context.hpp"

namespace vorlune::cuda {
namespace {

using testing::FakeDriver;
using Calls = std::vector<std::string>;

TEST(CudaProbe, RetainsAndReleasesThePrimaryContextOfDeviceZero) {
  FakeDriver driver;
  EXPECT_TRUE(probe_cuda(driver));
  // The probe releases what it retained and never makes the context current.
  EXPECT_EQ(driver.calls, (Calls{"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain",
                                 "cuDevicePrimaryCtxRelease"}));
  EXPECT_EQ(driver.retained_contexts, 0);
  EXPECT_TRUE(driver.made_current.empty());
}

TEST(CudaProbe, AnyFailureMeansNoHardwarePath) {
  for (const char* step : {"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain"}) {
    FakeDriver driver;
    // Each step in turn is failed with status 100.
    driver.fail(step, 100);
    EXPECT_FALSE(probe_cuda(driver)) << step;
    EXPECT_EQ(driver.calls.back(), step) << "nothing is tried after the failing call";
    EXPECT_EQ(driver.retained_contexts, 0) << step;
  }
  FakeDriver unloadable;
  // The CUDA table cannot be obtained, so no driver call is made and the log stays empty.
  unloadable.cuda_load_error = Error("carregar libcuda.so.1 falhou");
  EXPECT_FALSE(probe_cuda(unloadable));
  EXPECT_TRUE(unloadable.calls.empty());
}

TEST(CudaPrimaryContext, MadeCurrentAndReleasedWithItsLastHolder) {
  FakeDriver driver;
  auto context = retain_primary_context(driver, MakeCurrent::yes);
  ASSERT_TRUE(context.ok()) << context.error().full_text();
  EXPECT_EQ(driver.made_current, std::vector<CUcontext>{(*context)->get()});
  // The copy keeps the context alive after the first holder is overwritten by an error; the count
  // drops only when the copy resets.
  auto second_holder = *context;
  context = Error("dropped");
  EXPECT_EQ(driver.retained_contexts, 1);
  second_holder.reset();
  EXPECT_EQ(driver.retained_contexts, 0);
}

TEST(CudaPrimaryContext, FailingSetCurrentReleasesTheRetainedContext) {
  FakeDriver driver;
  // The context is already retained when cuCtxSetCurrent fails, so it must be released before the
  // error returns, which leaves the count at 0.
  driver.fail("cuCtxSetCurrent", 201);
  auto context = retain_primary_context(driver, MakeCurrent::yes);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().full_text(), "cuCtxSetCurrent falhou: CUDA_ERROR_FAKE (201)");
  EXPECT_EQ(driver.calls.back(), "cuDevicePrimaryCtxRelease");
  EXPECT_EQ(driver.retained_contexts, 0);
}

}  // namespace
}  // namespace vorlune::cuda
