#include "vorlune/x11/connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace vorlune::x11 {
namespace {

struct ConnectionState {
  std::uint64_t owner = 0;  // the connection that opened it (see ~Connection)
  bool trapping = false;
  std::optional<int> first_error;  // error code
  bool dead = false;
};

// Xlib's handlers are process-wide: ours record errors of our own connections and hand every
// other connection's error to whatever handler was installed before (the shell's GDK, say).
std::mutex registry_mutex;
struct Registry {
  std::unordered_map<Display*, ConnectionState> map;
  std::uint64_t last_owner = 0;
};
Registry& registry_state() {
  static auto* state = new Registry();
  return *state;
}
std::unordered_map<Display*, ConnectionState>& registry() { return registry_state().map; }
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler forward = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(display);
    if (it != registry().end()) {
      if (!it->second.first_error) it->second.first_error = event->error_code;
      return 0;
    }
    forward = previous_error_handler;
  }
  return forward ? forward(display, event) : 0;
}

int on_io_error(Display* display) {
  XIOErrorHandler forward = nullptr;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(display);
    if (it != registry().end()) {
      it->second.dead = true;
      return 0;
    }
    forward = previous_io_handler;
  }
  return forward ? forward(display) : 0;
}

// Called after the IO error handler; returning leaves the process running and the connection
// dead, where Xlib's default would exit.
void on_io_exit(Display*, void*) {}

void install_handlers_locked() {
  XErrorHandler old_error = XSetErrorHandler(on_error);
  if (old_error != on_error) previous_error_handler = old_error;
  XIOErrorHandler old_io = XSetIOErrorHandler(on_io_error);
  if (old_io != on_io_error) previous_io_handler = old_io;
}

Error cannot_open(const char* name) {
  const char* shown = name ? name : XDisplayName(nullptr);
  return Error("cannot open X display \"" + std::string(shown ? shown : "") + "\"");
}

Display* open_display(const char* name) {
  Display* display = XOpenDisplay(name);
  if (display) XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  return display;
}

// libXext keeps one process-wide record of the displays on which an extension was used (each
// registers with its Generic Event Extension) and frees it, unlocked, when the last of them
// closes: a display registering on another thread at that moment writes into freed memory. A
// switch closes and opens connections on several threads at once, so one display stays
// registered for the life of the process and the record is never freed. It is made by the first
// open, before that open's connection is handed out; where it finds no server, the next open tries
// again. It is never used after, so a server that goes away leaves it dead but still registered.
std::mutex keeper_mutex;
Display* keeper = nullptr;

bool keep_extension_record(const char* name) {
  std::lock_guard lock(keeper_mutex);
  if (keeper) return true;
  Display* display = open_display(name);
  if (!display) return false;
  {
    // Its errors are recorded, never handed to another program's handler.
    std::lock_guard registry_lock(registry_mutex);
    registry()[display] = ConnectionState{};
  }
  int event_base = 0, error_base = 0;
  XGEQueryExtension(display, &event_base, &error_base);  // registers it, server support or not
  keeper = display;
  return true;
}

}  // namespace

Result<Connection> Connection::open(const char* name) {
  {
    std::lock_guard lock(registry_mutex);
    install_handlers_locked();
  }
  // Opened outside the lock: Xlib may call the handlers, which take it.
  if (!keep_extension_record(name)) return cannot_open(name);
  Display* display = open_display(name);
  if (!display) return cannot_open(name);
  std::lock_guard lock(registry_mutex);
  const std::uint64_t owner = ++registry_state().last_owner;
  registry()[display] = ConnectionState{.owner = owner};
  return Connection(display, owner);
}

Connection::Connection(Display* display, std::uint64_t owner) : display_(display), owner_(owner) {}
Connection::Connection(Connection&& other) noexcept : display_(other.display_), owner_(other.owner_) {
  other.display_ = nullptr;
}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    this->~Connection();
    display_ = other.display_;
    owner_ = other.owner_;
    other.display_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (!display_) return;
  // The entry stays through the close, which may still report errors. Once XCloseDisplay has
  // freed the display, a connection opened on another thread may get the same address and its
  // own entry: only this connection's entry is erased.
  XCloseDisplay(display_);
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(display_);
  if (it != registry().end() && it->second.owner == owner_) registry().erase(it);
}

int Connection::fd() const { return ConnectionNumber(display_); }

bool Connection::dead() const {
  std::lock_guard lock(registry_mutex);
  auto it = registry().find(display_);
  return it == registry().end() || it->second.dead;
}

void Connection::begin_trap() {
  XSync(display_, False);
  std::lock_guard lock(registry_mutex);
  auto& state = registry()[display_];
  state.trapping = true;
  state.first_error.reset();
}

std::optional<std::string> Connection::end_trap() {
  XSync(display_, False);
  std::optional<int> code;
  bool dead = false;
  {
    std::lock_guard lock(registry_mutex);
    auto& state = registry()[display_];
    state.trapping = false;
    code = state.first_error;
    state.first_error.reset();
    dead = state.dead;
  }
  if (dead) return std::string("X connection broken");
  if (code) return format_x_error(display_, *code);
  return std::nullopt;
}

void Connection::clear_errors() {
  std::lock_guard lock(registry_mutex);
  registry()[display_].first_error.reset();
}

std::optional<std::string> Connection::take_error() {
  std::optional<int> code;
  bool dead = false;
  {
    std::lock_guard lock(registry_mutex);
    auto& state = registry()[display_];
    code = state.first_error;
    state.first_error.reset();
    dead = state.dead;
  }
  if (dead) return std::string("X connection broken");
  if (code) return format_x_error(display_, *code);
  return std::nullopt;
}

std::string format_x_error(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  std::string out = text[0] ? std::string(text) + " (" + hex + ")" : std::string(hex);
  return out;
}

}  // namespace vorlune::x11
