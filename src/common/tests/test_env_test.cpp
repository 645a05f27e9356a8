#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vorlune/test_env/skips.hpp"

namespace vorlune::test_env {
namespace {

// Sets VORLUNE_REQUIRE_ALL for one scope, restoring what was there.
class StrictVariable {
 public:
  explicit StrictVariable(const char* value) {
    if (const char* old = std::getenv(strict_variable)) old_ = old;
    if (value) ::setenv(strict_variable, value, 1);
    else ::unsetenv(strict_variable);
  }
  ~StrictVariable() {
    if (old_) ::setenv(strict_variable, old_->c_str(), 1);
    else ::unsetenv(strict_variable);
  }

 private:
  std::optional<std::string> old_;
};

TEST(TestEnv, StrictModeIsOnForAnyValueButEmptyAndZero) {
  const struct {
    const char* value;
    bool strict;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    StrictVariable set(c.value);
    EXPECT_EQ(strict(), c.strict) << (c.value ? c.value : "(unset)");
  }
}

TEST(TestEnv, AllowedSkipReasonsComeFromTheListAndAnUnlistedKeyHasNone) {
  const std::string driver = allowed_skip_reason("nvidia-driver-present");
  EXPECT_NE(driver.find("libcuda.so.1"), std::string::npos) << driver;
  EXPECT_NE(driver[0], ' ') << "the reason starts after the padding";
  EXPECT_EQ(allowed_skip_reason("nvidia-driver"), "") << "a key's prefix is not the key";
  EXPECT_EQ(allowed_skip_reason("DISPLAY"), "");
}

// A skip for a missing part fails in strict mode, with its reason; without it, it skips.
TEST(TestEnv, SkipForAMissingPartFailsInStrictModeWithItsReason) {
  auto body = [] { VORLUNE_SKIP_OR_FAIL() << "the X display :987 (DISPLAY) cannot be opened"; };
  {
    StrictVariable set("1");
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      body();
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.GetTestPartResult(0).fatally_failed());
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(":987 (DISPLAY) cannot be opened"), std::string::npos);
  }
  {
    StrictVariable set(nullptr);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      body();
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.GetTestPartResult(0).skipped());
  }
}

}  // namespace
}  // namespace vorlune::test_env
