// The list over the X display with the application's window "main" found through the shell.

#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <algorithm>

#include "vorlune/publisher/window_list.hpp"
#include "vorlune/shell/shell.hpp"
#include "x11_test_display.hpp"

namespace vorlune::publisher {
namespace {

// A shell window that always reports the label "main" and the handle it was built with, zero
// included.
class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::int64_t handle) : handle_(handle) {}
  std::string label() const override { return "main"; }
  std::int64_t native_handle() const override { return handle_; }

 private:
  std::int64_t handle_;
};

// A shell whose only knowledge is which "main" window it has, if any.
class FakeApp final : public shell::AppHandle {
 public:
  explicit FakeApp(std::shared_ptr<shell::Window> main) : main_(std::move(main)) {}
  void emit(std::string_view, std::string) override {}
  // Only the label "main" finds a window; any other label gets a null pointer.
  std::shared_ptr<shell::Window> window(std::string_view label) const override {
    return label == "main" ? main_ : nullptr;
  }
  // The remaining overrides do nothing, except run_on_main, which runs the function at once on the
  // calling thread.
  boost::asio::any_io_executor runtime() const override { return {}; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

 protected:
  void* state_ptr(std::type_index, const char*) const override { return nullptr; }

 private:
  std::shared_ptr<shell::Window> main_;
};

// Matches by id after widening the X window to the int64 that WindowInfo holds.
bool listed(const std::vector<WindowInfo>& list, Window w) {
  return std::any_of(list.begin(), list.end(), [&](const WindowInfo& i) { return i.id == static_cast<std::int64_t>(w); });
}

TEST(AppWindowList, LeavesOutOnlyTheShellsMainWindow) {
  auto display = x11::testing::TestDisplay::open();
  // With no test display the test stops here and reports why_none's reason.
  if (!display) VORLUNE_SKIP_OR_FAIL() << x11::testing::TestDisplay::why_none();
  const Window main = display->create({.utf8_title = "Vorlune"});
  const Window other = display->create({.utf8_title = "Editor"});
  // Both windows are mapped so that they are visible and pass is_capturable_window.
  ASSERT_TRUE(display->map(main));
  ASSERT_TRUE(display->map(other));

  struct Case {
    const char* name;
    std::shared_ptr<shell::Window> main_window;
    bool main_listed;
  };
  // A zero handle is treated like having no main window, so the main window stays listed in the
  // last two cases.
  const Case cases[] = {
      {"the shell's main window", std::make_shared<FakeWindow>(static_cast<std::int64_t>(main)), false},
      {"no main window", nullptr, true},
      {"a main window without a handle", std::make_shared<FakeWindow>(0), true},
  };
  for (const auto& c : cases) {
    FakeApp app(c.main_window);
    auto list = list_windows(app);
    ASSERT_TRUE(list.ok()) << list.error().full_text();
    EXPECT_EQ(listed(*list, main), c.main_listed) << c.name;
    // The other window is listed in every case, so only the main window is removed. Other windows
    // on the display are not checked.
    EXPECT_TRUE(listed(*list, other)) << c.name;
  }
}

}  // namespace
}  // namespace vorlune::publisher
