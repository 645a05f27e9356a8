#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlune/test_env/private_network.hpp"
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

// A TCP listener on 127.0.0.1 at a port the system picks; its descriptor and port.
std::pair<int, int> loopback_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return {-1, 0};
  return {fd, ntohs(addr.sin_port)};
}

// 0 when a connection to 127.0.0.1:`port` is taken, else the errno of the attempt.
int connect_error(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const int error = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// In a child process (one thread, as another user's namespace needs): a listener of the network
// left behind is out of reach from the private one, whose own loopback is up and works.
TEST(TestEnv, APrivateNetworkReachesNoListenerOfTheOneLeftAndHasItsOwnLoopback) {
  auto [outside, port] = loopback_listener();
  ASSERT_GE(outside, 0);
  ASSERT_EQ(connect_error(port), 0) << "the listener takes connections where it was made";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    if (auto lack = enter_private_network()) {
      report = "could not enter: " + *lack;
    } else {
      const int refused = connect_error(port);
      auto [inside, inside_port] = loopback_listener();
      const int own = inside >= 0 ? connect_error(inside_port) : -1;
      report = "outside listener: " + std::string(refused == 0 ? "reached" : std::strerror(refused)) +
               "; own loopback: " + (own == 0 ? "works" : own < 0 ? "no listener" : std::strerror(own));
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  ::close(outside);
  EXPECT_EQ(report, std::string("outside listener: ") + std::strerror(ECONNREFUSED) + "; own loopback: works");
}

}  // namespace
}  // namespace vorlune::test_env
