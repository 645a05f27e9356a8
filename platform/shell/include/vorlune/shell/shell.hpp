#pragma once
// The desktop shell: one GTK window per WindowSettings, a WebKitGTK webview serving the embedded
// pages through the "vorlune" URI scheme, the page's script bridge, managed state, events, built-in
// window commands guarded by the command authority, and an async runtime for slow commands.
//
// A window only ever shows pages of "vorlune://localhost": other navigations are refused, a clicked
// web or mail link opens in the desktop's default handler, and no new window opens.
//
// The top frame of such a page, and no other frame, sees one global object, `window.__VORLUNE_SHELL__`:
//   invoke(cmd: string, args?: object | ArrayBuffer | Uint8Array): Promise<any>
//       resolves with the command's JSON result, rejects with its error (a string for the
//       application's commands and for the shell's own refusals).
//   listen(event: string, handler: (e: {event: string, payload: any, id: number}) => void): Promise<() => Promise<void>>
//       registers through "plugin:event|listen"; the returned function unregisters ("plugin:event|unlisten").
//   label: string — the label of the window that shows the page.
// Elements carrying the attribute `data-vorlune-drag-region` (empty value) start a window move on a
// left press ("plugin:window|start_dragging"), and toggle maximise on a double press.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorlune/error.hpp"

namespace vorlune::shell {

// ---- Configuration handed to the shell (filled by the application's configuration) ----

// The shell's 61 window keys; defaults are the values the shell gives an absent key. All are kept,
// so that a configuration reads the same on every platform; on GTK/WebKitGTK only these take
// effect: label, url, create, user_agent, center, x, y, width, height, min_/max_width and _height,
// resizable, maximizable, closable, title, fullscreen, focus, focusable, maximized, visible,
// decorations, always_on_bottom, always_on_top, visible_on_all_workspaces, skip_taskbar, devtools
// and javascript_disabled. The others are read and ignored here.
struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a path inside the embedded pages
  bool create = true;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::optional<std::string> title;  // unset: the shell's default title
  bool fullscreen = false, focus = true, focusable = true, transparent = false, maximized = false;
  bool visible = true, decorations = true, always_on_bottom = false, always_on_top = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<std::string> theme;
  std::string title_bar_style = "visible";
  std::optional<std::string> traffic_light_position;
  bool hidden_title = false, accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier, additional_browser_args;
  bool shadow = true;
  std::optional<std::string> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;
  bool javascript_disabled = false, allow_link_preview = true, disable_input_accessory_view = false;
  std::optional<std::string> data_directory, data_store_identifier;
  std::string scroll_bar_style = "default";
  std::optional<std::string> activity_name, created_by_activity_name, requested_by_scene_identifier;
  bool general_autofill_enabled = true;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]".
Result<SemVer> parse_semver(std::string_view text);

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppSettings {
  std::string identifier, product_name, version;
  std::vector<WindowSettings> windows;
  std::optional<std::string> csp;  // no policy: each document's own applies
  std::string frontend_dist;       // "../build"
  std::vector<std::string> bundle_icons;
  std::map<std::string, std::string> plugins;
};

struct RgbaIcon {
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, borrowed constant data
  std::uint32_t width = 0, height = 0;
};

// ---- Command authority ----

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allow;  // commands
  std::vector<std::string> deny;
};
struct PluginPermissions {
  std::vector<std::string> default_set;  // identifiers of the set "default"
  std::map<std::string, PermissionEntry> permissions;
};
using PermissionManifests = std::map<std::string, PluginPermissions>;  // keyed by plug-in key ("core:window")

enum class PageKind { local, remote };
struct CommandGrant {
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  PageKind page = PageKind::local;
  std::optional<std::string> remote_url_pattern;
  std::optional<std::uint64_t> scope;
};
struct AllowedCommandTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // "plugin:window|close" -> grants
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, std::string> command_scopes, global_scopes;
  bool app_commands_gated = false;
};

class CommandAuthority {
 public:
  CommandAuthority(PermissionManifests manifests, AllowedCommandTable table);
  // Whether `command` ("plugin:…" or an application command) may run for a page of `kind`
  // shown in the window labelled `window`. `url` is the calling page's address; a remote grant
  // with a URL pattern matches only when it is given and matches.
  bool permits(std::string_view command, std::string_view window, PageKind kind,
               std::string_view url = {}) const;
  const AllowedCommandTable& table() const { return table_; }
  const PermissionManifests& manifests() const { return manifests_; }

 private:
  PermissionManifests manifests_;
  AllowedCommandTable table_;
};

// ---- Embedded assets: the four asset-source operations over an opaque table ----

class AppHandle;
struct AssetSource {
  std::shared_ptr<const void> table;  // owned heap copy of the application's asset record
  void (*start_hook)(const void* table, AppHandle& app) = nullptr;
  std::optional<std::vector<std::uint8_t>> (*lookup_asset)(const void* table, std::string_view path) = nullptr;
  void (*each_asset)(const void* table,
                     const std::function<void(std::string_view path, std::span<const std::uint8_t> stored)>& visit) = nullptr;
  std::vector<std::string> (*document_digests)(const void* table, std::string_view path) = nullptr;
};

struct AppContext {
  AppSettings settings;
  PackageDetails package;
  std::optional<std::vector<std::uint8_t>> default_window_icon_buffer;  // absent
  RgbaIcon default_window_icon;
  std::shared_ptr<const CommandAuthority> authority;
  AssetSource assets;
  std::optional<std::vector<std::string>> extra;  // absent
};

// ---- Commands from the page ----

// Answers one call of the page exactly once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;  // the result, as JSON text
  virtual void reject(std::string json) = 0;   // the error, as JSON (an error message is a JSON string)
};

struct Invoke {
  std::string command;
  // The call's arguments as JSON text (an object), or raw bytes that are not JSON.
  std::string payload;
  bool payload_is_json = true;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<Responder> responder;
};

// Returns true when it handled (and will answer) the call; false lets the shell answer "not found".
using InvokeHandler = std::function<bool(Invoke&)>;

// The shell's messages for a missing command and for arguments that cannot be read.
std::string not_found_message(std::string_view command);
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_message(std::string_view key);

// ---- The running application ----

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // The native window handle: the X11 window id of the top-level window.
  virtual std::int64_t native_handle() const = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Managed state: exactly one value per type, registered on the builder.
  template <typename T>
  T& state() const {
    return *static_cast<T*>(state_ptr(std::type_index(typeid(T)), typeid(T).name()));
  }

  // Sends an event to every page that listens; callable from any thread. A failure is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
  // The multi-threaded async runtime for slow commands and session tasks.
  virtual boost::asio::any_io_executor runtime() const = 0;
  // Runs `fn` on the main (GTK) thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual void exit(int code) = 0;

 protected:
  // Fatal (aborts with a message naming the type) when the type was never registered.
  virtual void* state_ptr(std::type_index type, const char* type_name) const = 0;
};

class Builder {
 public:
  Builder();  // the shell's defaults
  ~Builder();
  Builder(Builder&&) noexcept;

  // Registers managed state; registering a type twice is fatal.
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), typeid(T).name(), std::move(value));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(std::function<Result<void>(AppHandle&)> hook);
  // Runs once when the application is about to exit (its last window closed, exit() called, or
  // SIGINT, SIGTERM or SIGHUP received): on the main thread, after the windows are gone and while
  // the async runtime still runs. It may wait for the application's own work; it bounds that
  // wait. Until it returns, further signals change nothing.
  Builder& on_exit(std::function<void(AppHandle&)> hook);

  // Creates the windows of the context and runs the event loop on this thread until the last
  // window closes, AppHandle::exit is called, or SIGINT, SIGTERM or SIGHUP arrives. An exit with a non-zero code ends the process
  // with that code; otherwise run returns.
  Result<void> run(AppContext context) &&;
  // The same, but returns the exit code instead of ending the process (tests, benchmarks).
  Result<int> run_until_exit(AppContext context) &&;

  // Environment read by run: VORLUNE_WEBDRIVER=1 allows WebKitWebDriver automation;
  // VORLUNE_WEBVIEW_CONSOLE=1 forwards the pages' console output to stderr; "all" also turns on
  // WebKit's own console writer (on stdout), which reports security and network errors too.
 private:
  void manage_erased(std::type_index type, const char* type_name, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlune::shell
