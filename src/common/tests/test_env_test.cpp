#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vorlune/test_env/scratch_dir.hpp"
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

namespace fs = std::filesystem;

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What a test that makes a scratch folder (with a file in it) and then `fails` or passes leaves
// in a TMPDIR of its own, and what it said. It runs in a child process, where its failure is
// the child's copy of the running test's and fails nothing here.
struct Left {
  std::vector<fs::path> entries;
  std::string said;
};
Left left_by_a_test(const fs::path& top, bool fails) {
  const fs::path tmp = top / (fails ? "failing" : "passing");
  const fs::path said = top / (fails ? "failing.out" : "passing.out");
  fs::create_directories(tmp);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    {
      const ScratchDir dir("vorlune-case-");
      std::ofstream(dir.path() / "what-failed") << "the explanation\n";
      if (fails) ADD_FAILURE() << "fails on purpose";
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Left left{{}, text_of(said)};
  for (const auto& entry : fs::directory_iterator(tmp)) left.entries.push_back(entry.path());
  return left;
}

TEST(TestEnv, AScratchFolderGoesWhenItsTestPassedAndIsKeptAndNamedWhenItFailed) {
  const ScratchDir top("vorlune-scratch-cases-");
  ASSERT_FALSE(top.empty());

  const Left passed = left_by_a_test(top.path(), false);
  EXPECT_TRUE(passed.entries.empty()) << passed.entries.front();
  EXPECT_EQ(passed.said.find("kept"), std::string::npos) << passed.said;

  const Left failed = left_by_a_test(top.path(), true);
  ASSERT_EQ(failed.entries.size(), 1u) << failed.said;
  const fs::path kept = failed.entries.front();
  EXPECT_EQ(kept.filename().string().rfind("vorlune-case-", 0), 0u) << kept;
  EXPECT_EQ(text_of(kept / "what-failed"), "the explanation\n");
  EXPECT_NE(failed.said.find("kept for a look: " + kept.string() + "\n"), std::string::npos) << failed.said;
}

}  // namespace
}  // namespace vorlune::test_env
