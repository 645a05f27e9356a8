/*
 * Builds the window list. enumerate_windows gives every candidate, and is_capturable_window keeps
 * the visible, readable, non-child, non-tool ones. describe_window then drops the application's
 * own window and untitled ones and attaches a process name. The result is stable-sorted by
 * lower-cased title and can be written as a JSON array of id, title and process_name objects.
 */
#include "vorlune/publisher/window_list.hpp"

#include <algorithm>

#include "vorlune/publisher/text.hpp"

namespace vorlune::publisher {

std::string api_call_failed(std::string_view system_text) {
  return "A Windows API call failed: " + std::string(system_text);
}

// The checks stop at the first refusal, so style is only asked of visible windows whose client
// rect can be read.
bool is_capturable_window(x11::WindowSystem& system, x11::WindowId window) {
  if (!system.is_visible(window)) return false;
  if (!system.client_rect_readable(window)) return false;
  const x11::WindowStyle style = system.style(window);
  return !style.child && !style.tool_window;
}

namespace {

// Every failure falls back to the em dash rather than dropping the window: a zero pid, no image
// name, or a name that is empty or ill-formed UTF-8 once cut at its first zero byte.
std::string process_name_of(x11::WindowSystem& system, x11::WindowId window) {
  const std::uint32_t pid = system.owner_pid(window);
  if (pid == 0) return std::string(unknown_process_name);
  const auto image = system.process_image_name(pid);
  if (!image) return std::string(unknown_process_name);
  const std::string_view name = up_to_nul(*image);
  if (name.empty() || utf8_error(name)) return std::string(unknown_process_name);
  return std::string(name);
}

}  // namespace

std::optional<WindowInfo> describe_window(x11::WindowSystem& system, x11::WindowId window,
                                          std::optional<x11::WindowId> own_window) {
  // The own window is refused before its title is asked for. Titles are not cut at a zero byte,
  // and empty ones are blank and so dropped.
  if (own_window && *own_window == window) return std::nullopt;
  auto title = system.title(window);
  if (!title) return std::nullopt;
  if (utf8_error(*title)) return std::nullopt;
  if (is_blank(*title)) return std::nullopt;
  return WindowInfo{window, std::move(title).value(), process_name_of(system, window)};
}

// Equal lower-cased forms are neither less than the other, so "Editor" and "editor" keep their
// enumeration order under stable_sort. A title that is a prefix of another sorts first: "ab"
// before "abc".
bool window_title_less(std::string_view a, std::string_view b) {
  const std::string la = to_lower_full(a);
  const std::string lb = to_lower_full(b);
  const std::size_t common = std::min(la.size(), lb.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto ca = static_cast<unsigned char>(la[i]);
    const auto cb = static_cast<unsigned char>(lb[i]);
    if (ca != cb) return ca < cb;
  }
  return la.size() < lb.size();
}

Result<std::vector<WindowInfo>> list_windows(x11::WindowSystem& system, std::optional<x11::WindowId> own_window) {
  auto all = system.enumerate_windows();
  if (!all) return Error(api_call_failed(all.error().message()));
  std::vector<x11::WindowId> capturable;
  // All capturable windows are gathered before any title or pid is asked for.
  for (x11::WindowId w : *all) {
    if (is_capturable_window(system, w)) capturable.push_back(w);
  }
  std::vector<WindowInfo> out;
  for (x11::WindowId w : capturable) {
    if (auto info = describe_window(system, w, own_window)) out.push_back(std::move(*info));
  }
  if (out.size() >= 2) {
    std::stable_sort(out.begin(), out.end(),
                     [](const WindowInfo& a, const WindowInfo& b) { return window_title_less(a.title, b.title); });
  }
  return out;
}

void write_window_info_json(const WindowInfo& info, json::Writer& writer) {
  writer.begin_object();
  writer.key("id").number(info.id);
  writer.key("title").string(info.title);
  writer.key("process_name").string(info.process_name);
  writer.end_object();
}

std::string window_list_json(const std::vector<WindowInfo>& list) {
  json::Writer writer;
  writer.begin_array();
  for (const auto& info : list) write_window_info_json(info, writer);
  writer.end_array();
  return std::move(writer).str();
}

}  // namespace vorlune::publisher
