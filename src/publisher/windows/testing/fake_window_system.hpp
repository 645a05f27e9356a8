/*
 * Stands in for x11::WindowSystem with answers a test sets. Each FakeWindow holds one window's
 * facts, and FakeWindowSystem looks ids up in its windows vector; monitor, device-name and
 * display-mode answers come from deques through next. Ids with no FakeWindow read as invisible,
 * unreadable, default-styled, untitled, ownerless and rectless. Enumerate, title, pid, rect,
 * monitor, device-name and settings questions are recorded in calls so a test can check their
 * order; visibility, rect readability, style, image name and last error are not recorded.
 */
#pragma once
// A window system whose answers a test sets, for the cases a real X server cannot be made to show.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlune/x11/window_system.hpp"

namespace vorlune::publisher::testing {

struct FakeWindow {
  x11::WindowId id = 0;
  std::string title;
  bool title_decodable = true;
  std::uint32_t pid = 100;
  std::optional<std::string> image = "app";  // the process's executable name
  bool visible = true;
  bool rect_readable = true;
  x11::WindowStyle style{};
  // Answers of successive window_rect() calls; the last one repeats.
  std::deque<Result<x11::Rect>> rects{x11::Rect{0, 0, 640, 480}};
};

// Answers of successive calls; the last one repeats.
template <typename T>
T next(std::deque<T>& answers) {
  // The deque must not be empty. Its last answer is kept, so {a, b} answers a, then b, then b
  // again on every later call.
  T value = answers.front();
  if (answers.size() > 1) answers.pop_front();
  return value;
}

class FakeWindowSystem : public x11::WindowSystem {
 public:
  std::vector<FakeWindow> windows;
  std::optional<std::string> enumerate_error;
  std::deque<std::optional<x11::WindowId>> monitors{x11::WindowId{0x3c}};
  std::deque<std::optional<std::string>> device_names{std::string("screen")};
  std::deque<std::optional<x11::DisplayMode>> modes{x11::DisplayMode{2560, 1440}};
  // Returned by last_error_text whatever call came before. It is the same text window_rect gives
  // for an unknown id.
  std::string pid_error = "BadWindow (invalid Window parameter) (0x00000003)";
  std::vector<std::string> calls;  // which questions were asked, in order

  Result<std::vector<x11::WindowId>> enumerate_windows() override {
    calls.push_back("enumerate");
    if (enumerate_error) return Error(*enumerate_error);
    std::vector<x11::WindowId> ids;
    for (const auto& w : windows) ids.push_back(w.id);
    return ids;
  }
  bool is_visible(x11::WindowId id) override { return find(id) && find(id)->visible; }
  bool client_rect_readable(x11::WindowId id) override { return find(id) && find(id)->rect_readable; }
  x11::WindowStyle style(x11::WindowId id) override { return find(id) ? find(id)->style : x11::WindowStyle{}; }
  Result<std::string> title(x11::WindowId id) override {
    calls.push_back("title " + std::to_string(id));
    auto* w = find(id);
    if (!w || !w->title_decodable) return Error("not text");
    return w->title;
  }
  std::uint32_t owner_pid(x11::WindowId id) override {
    calls.push_back("pid " + std::to_string(id));
    return find(id) ? find(id)->pid : 0;
  }
  std::string last_error_text() override { return pid_error; }
  // Answers with the image of the first window that has this pid, or nothing when no window does.
  std::optional<std::string> process_image_name(std::uint32_t pid) override {
    for (auto& w : windows) {
      if (w.pid == pid) return w.image;
    }
    return std::nullopt;
  }
  Result<x11::Rect> window_rect(x11::WindowId id) override {
    calls.push_back("rect " + std::to_string(id));
    auto* w = find(id);
    if (!w) return Error("BadWindow (invalid Window parameter) (0x00000003)");
    return next(w->rects);
  }
  std::optional<x11::WindowId> primary_monitor() override {
    calls.push_back("monitor");
    return next(monitors);
  }
  std::optional<std::string> monitor_device_name(x11::WindowId) override {
    calls.push_back("device name");
    return next(device_names);
  }
  std::optional<x11::DisplayMode> display_settings(std::string_view name) override {
    calls.push_back("settings " + std::string(name));
    return next(modes);
  }

  FakeWindow* find(x11::WindowId id) {
    for (auto& w : windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }
};

}  // namespace vorlune::publisher::testing
