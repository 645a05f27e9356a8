/*
 * Runs the real shell inside gtest and lets tests read back what happened. A test builds an
 * AppContext from an in-memory file map, a fixed command authority and one window, then calls
 * TestApp::run, which blocks until the app exits and is guarded by a Watchdog thread that ends the
 * process on overrun. Page scripts reach TestApp::handle through the shell bridge: "report" stores
 * values in a mutex-guarded map that the test reads after run returns, and "done" exits the app.
 * XDisplay opens its own Xlib connection so tests can check window properties, existence and
 * root-relative geometry.
 */
#include "test_app.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros such as None and Bool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "vorlune/json_writer.hpp"

namespace vorlune::shell::testing {

// The map moves into a shared_ptr kept as the source's opaque table, and lookup_asset casts it
// back to Files, so the two must stay paired. Keys must match exactly: "/index.html" is found,
// "index.html" is not. A missing path gives nullopt; a found one gives a byte copy.
AssetSource files_source(Files files) {
  AssetSource source;
  source.table = std::make_shared<Files>(std::move(files));
  source.lookup_asset = [](const void* table, std::string_view path) -> std::optional<std::vector<std::uint8_t>> {
    const auto& files = *static_cast<const Files*>(table);
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  };
  return source;
}

// Every key maps to a one-element list holding the same grant, limited to the window "main" and to
// local pages.
std::shared_ptr<const CommandAuthority> main_window_authority() {
  AllowedCommandTable table;
  CommandGrant grant;
  grant.windows = {"main"};
  grant.page = PageKind::local;
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|close",
                          "plugin:window|minimize", "plugin:window|start_dragging",
                          "plugin:window|internal_toggle_maximize", "plugin:path|join"})
    table.allowed[key] = {grant};
  return std::make_shared<CommandAuthority>(PermissionManifests{}, std::move(table));
}

// Exactly one window is configured, a default WindowSettings when the caller passes none.
AppContext test_context(Files files, WindowSettings window) {
  AppContext context;
  context.settings.identifier = "com.kestrafen.vorlune.test";
  context.settings.product_name = "shell test";
  context.settings.windows.push_back(std::move(window));
  context.authority = main_window_authority();
  context.assets = files_source(std::move(files));
  return context;
}

WindowSettings main_window() {
  WindowSettings window;
  // Not "Vorlune": other tests on a shared display look for the application's window by title.
  window.title = "shell test";
  window.width = 760;
  window.height = 680;
  window.resizable = false;
  window.maximizable = false;
  window.decorations = false;
  return window;
}

// Yields two files: index.html, which loads /_app/test.js as a module, and that script, which is
// the prelude followed by `body` inside an async function whose rejection is reported under
// "uncaught".
Files page_with_script(const std::string& body, const std::string& extra_html) {
  // report and outcome map undefined to null so that each value survives JSON. outcome folds a
  // promise into {ok} or {err}, and a non-string rejection becomes "not a string: ..." so tests
  // can compare it.
  const std::string prelude = R"JS(
const shell = window.__VORLUNE_SHELL__;
const report = (name, value) => shell.invoke('report', { name, value: value === undefined ? null : value });
const outcome = (promise) => promise.then((ok) => ({ ok: ok === undefined ? null : ok }), (err) => ({ err: typeof err === 'string' ? err : 'not a string: ' + String(err) }));
const done = () => shell.invoke('done');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const params = new URLSearchParams(location.search);
window.addEventListener('error', (e) => report('uncaught', e.message));
)JS";
  return {
      {"/index.html", "<!doctype html><html><head><meta charset=utf-8><script type=module src=\"/_app/test.js\"></script>"
                      "</head><body style=\"margin:0\">" +
                          extra_html + "</body></html>"},
      {"/_app/test.js", prelude + "(async () => {\n" + body + "\n})().catch((e) => report('uncaught', String(e)));\n"},
  };
}

// The predicate covers spurious wakeups and a destructor that sets finished_ before the wait
// begins. On timeout, _Exit(3) skips destructors and atexit handlers, so a stuck event loop cannot
// block the exit.
Watchdog::Watchdog(std::chrono::seconds limit) {
  thread_ = std::thread([this, limit] {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
      std::fprintf(stderr, "watchdog: the test did not finish within %llds\n", static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
}

// finished_ is set under the lock before notifying so the waiter cannot miss it, and the join
// keeps the members alive while the thread still uses them.
Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  thread_.join();
}

// The watchdog is created first so that its limit covers the whole run, including setup. The
// handler captures this, so the TestApp must outlive the run. on_setup's outcome is ignored and
// setup always succeeds.
Result<int> TestApp::run(AppContext context, std::chrono::seconds limit) {
  Watchdog watchdog(limit);
  Builder builder;
  builder.invoke_handler([this](Invoke& call) { return handle(call); });
  builder.setup([this](AppHandle& app) -> Result<void> {
    if (on_setup) on_setup(app);
    return {};
  });
  if (on_exit) builder.on_exit(on_exit);
  return std::move(builder).run_until_exit(std::move(context));
}

// An unknown name yields a null JSON value. The lookup holds the same mutex that handle takes when
// it stores a report.
nlohmann::json TestApp::report(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = reports_.find(name);
  return it == reports_.end() ? nlohmann::json() : it->second;
}

std::map<std::string, nlohmann::json> TestApp::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

// Every call is counted, including those taken by extra and unknown ones. Returning false tells
// the builder that this handler did not take the command.
bool TestApp::handle(Invoke& call) {
  app_calls_.fetch_add(1);
  if (extra && extra(call)) return true;
  auto args = call.payload_is_json ? nlohmann::json::parse(call.payload, nullptr, false) : nlohmann::json();
  const std::string& command = call.command;
  if (command == "report") {
    std::lock_guard lock(mutex_);
    // A missing name stores under "?", a missing value stores null, and a repeated name overwrites
    // the earlier value.
    reports_[args.value("name", std::string("?"))] = args.value("value", nlohmann::json());
    call.responder->resolve("null");
  } else if (command == "done") {
    // The promise is resolved before exit is requested.
    call.responder->resolve("null");
    call.app->exit(0);
  } else if (command == "echo") {
    // The payload text goes back unchanged, whether JSON or not.
    call.responder->resolve(call.payload);
  } else if (command == "fail") {
    // The rejection is a JSON string literal, so the page receives the string "boom".
    call.responder->reject("\"boom\"");
  } else if (command == "later") {
    // The copied responder keeps the answer possible after handle has returned. The 20 ms sleep
    // makes the answer arrive well after the invoke call returned.
    boost::asio::post(call.app->runtime(), [responder = call.responder] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      responder->resolve("\"late\"");
    });
  } else if (command == "drop") {
    // Handled, but the responder goes away unanswered.
  } else if (command == "bad_utf8") {
    call.responder->resolve("\"caf\xe9!\"");
  } else if (command == "raw") {
    // JSON payloads answer -1; a 5-byte raw body answers 5.
    call.responder->resolve(call.payload_is_json ? "-1" : std::to_string(call.payload.size()));
  } else if (command == "emit") {
    // Defaults are an empty event name, a null payload (dumped as "null") and a count of 1. A
    // count of 3 emits three times on the runtime, then resolves once.
    std::string event = args.value("event", std::string());
    std::string payload = args.value("payload", nlohmann::json()).dump();
    int count = args.value("count", 1);
    boost::asio::post(call.app->runtime(), [app = call.app, responder = call.responder, event, payload, count] {
      for (int i = 0; i < count; ++i) app->emit(event, payload);
      responder->resolve("null");
    });
  } else {
    return false;
  }
  return true;
}

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  // A non-fatal gtest failure is recorded; display_ stays null.
  if (!display_) ADD_FAILURE() << "cannot open the X display";
}
XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(display_);
}

std::vector<long> XDisplay::cardinals(unsigned long window, const char* property, const char* type) const {
  std::vector<long> items;
  Atom actual_type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  // A null type asks for AnyPropertyType. The length of 1 << 16 is counted in 32-bit units by
  // XGetWindowProperty.
  Atom wanted = type ? XInternAtom(display_, type, False) : AnyPropertyType;
  if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1 << 16, False, wanted,
                         &actual_type, &format, &count, &remaining, &data) == Success &&
      data && format == 32) {
    // Xlib hands format-32 data back as one long per item, so count longs are copied. Any other
    // format or a failed call leaves the vector empty.
    auto* values = reinterpret_cast<long*>(data);
    items.assign(values, values + count);
  }
  // The buffer is freed whenever Xlib returned one, even if it went unused.
  if (data) XFree(data);
  return items;
}

std::string XDisplay::utf8_property(unsigned long window, const char* property) const {
  Atom actual_type;
  int format;
  unsigned long count, remaining;
  unsigned char* data = nullptr;
  std::string text;
  // Only 8-bit data of type UTF8_STRING is copied, count bytes long; anything else leaves the text
  // empty.
  if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1 << 16, False,
                         XInternAtom(display_, "UTF8_STRING", False), &actual_type, &format, &count, &remaining,
                         &data) == Success &&
      data && format == 8)
    text.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return text;
}

namespace {
// Returning 0 lets Xlib carry on after the error instead of exiting.
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }
}  // namespace

bool XDisplay::exists(unsigned long window) const {
  // This sync delivers earlier requests' errors to the previous handler. The sync after the query
  // makes this request's error arrive while errors are ignored, and only then is the previous
  // handler put back.
  XSync(display_, False);
  auto previous = XSetErrorHandler(ignore_x_errors);
  XWindowAttributes attributes;
  Status found = XGetWindowAttributes(display_, window, &attributes);
  XSync(display_, False);
  XSetErrorHandler(previous);
  return found != 0;
}

XDisplay::Geometry XDisplay::geometry(unsigned long window) const {
  Geometry geometry;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display_, window, &attributes)) return geometry;
  ::Window child;
  // The origin is the window's (0, 0) translated to root coordinates; the size comes from the
  // attributes.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &geometry.x, &geometry.y, &child);
  geometry.width = attributes.width;
  geometry.height = attributes.height;
  return geometry;
}

}  // namespace vorlune::shell::testing

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
