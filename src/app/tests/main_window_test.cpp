// The real executable on the test display: its one window appears with the configured identity,
// size and frame, and a screenshot of it is kept.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorlune/test_env/scratch_dir.hpp"
#include "vorlune/test_env/skips.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// An X tool's output. Each is bounded: one that hangs fails the test naming it instead of holding
// it to ctest's time-out. `needed` false: the output is only kept for a look, and a tool that hangs
// is named on stderr without failing the test.
std::string output_of(const std::string& command, bool needed = true) {
  std::string out;
  FILE* pipe = ::popen(("timeout -k 2 10 " + command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 124) {
    if (needed) ADD_FAILURE() << "no answer within 10 s: " << command;
    else std::fprintf(stderr, "no answer within 10 s, nothing kept: %s\n", command.c_str());
  }
  return out;
}

bool on_path(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null").c_str()) == 0; }

std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class RunningApp {
 public:
  explicit RunningApp(const fs::path& scratch) {
    fs::create_directories(scratch);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", scratch.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      ::execl(VORLUNE_EXE, VORLUNE_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RunningApp() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Whether the program has ended already; if so, how (its wait status) in `status`.
  bool ended(int& status) {
    reaped_ = reaped_ || ::waitpid(pid_, &status, WNOHANG) == pid_;
    return reaped_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(AppWindow, TheMainWindowOpensFramelessAt760By680) {
  if (!std::getenv("DISPLAY")) VORLUNE_SKIP_OR_FAIL() << "DISPLAY is not set (start the local stack for a display)";
  if (!on_path("xdotool")) VORLUNE_SKIP_OR_FAIL() << "xdotool is not installed";
  // Settled after the program has ended (`app` goes first).
  const vorlune::test_env::ScratchDir scratch_dir("vorlune-app-window-");
  ASSERT_FALSE(scratch_dir.empty()) << "no scratch folder";
  const fs::path& scratch = scratch_dir.path();
  RunningApp app(scratch);
  ASSERT_GT(app.pid(), 0);

  std::string window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (window.empty() && std::chrono::steady_clock::now() < deadline) {
    window = output_of("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " --name '^Vorlune$'");
    window = window.substr(0, window.find('\n'));
    if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    ASSERT_FALSE(app.ended(status)) << "the program ended before its window appeared: " << how_it_ended(status);
  }
  ASSERT_FALSE(window.empty()) << "no visible window titled Vorlune within 30 s";

  const std::string info = output_of("xwininfo -id " + window);
  EXPECT_NE(info.find("Width: 760"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 680"), std::string::npos) << info;
  // No native frame: the Motif hints ask for no decorations (flags bit 1 set, decorations 0).
  const std::string hints = output_of("xprop -id " + window + " _MOTIF_WM_HINTS");
  EXPECT_NE(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;
  const std::string wm_class = output_of("xprop -id " + window + " WM_NAME");
  EXPECT_NE(wm_class.find("\"Vorlune\""), std::string::npos) << wm_class;

  const char* output = std::getenv("VORLUNE_TEST_OUTPUT");
  const fs::path shots = output ? fs::path(output) : scratch;
  fs::create_directories(shots);
  // The screenshot is for a person to look at, not part of the verdict: ImageMagick's import has
  // been seen to hang on a busy shared display.
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the page paint
  (void)output_of("import -window " + window + " '" + (shots / "foundation-main-window.png").string() + "'", false);
}

}  // namespace
