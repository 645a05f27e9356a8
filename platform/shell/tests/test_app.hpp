#pragma once
// Runs the real shell on a test page served from a fake asset source, with a handler of test
// commands, under a watchdog so that a test fails instead of hanging.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vorlune/shell/shell.hpp"

struct _XDisplay;

namespace vorlune::shell::testing {

using Files = std::map<std::string, std::string>;

// An asset source over an in-memory map (keys like "/index.html").
AssetSource files_source(Files files);

// The authority of the application's window "main": the window and event commands it uses,
// plus "plugin:path|join" (permitted but not built into this shell).
std::shared_ptr<const CommandAuthority> main_window_authority();

AppContext test_context(Files files, WindowSettings window = {});

// The application's window as its configuration describes it (760 x 680, fixed size, no native
// frame), titled "shell test".
WindowSettings main_window();

// A page whose module script runs `body` with `shell`, `report(name, value)`, `outcome(promise)`,
// `done()` and `sleep(ms)` in scope.
Files page_with_script(const std::string& body, const std::string& extra_html = "");

// Ends the process when a test overruns its time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

// The test commands: "report" {name, value}, "done", "echo" (answers its arguments), "fail"
// (rejects with "boom"), "later" (answers "late" from a runtime thread), "drop" (never answers),
// "raw" (answers the number of raw bytes), "bad_utf8" (answers a string that is not UTF-8), "emit" {event, payload, count} (emits from a runtime
// thread, then answers).
class TestApp {
 public:
  // Commands tried before the standard ones.
  std::function<bool(Invoke&)> extra;
  std::function<void(AppHandle&)> on_setup;
  std::function<void(AppHandle&)> on_exit;  // the builder's exit hook, when set

  Result<int> run(AppContext context, std::chrono::seconds limit = std::chrono::seconds(60));

  nlohmann::json report(const std::string& name) const;
  std::map<std::string, nlohmann::json> reports() const;
  int app_calls() const { return app_calls_.load(); }

 private:
  bool handle(Invoke& call);
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> reports_;
  std::atomic<int> app_calls_{0};
};

// A private Xlib connection for checking what the window manager sees.
class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  _XDisplay* get() const { return display_; }
  // The window's property as 32-bit items (empty when absent).
  std::vector<long> cardinals(unsigned long window, const char* property, const char* type = nullptr) const;
  std::string utf8_property(unsigned long window, const char* property) const;
  bool exists(unsigned long window) const;
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry geometry(unsigned long window) const;

 private:
  _XDisplay* display_;
};

}  // namespace vorlune::shell::testing
