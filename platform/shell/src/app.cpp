// The GTK 3 + WebKitGTK application behind Builder::run.

#include <cxxabi.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <csignal>
#include <random>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "asset_resolver.hpp"
#include "builtin_commands.hpp"
#include "event_registry.hpp"
#include "navigation_policy.hpp"
#include "page_call.hpp"
#include "page_scripts.hpp"
#include "signal_watch.hpp"
#include "vorlune/json_writer.hpp"
#include "vorlune/log.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::shell {
namespace {

// The custom scheme registered on the web context; pages that do not name another scheme are
// loaded from it.
constexpr std::string_view scheme = "vorlune";
constexpr std::string_view scheme_prefix = "vorlune://";
constexpr std::string_view log_target = "vorlune::shell";

// __cxa_demangle returns a malloc'd buffer and status 0 on success; on any failure the raw type
// name is kept. free on a null result does nothing.
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && readable ? readable : name;
  std::free(readable);
  return text;
}

// stderr is flushed by hand because abort does not flush stdio buffers.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "vorlune shell: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// WebKit takes UTF-8 only; text from elsewhere (window titles, say) may not be.
std::string valid_utf8(std::string text) {
  // Valid text is returned unchanged; otherwise GLib replaces the invalid bytes and the repaired
  // copy is returned.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  char* repaired = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(repaired);
  g_free(repaired);
  return out;
}

// Encodes text as a quoted JSON string literal; every rejection message passes through it.
std::string json_string(std::string_view text) {
  std::string out;
  vorlune::json::append_string(out, text);
  return out;
}

// Builds 32 hexadecimal digits from std::random_device. Each AppImpl draws one, puts it into every
// window's channel script, and compares it on every page call.
std::string random_token() {
  std::random_device device;
  std::string token;
  static constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token += digits[device() % 16];
  return token;
}

// Only the exact value "1" counts; "true" or "yes" leave the flag off.
bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

// The page's first document: an address of our scheme unless the window names an outside one.
bool has_scheme(const std::string& url) {
  // The first of ':', '/', '?' or '#' must be a ':' after at least one character. The first
  // character must be a letter, and the rest letters, digits, '+', '-' or '.'. Text starting with
  // "https:" qualifies, while "index.html" has none of these characters and "a/b:c" meets '/'
  // first, so both are paths.
  auto end = url.find_first_of(":/?#");
  if (end == std::string::npos || end == 0 || url[end] != ':' || !std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(end), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// A path loses its leading slashes and is placed under localhost of our scheme, so "index.html"
// and "//index.html" load the same document.
std::string document_address(const std::string& url) {
  if (has_scheme(url)) return url;
  std::string path = url;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return std::string(scheme_prefix) + "localhost/" + path;
}

}  // namespace

class AppImpl;

// What other threads may ask of a window: its label and X11 id.
class WindowHandle final : public Window {
 public:
  // The X11 id is atomic because window() hands this handle to any thread while the main thread
  // sets the id after realizing. It reads 0 until then, and stays 0 on a display that is not X11.
  explicit WindowHandle(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  std::int64_t native_handle() const override { return xid_.load(); }
  void set_native_handle(std::int64_t xid) { xid_.store(xid); }

 private:
  std::string label_;
  std::atomic<std::int64_t> xid_{0};
};

// One window on the main thread.
struct WindowState {
  // Owned by AppImpl::windows_ through a unique_ptr so its address stays fixed. GTK and WebKit
  // signal handlers receive it as raw data, and forget_window erases it when the GTK window is
  // destroyed.
  AppImpl* app = nullptr;
  WindowSettings settings;
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  // An owned reference, released in forget_window.
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<WindowHandle> handle;
  // Event listeners registered by the page now shown; cleared at each committed load.
  EventRegistry listeners;
  // The last of our pages the main frame showed: where the window goes back to.
  std::string shown_page;
  // The last mouse press on the webview, recorded by its button-press handler. held drops to false
  // on release, so a later drag request without a press fails.
  struct Press {
    bool held = false;
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  } press;
};

// Answers one page call through its WebKit reply, exactly once, on the main thread. The answer
// is made in the JavaScript context of the message itself: a context of our own is a VM with its
// own string table, which WebKit's strings on the main thread must never meet (they crashed in
// WTF::AtomStringImpl once such a context had come and gone).
class ReplyResponder final : public Responder {
 public:
  // Takes its own references on the reply and the context; the single answer releases both through
  // the send lambda.
  ReplyResponder(std::weak_ptr<AppImpl> app, WebKitScriptMessageReply* reply, JSCContext* context)
      : app_(std::move(app)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Guarantees that the page's promise settles: a responder dropped unanswered rejects, and this
  // is ignored when an answer was already sent.
  ~ReplyResponder() override {
    if (!answered_.load()) answer('e', json_string("the command ended without an answer"));
  }
  void resolve(std::string json) override { answer('o', std::move(json)); }
  void reject(std::string json) override { answer('e', std::move(json)); }

 private:
  void answer(char kind, std::string json);
  std::weak_ptr<AppImpl> app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;  // released on the main thread, with the reply
  std::atomic<bool> answered_{false};
};

// Shared ownership is required because emit, exit and close capture shared_from_this, while posted
// tasks and replies hold weak pointers that lapse once the application is gone.
class AppImpl final : public AppHandle, public std::enable_shared_from_this<AppImpl>, private BuiltinTarget {
 public:
  AppImpl(AppContext context, InvokeHandler handler, std::map<std::type_index, std::shared_ptr<void>> states)
      : context_(std::move(context)), handler_(std::move(handler)), states_(std::move(states)) {}

  ~AppImpl() override {
    if (web_context_) g_object_unref(web_context_);
  }

  Result<int> run(std::function<Result<void>(AppHandle&)>& setup);
  void set_exit_hook(std::function<void(AppHandle&)> hook) { exit_hook_ = std::move(hook); }

  // ---- AppHandle ----
  void emit(std::string_view event, std::string payload_json) override {
    // The event and payload are copied into the task, because the caller's view may not live until
    // the main loop runs it.
    run_on_main([self = shared_from_this(), event = std::string(event), payload = std::move(payload_json)] {
      self->deliver_event(event, payload);
    });
  }
  std::shared_ptr<Window> window(std::string_view label) const override {
    // handles_ is guarded by its own mutex because window() may be called off the main thread,
    // while create_window and forget_window change the map on it.
    std::lock_guard lock(handles_mutex_);
    auto it = handles_.find(std::string(label));
    return it == handles_.end() ? nullptr : it->second;
  }
  boost::asio::any_io_executor runtime() const override { return io_.get_executor(); }
  void run_on_main(std::function<void()> fn) override { post_to_main(weak_from_this(), std::move(fn)); }
  // Callable from any thread: quit always runs on the main thread, at a later turn of the loop.
  void exit(int code) override {
    run_on_main([self = shared_from_this(), code] { self->quit(code); });
  }

  // Queues `fn` on the GTK main loop; dropped when the application has ended.
  static void post_to_main(std::weak_ptr<AppImpl> app, std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
    // The task lives on the heap until GLib's destroy notify deletes it, whether it ran or its
    // source was dropped. fn runs only while the application still exists and running_ is set, so
    // work posted near the end is skipped.
    struct Task {
      std::weak_ptr<AppImpl> app;
      std::function<void()> fn;
    };
    g_idle_add_full(
        priority,
        [](gpointer data) -> gboolean {
          auto* task = static_cast<Task*>(data);
          if (auto app = task->app.lock(); app && app->running_.load()) task->fn();
          return G_SOURCE_REMOVE;
        },
        new Task{std::move(app), std::move(fn)}, [](gpointer data) { delete static_cast<Task*>(data); });
  }

  // Returns false once running_ is cleared, even on the main thread.
  bool on_main_thread() const { return running_.load() && std::this_thread::get_id() == main_thread_; }
  // A signal asked the application to end: page calls are refused from then on.
  bool exit_requested() const { return exit_requested_.load(); }
  bool running() const { return running_.load(); }

 protected:
  // Returns the raw pointer held by the type-erased shared_ptr; the state template casts it back
  // to the registered type.
  void* state_ptr(std::type_index type, const char* type_name) const override {
    auto it = states_.find(type);
    if (it == states_.end()) fatal("state not managed for type " + demangle(type_name));
    return it->second.get();
  }

 private:
  // ---- BuiltinTarget ----
  bool has_window(std::string_view label) const override { return find(label) != nullptr; }
  void minimize(std::string_view label) override { gtk_window_iconify(find(label)->window); }
  void close(std::string_view label) override {
    // Deferred: the call arrives inside a signal of this very webview.
    run_on_main([self = shared_from_this(), label = std::string(label)] {
      // The window is looked up again when the task runs, since it may have closed in between.
      if (auto* state = self->find(label)) gtk_window_close(state->window);
    });
  }
  // GTK starts a move from the button, root coordinates and timestamp of the press that began it,
  // so the recorded press is used. With no button held there is nothing to start from, and an
  // error is returned.
  Result<void> start_dragging(std::string_view label) override {
    WindowState* state = find(label);
    if (!state->press.held) return Error("no mouse button is held on window " + state->settings.label);
    gtk_window_begin_move_drag(state->window, static_cast<gint>(state->press.button), state->press.x_root,
                               state->press.y_root, state->press.time);
    return {};
  }
  bool is_maximized(std::string_view label) const override { return gtk_window_is_maximized(find(label)->window); }
  // Maximising is offered only when the window is both resizable and maximizable.
  bool can_maximize(std::string_view label) const override {
    const auto& settings = find(label)->settings;
    return settings.resizable && settings.maximizable;
  }
  void set_maximized(std::string_view label, bool maximized) override {
    if (maximized)
      gtk_window_maximize(find(label)->window);
    else
      gtk_window_unmaximize(find(label)->window);
  }
  // Listeners are kept per window of the calling page; the returned id is what unlisten later
  // removes.
  std::uint64_t listen(std::string_view caller, std::string event, std::uint64_t handler) override {
    return find(caller)->listeners.add(std::move(event), handler);
  }
  void unlisten(std::string_view caller, std::uint64_t event_id) override { find(caller)->listeners.remove(event_id); }

  // A linear search over labels. create_window refuses a duplicate label, so the first match is
  // the only one.
  WindowState* find(std::string_view label) const {
    for (const auto& state : windows_)
      if (state->settings.label == label) return state.get();
    return nullptr;
  }

  Result<void> create_window(const WindowSettings& settings);
  void forget_window(WindowState* state);
  void quit(int code);
  void deliver_event(const std::string& event, const std::string& payload_json);
  void deliver_call(WindowState* state, PageCall call, std::shared_ptr<Responder> responder);
  void start_runtime();
  void stop_runtime();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static gboolean on_console(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data);

  AppContext context_;
  InvokeHandler handler_;
  std::function<void(AppHandle&)> exit_hook_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  // Fixed for the application's whole life; every window's channel script carries the same token.
  std::string token_ = random_token();
  WebKitWebContext* web_context_ = nullptr;
  bool automation_ = false;
  bool console_ = false;
  bool console_all_ = false;
  // Destroyed windows remove themselves from here in forget_window; quit and finish empty the
  // vector by destroying windows from the back.
  std::vector<std::unique_ptr<WindowState>> windows_;  // main thread only
  mutable std::mutex handles_mutex_;
  std::map<std::string, std::shared_ptr<WindowHandle>> handles_;
  // Set from just before the windows are built until after the exit hook; posted tasks and page
  // answers are dropped outside that span.
  std::atomic<bool> running_{false};
  // Set by the signal watch on its own thread, so page calls and event deliveries stop at once,
  // before the queued quit runs.
  std::atomic<bool> exit_requested_{false};
  // loop_running_ is true only while gtk_main runs, so gtk_main_quit is called once and never
  // outside the loop. quitting_ makes quit run only once.
  bool loop_running_ = false;
  bool quitting_ = false;
  int exit_code_ = 0;
  std::thread::id main_thread_;
  mutable boost::asio::io_context io_;
  // The work guard keeps io_.run from returning while no task is queued; it is reset in
  // stop_runtime.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// exchange makes the first of resolve, reject or the destructor the only answer. The answer is one
// JavaScript string: 'o' for a result or 'e' for an error, followed by the JSON, so
// resolve("null") sends "onull".
void ReplyResponder::answer(char kind, std::string json) {
  if (answered_.exchange(true)) return;
  auto app = app_.lock();
  if (!app || !app->running()) return;  // the page is gone with the application; the reply leaks at exit
  // The lambda holds the reply and context pointers and drops both references when it runs on the
  // main thread, either right away or through the main loop.
  auto send = [reply = reply_, context = context_, text = valid_utf8(kind + json)] {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  if (app->on_main_thread()) {
    send();
  } else {
    AppImpl::post_to_main(app, send);
  }
}

// Runs between two and four workers: eight cores give four, and one core gives two, as does an
// unknown count (0). A worker whose task throws logs the failure and re-enters io_.run, so one
// failing task never takes a worker away. A worker leaves only when run returns.
void AppImpl::start_runtime() {
  work_.emplace(io_.get_executor());
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] {
      while (true) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::warn(log_target, std::string("a runtime task failed: ") + e.what());
        } catch (...) {
          log::warn(log_target, "a runtime task failed");
        }
      }
    });
  }
}

// The guard is reset first so that run may return; stop then drops whatever is still queued, and
// the workers are joined. The exit hook therefore has to run before this.
void AppImpl::stop_runtime() {
  work_.reset();
  io_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
}

// Every request is answered with whatever resolve_asset gives: a status (200, or another status
// worded "Not Found"), a content type and a body.
void AppImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  ServedAsset asset = resolve_asset(app->context_.assets, webkit_uri_scheme_request_get_path(request));
  // g_bytes_new copies the body, so the stream does not depend on asset outliving this call.
  auto* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status),
                                        asset.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  // These headers replace WebKit's own set, so Content-Type must be among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(asset.body.size()).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it needs after finishing, so the local references are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The responder is made first so that every path below, refusals included, answers the call.
// Returning TRUE marks the message as handled.
gboolean AppImpl::on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  AppImpl* app = state->app;
  auto responder = std::make_shared<ReplyResponder>(app->weak_from_this(), reply, jsc_value_get_context(value));
  // After a signal, calls still queued are refused at once instead of reaching the application.
  if (app->exit_requested()) {
    responder->reject(json_string("the application is ending"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    responder->reject(json_string("malformed call: not a string"));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // A null conversion is parsed as an empty string rather than dereferenced.
  Result<PageCall> call = parse_page_call(text ? text : "");
  g_free(text);
  // The parser's error message is sent back as the rejection text.
  if (!call) {
    responder->reject(json_string(call.error().message()));
    return TRUE;
  }
  app->deliver_call(state, std::move(*call), responder);
  return TRUE;
}

// Navigations and new-window requests go through judge_navigation. A load verdict is honoured only
// for a navigation in this view; everything else is ignored here. Outside links are handed to the
// desktop's default handler, and refusals are logged.
gboolean AppImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = requested ? requested : "";
  // Whether the user clicked a link is part of the verdict.
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  NavigationVerdict verdict = judge_navigation(uri, link);
  if (verdict == NavigationVerdict::load && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // New windows never open; a link meant for one goes where any outside link goes.
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::open_outside) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      log::warn(log_target, "could not open " + uri + " in the default browser: " + (error ? error->message : "?"));
      g_clear_error(&error);
    }
  } else if (verdict == NavigationVerdict::refuse) {
    // The address is cut to 200 characters for the log.
    log::write(log::Level::info, log_target, "refused to load " + uri.substr(0, 200) + " in the window");
  }
  return TRUE;
}

// Prints a page's forwarded console line tagged with its window label; returns FALSE because no
// answer is sent.
gboolean AppImpl::on_console(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  char* text = jsc_value_to_string(value);
  std::fprintf(stderr, "[webview %s] %s\n", state->settings.label.c_str(), text ? text : "");
  g_free(text);
  return FALSE;
}

// Checks run in a fixed order: the call's token first, then the origin, top frame and shown page,
// then the command authority. Each refusal gives the same message. Only after all of them does a
// "plugin:" command run built in, and any other command reach the application's handler.
void AppImpl::deliver_call(WindowState* state, PageCall call, std::shared_ptr<Responder> responder) {
  const std::string& command = call.command;
  auto refuse = [&] {
    responder->reject(json_string("command " + command + " not allowed on window \"" + state->settings.label +
                                  "\" for this page"));
  };
  // A call without this application's token is refused before anything else is looked at.
  if (call.token != token_) {
    refuse();
    return;
  }
  // Only the bridge world can post here, and it is only in our own top frame; the shown document
  // must be ours too (a call may be in flight while the window moves on).
  const char* uri = webkit_web_view_get_uri(state->webview);
  std::string page = uri ? uri : "";
  if (call.origin != own_origin || !call.top || !is_own_page(page)) {
    refuse();
    return;
  }
  const CommandAuthority* authority = context_.authority.get();
  bool builtin = command.starts_with("plugin:");
  // Without a command authority, the application's commands are allowed and every "plugin:"
  // command is refused: "echo" runs, "plugin:window|close" does not.
  bool permitted = authority ? authority->permits(command, state->settings.label, PageKind::local, page) : !builtin;
  if (!permitted) {
    refuse();
    return;
  }
  if (builtin) {
    // Built-in commands run here, on the main thread, and answer before returning; reply.ok
    // chooses between resolve and reject.
    BuiltinReply reply =
        run_builtin(command, call.payload, call.payload_is_json, state->settings.label, call.top, *this);
    if (reply.ok)
      responder->resolve(std::move(reply.json));
    else
      responder->reject(std::move(reply.json));
    return;
  }
  // The handler receives the shared responder and may keep it to answer later from any thread. If
  // it drops the responder unanswered, the responder's destructor rejects.
  Invoke invoke{command, std::move(call.payload), call.payload_is_json, shared_from_this(), responder};
  bool handled = false;
  try {
    // A handler that throws is turned into a rejection naming the command; if it had already
    // answered, that rejection is ignored.
    handled = handler_ && handler_(invoke);
  } catch (const std::exception& e) {
    responder->reject(json_string("command " + command + " failed: " + e.what()));
    return;
  } catch (...) {
    responder->reject(json_string("command " + command + " failed"));
    return;
  }
  // A handler returning false gets "not found"; if it had already answered, this second answer is
  // ignored.
  if (!handled) responder->reject(json_string(not_found_message(command)));
}

void AppImpl::deliver_event(const std::string& event, const std::string& payload_json) {
  // The windows are about to go: events queued by the thousand would only hold the exit back.
  if (exit_requested()) return;
  // The event name and payload both go in as JavaScript string literals. The payload is made valid
  // UTF-8 first, so the page receives the JSON text as a string.
  std::string event_literal = json_string(event);
  std::string payload_literal = json_string(valid_utf8(payload_json));
  for (const auto& state : windows_) {
    // Windows whose page has no listener for this event get no script.
    std::vector<std::uint64_t> handlers = state->listeners.handlers_for(event);
    if (handlers.empty()) continue;
    std::string ids;
    // The handler ids are joined with commas, so ids 3 and 5 become [3,5] in the call.
    for (auto id : handlers) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    // The call is guarded with && so that a page without the entry function is left alone.
    std::string script = std::string("window.") + event_entry + "&&window." + event_entry + "(" + event_literal +
                         "," + payload_literal + ",[" + ids + "]);";
    // In the bridge's world: only our own pages have its entry there.
    webkit_web_view_evaluate_javascript(state->webview, script.c_str(), static_cast<gssize>(script.size()),
                                        bridge_world, nullptr, nullptr, nullptr, nullptr);
  }
}

// Builds the content manager and its scripts first, then the webview on top of it, then the GTK
// window around it. The page load starts before realize, so the X11 id is known afterwards. The
// handle is published only when everything is set.
Result<void> AppImpl::create_window(const WindowSettings& settings) {
  // Labels must be unique, because find, window() and handles_ all key by label.
  if (find(settings.label)) return Error("a window labelled \"" + settings.label + "\" already exists");
  auto state = std::make_unique<WindowState>();
  state->app = this;
  state->settings = settings;
  state->handle = std::make_shared<WindowHandle>(settings.label);

  state->content = webkit_user_content_manager_new();
  // Both halves of the bridge only in the top frame of our own pages; the channel and its token
  // only in the bridge's own script world.
  const gchar* const own_pages[] = {own_pages_pattern, nullptr};
  // The channel script, which carries the label and the token, lives in the bridge's own world;
  // the page script runs in the page's world. Both are limited to the top frame and to addresses
  // matching own_pages.
  WebKitUserScript* channel = webkit_user_script_new_for_world(
      bridge_channel_script(settings.label, token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, own_pages, nullptr);
  WebKitUserScript* page = webkit_user_script_new(bridge_page_script(settings.label).c_str(),
                                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(state->content, channel);
  webkit_user_content_manager_add_script(state->content, page);
  // The content manager holds its own references to the scripts, so the local ones are dropped.
  webkit_user_script_unref(channel);
  webkit_user_script_unref(page);
  // Registered in the bridge world only, so scripts in the page's normal world cannot post to this
  // channel; on_call receives this WindowState.
  webkit_user_content_manager_register_script_message_handler_with_reply(state->content, bridge_channel, bridge_world);
  g_signal_connect(state->content, (std::string("script-message-with-reply-received::") + bridge_channel).c_str(),
                   G_CALLBACK(on_call), state.get());
  if (console_) {
    // Console forwarding reaches every frame of every page, ours or not, in the normal world.
    WebKitUserScript* console = webkit_user_script_new(console_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(state->content, console);
    webkit_user_script_unref(console);
    webkit_user_content_manager_register_script_message_handler_with_reply(state->content, console_channel, nullptr);
    g_signal_connect(state->content, (std::string("script-message-with-reply-received::") + console_channel).c_str(),
                     G_CALLBACK(on_console), state.get());
  }

  // All windows share the one web context that carries the scheme handler and its security
  // settings.
  state->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                "user-content-manager", state->content,
                                                "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  WebKitSettings* web_settings = webkit_web_view_get_settings(state->webview);
  webkit_settings_set_enable_javascript(web_settings, !settings.javascript_disabled);
  // Developer tools are on only when devtools is explicitly true; unset counts as off.
  if (settings.devtools.value_or(false)) webkit_settings_set_enable_developer_extras(web_settings, TRUE);
  // WebKit's own console writer also reports security and network errors, on stdout.
  if (console_all_) webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, TRUE);
  if (settings.user_agent) webkit_settings_set_user_agent(web_settings, settings.user_agent->c_str());

  // The policy handler needs no window data and gets none.
  g_signal_connect(state->webview, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Dropped links and files would otherwise be loaded; the navigation policy refuses them too.
  g_signal_connect(state->webview, "create", G_CALLBACK((+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no new windows
                   })),
                   nullptr);
  // A new document brings new handlers; the old document's listeners go with it. The main frame
  // only ever stays on our pages: WebKit does not tell the navigation policy which frame asks, so
  // a top frame sent to a srcdoc document goes back to the page it showed, with the bridge.
  g_signal_connect(state->webview, "load-changed", G_CALLBACK((+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // Only a committed load changes the shown document; earlier load events leave
                     // the listeners alone.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* window = static_cast<WindowState*>(data);
                     // Listener ids belong to the document that registered them.
                     window->listeners.clear();
                     const char* shown = webkit_web_view_get_uri(view);
                     const std::string uri = shown ? shown : "";
                     // A foreign document stays only until it is sent back to shown_page. With no
                     // own page recorded yet there is nowhere to go back to, and that load stands.
                     if (is_own_page(uri)) {
                       window->shown_page = uri;
                     } else if (!window->shown_page.empty()) {
                       log::write(log::Level::info, log_target,
                                  "the window was sent to " + uri.substr(0, 200) + "; back to its page");
                       webkit_web_view_load_uri(view, window->shown_page.c_str());
                     }
                   })),
                   state.get());
  // The last press is what a window move starts from.
  g_signal_connect(state->webview, "button-press-event", G_CALLBACK((+[](GtkWidget*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto& press = static_cast<WindowState*>(data)->press;
                     // Root coordinates are truncated to integers; returning FALSE lets the
                     // webview handle the press as well.
                     press = {true, e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
                     return FALSE;
                   })),
                   state.get());
  g_signal_connect(state->webview, "button-release-event", G_CALLBACK((+[](GtkWidget*, GdkEventButton*, gpointer data) -> gboolean {
                     // Cleared on release, so a drag request made after the button is up fails.
                     static_cast<WindowState*>(data)->press.held = false;
                     return FALSE;
                   })),
                   state.get());

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = GTK_WINDOW(widget);
  gtk_window_set_title(state->window, settings.title ? settings.title->c_str() : context_.settings.product_name.c_str());
  gtk_window_set_default_size(state->window, static_cast<gint>(settings.width), static_cast<gint>(settings.height));
  gtk_window_set_resizable(state->window, settings.resizable);
  // A fixed-size window gives the webview the configured size as its size request, which the
  // non-resizable window then keeps.
  if (!settings.resizable)
    gtk_widget_set_size_request(GTK_WIDGET(state->webview), static_cast<gint>(settings.width),
                                static_cast<gint>(settings.height));
  // Missing minimums default to 0 and missing maximums to G_MAXSHORT: giving only max_width 1200
  // yields a maximum of 1200 by 32767.
  if (settings.min_width || settings.min_height || settings.max_width || settings.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (settings.min_width || settings.min_height) {
      geometry.min_width = static_cast<gint>(settings.min_width.value_or(0));
      geometry.min_height = static_cast<gint>(settings.min_height.value_or(0));
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
      geometry.max_width = static_cast<gint>(settings.max_width.value_or(G_MAXSHORT));
      geometry.max_height = static_cast<gint>(settings.max_height.value_or(G_MAXSHORT));
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(state->window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  gtk_window_set_decorated(state->window, settings.decorations);
  gtk_window_set_deletable(state->window, settings.closable);
  gtk_window_set_keep_above(state->window, settings.always_on_top);
  gtk_window_set_keep_below(state->window, settings.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(state->window, settings.skip_taskbar);
  gtk_window_set_accept_focus(state->window, settings.focusable);
  gtk_window_set_focus_on_map(state->window, settings.focus && settings.focusable);
  if (settings.center) gtk_window_set_position(state->window, GTK_WIN_POS_CENTER);
  // A position is applied only when both x and y are given.
  if (settings.x && settings.y) gtk_window_move(state->window, static_cast<gint>(*settings.x), static_cast<gint>(*settings.y));
  if (settings.visible_on_all_workspaces) gtk_window_stick(state->window);
  if (settings.maximized) gtk_window_maximize(state->window);
  if (settings.fullscreen) gtk_window_fullscreen(state->window);

  const RgbaIcon& icon = context_.default_window_icon;
  // The icon is used only when its byte count equals width * height * 4; a 32 by 32 icon needs
  // exactly 4,096 bytes. Rows are width * 4 bytes with alpha, at 8 bits per channel.
  if (icon.width > 0 && icon.height > 0) {
    if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
      // g_bytes_new copies the borrowed pixels, and the pixbuf keeps its own reference to them.
      GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                    static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
      gtk_window_set_icon(state->window, pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(pixels);
    } else {
      log::warn(log_target, "the default window icon's size does not match its pixels; no icon set");
    }
  }

  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(state->webview));
  // Destroy comes both from the user closing the window and from the quit and finish loops. Either
  // way forget_window drops the WindowState, so nothing may use state after the widget is gone.
  g_signal_connect(widget, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
                     auto* state = static_cast<WindowState*>(data);
                     state->app->forget_window(state);
                   })),
                   state.get());

  // The first document is our page unless the settings name another scheme.
  webkit_web_view_load_uri(state->webview, document_address(settings.url).c_str());
  // Realizing creates the GDK window even for a hidden window, so the X11 id can be read below.
  gtk_widget_realize(widget);
  if (settings.visible) gtk_widget_show_all(widget);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
    state->handle->set_native_handle(static_cast<std::int64_t>(gdk_x11_window_get_xid(gdk_window)));

  {
    std::lock_guard lock(handles_mutex_);
    // Published after setup, so window() never hands out a window still being built.
    handles_[settings.label] = state->handle;
  }
  windows_.push_back(std::move(state));
  return {};
}

// The webview also holds the content manager, which may outlive this WindowState, so the handlers
// carrying its pointer are disconnected before the reference is dropped. Erasing the entry from
// windows_ destroys the state. When it was the last window and gtk_main is running, the loop ends.
void AppImpl::forget_window(WindowState* state) {
  {
    std::lock_guard lock(handles_mutex_);
    handles_.erase(state->settings.label);
  }
  g_signal_handlers_disconnect_by_data(state->content, state);
  g_object_unref(state->content);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == state; });
  if (it != windows_.end()) windows_.erase(it);
  if (windows_.empty() && loop_running_) {
    loop_running_ = false;
    gtk_main_quit();
  }
}

// Each destroy runs forget_window, which erases the back entry, so the loop below ends.
// forget_window may already have ended the main loop, hence the check afterwards.
void AppImpl::quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.back()->window));
  if (loop_running_) {
    loop_running_ = false;
    gtk_main_quit();
  }
}

// Sets up the web context, starts the runtime, builds the windows, and runs the asset start hook
// and setup before entering the GTK loop. It always ends through finish: with the exit hook after
// a loop, and without it after an earlier failure.
Result<int> AppImpl::run(std::function<Result<void>(AppHandle&)>& setup) {
  main_thread_ = std::this_thread::get_id();
  automation_ = env_flag("VORLUNE_WEBDRIVER");
  const char* console = std::getenv("VORLUNE_WEBVIEW_CONSOLE");
  console_all_ = console && std::string_view(console) == "all";
  // "1" turns console forwarding on; "all" turns it on and also enables WebKit's own console
  // writer.
  console_ = console_all_ || env_flag("VORLUNE_WEBVIEW_CONSOLE");

  web_context_ = webkit_web_context_new();
  // The scheme handler gets this AppImpl as data with no destroy notify; the web context is
  // released only in the destructor, after the run.
  webkit_web_context_register_uri_scheme(web_context_, std::string(scheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure: the pages are a secure context. CORS-enabled: module scripts and fetches of our own
  // scheme go through. Not "local": that would give the pages an opaque origin and fail them.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* app = static_cast<AppImpl*>(data);
                       // WebDriver matches the session's browser name and version against these.
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, app->context_.settings.product_name.c_str());
                       const SemVer& version = app->context_.package.version;
                       webkit_application_info_set_version(info, static_cast<guint64>(version.major),
                                                           static_cast<guint64>(version.minor),
                                                           static_cast<guint64>(version.patch));
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          auto* app = static_cast<AppImpl*>(data);
                                          // A WebDriver session asking for a view is given the
                                          // first window's webview, or none when there are no
                                          // windows.
                                          return app->windows_.empty() ? nullptr : app->windows_.front()->webview;
                                        }),
                                        data);
                     })),
                     this);
  }

  // Set before the windows and setup run, so replies and posted tasks already work while they do.
  running_.store(true);
  start_runtime();
  // Destroys the windows and syncs with the X server, then runs the exit hook only when exiting
  // after a loop. Only after that does it clear running_ and stop the runtime, so the hook can
  // still use the runtime. Main-loop tasks posted later are dropped.
  auto finish = [this](bool exiting) {
    while (!windows_.empty()) gtk_widget_destroy(GTK_WIDGET(windows_.back()->window));
    // The loop may not run again: make sure the X server has seen the windows go.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    // The window is gone already; what the application still has to end runs on the runtime.
    if (exiting && exit_hook_) exit_hook_(*this);
    running_.store(false);
    stop_runtime();
  };

  // Windows with create off are skipped; the first failure tears down whatever exists, without the
  // exit hook.
  for (const auto& settings : context_.settings.windows) {
    if (!settings.create) continue;
    if (auto created = create_window(settings); !created) {
      finish(false);
      return std::move(created).error().context("the window could not be created");
    }
  }
  // The asset start hook runs after the windows exist and before the application's setup.
  if (context_.assets.start_hook) context_.assets.start_hook(context_.assets.table.get(), *this);
  if (setup) {
    if (auto ready = setup(*this); !ready) {
      finish(false);
      return std::move(ready).error().context("the application's setup failed");
    }
  }
  // Until the last window closes, or, with no window at all, until exit() is called. SIGINT,
  // SIGTERM and SIGHUP close the windows the same way. They are watched off the main thread, so
  // that page calls queued by the thousand cannot hold them back: from the first one on, the
  // calls still queued are refused and the loop ends at its next turn. The watch outlives the
  // exit hook, so a second signal during the exit's (bounded) wait does not cut it short; then the
  // signals have their default actions again.
  std::optional<SignalWatch> signals;
  // The loop is skipped when quit has already run.
  if (!quitting_) {
    // Runs on the watch's thread. The flag refuses queued calls at once, and quit is posted at
    // high priority so it runs ahead of the default-priority work already queued.
    signals.emplace([this, app = weak_from_this()](int) {
      exit_requested_.store(true);
      post_to_main(app, [this] { quit(0); }, G_PRIORITY_HIGH);
    });
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  finish(true);
  // The watch is dropped only after finish, so a second signal during the exit hook is caught and
  // ignored.
  signals.reset();
  // exit_code_ stays 0 unless quit received another code.
  return exit_code_;
}

// ---- Builder ----

struct Builder::Impl {
  std::map<std::type_index, std::shared_ptr<void>> states;
  // By default no application command is handled, so each one gets "not found".
  InvokeHandler handler = [](Invoke&) { return false; };
  std::function<Result<void>(AppHandle&)> setup;
  std::function<void(AppHandle&)> exit_hook;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// Both null state and a second registration of the same type are fatal.
void Builder::manage_erased(std::type_index type, const char* type_name, std::shared_ptr<void> value) {
  if (!value) fatal("managed state for type " + demangle(type_name) + " is null");
  if (!impl_->states.emplace(type, std::move(value)).second)
    fatal("state for type " + demangle(type_name) + " is already managed");
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(std::function<Result<void>(AppHandle&)> hook) {
  impl_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_exit(std::function<void(AppHandle&)> hook) {
  impl_->exit_hook = std::move(hook);
  return *this;
}

// Compositing is turned off only when the user has not set the variable and no GPU render node
// exists. The program name is taken from the identifier only if none is set yet. The builder's
// handler, state and exit hook move into the application, so the builder is spent after this call.
Result<int> Builder::run_until_exit(AppContext context) && {
  // Without a GPU (Xvfb, virtual machines) WebKit's compositing mode costs memory and CPU for nothing.
  if (!std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") && !std::filesystem::exists("/dev/dri/renderD128"))
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (!context.settings.identifier.empty() && !g_get_prgname()) g_set_prgname(context.settings.identifier.c_str());
  // gtk_init_check fails when no display can be opened, before any window or runtime exists.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display (is DISPLAY set?)");
  auto app = std::make_shared<AppImpl>(std::move(context), std::move(impl_->handler), std::move(impl_->states));
  app->set_exit_hook(std::move(impl_->exit_hook));
  return app->run(impl_->setup);
}

Result<void> Builder::run(AppContext context) && {
  Result<int> code = std::move(*this).run_until_exit(std::move(context));
  if (!code) return std::move(code).error();
  // A non-zero exit code ends the process here with that code; zero returns normally.
  if (*code != 0) std::exit(*code);
  return {};
}

}  // namespace vorlune::shell
