// Window moves from the drag region, with a real pointer (xdotool, XTest) and openbox. The
// pointer is shared by everything on a display, so these run on a private one (with_display.sh
// --private).

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "test_app.hpp"

namespace vorlune::shell::testing {
namespace {

using nlohmann::json;

TEST(ShellWindow, DragRegionMovesTheWindowOnlyFromTheMarkedElement) {
  TestApp app;
  std::mutex mutex;
  std::condition_variable ready_changed;
  bool ready = false;
  AppHandle* handle = nullptr;
  // The page calls ready after two animation frames, so it has been laid out before the pointer
  // moves. Returning true marks the call as handled here.
  app.extra = [&](Invoke& call) {
    if (call.command != "ready") return false;
    {
      std::lock_guard lock(mutex);
      ready = true;
    }
    ready_changed.notify_all();
    call.responder->resolve("null");
    return true;
  };
  json moves;
  std::thread driver;
  // Setup supplies the native window id, but the page may not have loaded yet, so the driver
  // thread waits for ready itself.
  app.on_setup = [&](AppHandle& app_handle) {
    handle = &app_handle;
    auto xid = static_cast<unsigned long>(app_handle.window("main")->native_handle());
    // No "mousemove --sync": it waits forever when the pointer is already where it is sent.
    driver = std::thread([&, xid] {
      {
        std::unique_lock lock(mutex);
        // If ready does not come within 20 s, the app exits with 1, and the final ASSERT reports
        // that as a page that never became ready.
        if (!ready_changed.wait_for(lock, std::chrono::seconds(20), [&] { return ready; })) {
          handle->exit(1);
          return;
        }
      }
      XDisplay x;
      // Presses at a point of the page and drags by (150, 100); returns how far the window went.
      auto drag_from = [&](int page_x, int page_y) {
        auto before = x.geometry(xid);
        std::string command = "xdotool mousemove " + std::to_string(before.x + page_x) + " " +
                              std::to_string(before.y + page_y) + " sleep 0.2 mousedown 1 sleep 0.3 mousemove " +
                              std::to_string(before.x + page_x + 150) + " " + std::to_string(before.y + page_y + 100) +
                              " sleep 0.3 mouseup 1 sleep 0.3";
        int status = std::system(command.c_str());
        auto after = x.geometry(xid);
        // Each result is [xdotool exit status, dx, dy].
        return json{status, after.x - before.x, after.y - before.y};
      };
      // x 20 lands on the 40px logo span, x 740 on the button pushed to the right end, and x 380
      // on the bare region between them.
      moves["child"] = drag_from(20, 17);
      moves["button"] = drag_from(740, 17);
      moves["bar"] = drag_from(380, 17);
      auto before = x.geometry(xid);
      std::string double_click = "xdotool mousemove " + std::to_string(before.x + 380) + " " +
                                 std::to_string(before.y + 17) + " sleep 0.2 click --repeat 2 --delay 60 1 sleep 0.5";
      int status = std::system(double_click.c_str());
      auto after = x.geometry(xid);
      // The double-click records size, not offset: a window that cannot be maximized keeps its 760
      // by 680 size.
      moves["double_click"] = {status, after.width, after.height};
      handle->exit(0);
    });
  };
  auto files = page_with_script(R"JS(
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    await shell.invoke('ready');
  )JS",
                                "<div data-vorlune-drag-region style=\"height:34px;display:flex;justify-content:space-between;"
                                "background:#222\"><span style=\"width:40px;background:#444\">logo</span>"
                                "<button style=\"width:40px\">x</button></div>");
  auto code = app.run(test_context(files, main_window()));
  // run returns once the driver calls exit, and the thread is joined before moves is read.
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code.ok()) << code.error().full_text();
  ASSERT_EQ(*code, 0) << "the page never became ready";
  EXPECT_EQ(moves["child"], json::parse("[0,0,0]")) << "a press on a child of the region does not move";
  EXPECT_EQ(moves["button"], json::parse("[0,0,0]")) << "a press on a button does not move";
  EXPECT_EQ(moves["bar"], json::parse("[0,150,100]")) << "a press on the region itself moves the window";
  EXPECT_EQ(moves["double_click"], json::parse("[0,760,680]")) << "a fixed window is not maximised";
}

}  // namespace
}  // namespace vorlune::shell::testing
