/*
 * Answers the window-list and monitor questions over a connection of its own. EWMH and ICCCM
 * properties come through read_property and longs, RandR outputs through active_outputs, the
 * owner's process through X-Resource or _NET_WM_PID, and the executable's name from /proc. Each X
 * query is wrapped in begin_trap/end_trap, so an X error becomes a return value instead of
 * reaching Xlib's default handler. The atoms are interned once in the constructor and looked up
 * through AtomIndex. owner_pid leaves its error text in last_error_, which last_error_text()
 * returns afterwards.
 */
#include "vorlune/x11/window_system.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "vorlune/x11/connection.hpp"

namespace vorlune::x11 {
namespace {

// One property's raw items; empty when absent or unreadable.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;  // as Xlib returns them (format-32 items are longs)
  // A count of items of `format` bits each, not of bytes.
  unsigned long items = 0;
};

// Asks for up to 1 << 20 32-bit units (4 MiB) and ignores anything after that. A failed request or
// an absent property returns an empty Property with format 0, which is why callers test the format
// before they use the bytes.
Property read_property(Display* d, Window w, Atom name, Atom type = AnyPropertyType) {
  Property p;
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual, &format, &items, &after, &data) != Success) {
    return p;
  }
  if (data && actual != None) {
    // Xlib hands format-32 items back as longs, so on a 64-bit system 3 items take 24 bytes, not
    // 12.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    p.type = actual;
    p.format = format;
    p.items = items;
    p.bytes.assign(data, data + unit * items);
  }
  if (data) XFree(data);
  return p;
}

// Any format other than 32 yields an empty vector, so an absent property and a wrongly typed one
// read the same.
std::vector<unsigned long> longs(const Property& p) {
  std::vector<unsigned long> out;
  if (p.format != 32) return out;
  out.resize(p.items);
  std::memcpy(out.data(), p.bytes.data(), p.items * sizeof(long));
  return out;
}

// Latin-1 code points below 0x100 always fit in two UTF-8 bytes: 0xE9 becomes 0xC0|3 = 0xC3
// followed by 0x80|0x29 = 0xA9.
std::string latin1_to_utf8(const std::vector<unsigned char>& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

class X11WindowSystem final : public WindowSystem {
 public:
  explicit X11WindowSystem(Connection connection) : conn_(std::move(connection)) {
    Display* d = conn_.get();
    root_ = DefaultRootWindow(d);
    // The order of these names must match AtomIndex, because atoms_ is indexed by it.
    const char* names[] = {"_NET_CLIENT_LIST", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_NAME",
                           "UTF8_STRING", "_NET_WM_PID", "WM_STATE"};
    // Interns all of the names in one round trip, and creates any atom the server lacks
    // (only_if_exists is False).
    XInternAtoms(d, const_cast<char**>(names), std::size(names), False, atoms_.data());
  }

  Result<std::vector<WindowId>> enumerate_windows() override {
    Display* d = conn_.get();
    conn_.begin_trap();
    std::vector<WindowId> out;
    // Without a window manager's _NET_CLIENT_LIST, this falls back to the root's direct children,
    // which XQueryTree lists from the bottom of the stack up.
    Property list = read_property(d, root_, atoms_[client_list], XA_WINDOW);
    if (list.format == 32) {
      for (unsigned long w : longs(list)) out.push_back(static_cast<WindowId>(w));
    } else {
      Window root_ret = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d, root_, &root_ret, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) out.push_back(static_cast<WindowId>(children[i]));
      }
      if (children) XFree(children);
    }
    // An X error anywhere in the batch fails the whole list instead of returning a partial one.
    if (auto error = conn_.end_trap()) return Error(*error);
    return out;
  }

  bool is_visible(WindowId id) override {
    XWindowAttributes attrs{};
    if (!attributes(id, attrs)) return false;
    if (attrs.map_state == IsViewable) return true;
    // A minimised window is unmapped by the window manager but stays one of the user's windows:
    // its ICCCM state says IconicState (3). A withdrawn or never-mapped window has none.
    conn_.begin_trap();
    // The WM_STATE property is of type WM_STATE, and its first item holds the ICCCM state.
    Property state = read_property(conn_.get(), as_window(id), atoms_[icccm_wm_state], atoms_[icccm_wm_state]);
    if (conn_.end_trap()) return false;
    const auto values = longs(state);
    return !values.empty() && values.front() == IconicState;
  }

  bool client_rect_readable(WindowId id) override {
    XWindowAttributes attrs{};
    return attributes(id, attrs);
  }

  WindowStyle style(WindowId id) override {
    WindowStyle style;
    Display* d = conn_.get();
    const Window w = as_window(id);
    XWindowAttributes attrs{};
    const bool readable = attributes(id, attrs);

    // This trap's error is not checked. A failed read leaves format 0, so child then comes from
    // the XQueryTree fallback, and the type list is empty.
    conn_.begin_trap();
    Property list = read_property(d, root_, atoms_[client_list], XA_WINDOW);
    if (list.format == 32) {
      const auto clients = longs(list);
      style.child = std::find(clients.begin(), clients.end(), w) == clients.end();
    } else {
      Window root_ret = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      style.child = !XQueryTree(d, w, &root_ret, &parent, &children, &count) || parent != root_;
      if (children) XFree(children);
    }
    Property type = read_property(d, w, atoms_[wm_window_type], XA_ATOM);
    conn_.end_trap();

    const auto types = longs(type);
    // Only the first listed type counts: a window whose first type is _NET_WM_WINDOW_TYPE_DOCK is
    // a tool window, while one with no type property is not.
    if (!types.empty() && types.front() != atoms_[type_normal] && types.front() != atoms_[type_dialog]) {
      style.tool_window = true;
    }
    if (readable && attrs.override_redirect) style.tool_window = true;
    return style;
  }

  Result<std::string> title(WindowId id) override {
    Display* d = conn_.get();
    const Window w = as_window(id);
    conn_.begin_trap();
    // _NET_WM_NAME is returned as it stands, without checking that its bytes are UTF-8.
    Property name = read_property(d, w, atoms_[net_wm_name], atoms_[utf8_string]);
    if (name.format == 8) {
      conn_.end_trap();
      return std::string(name.bytes.begin(), name.bytes.end());
    }
    // The fallback is WM_NAME. STRING is taken as Latin-1 and UTF8_STRING as it is, and any other
    // encoding goes through Xutf8TextPropertyToTextList, of which only the first string is kept.
    XTextProperty text{};
    const Status got = XGetWMName(d, w, &text);
    std::string out;
    bool decoded = true;
    // A missing or empty WM_NAME gives "" rather than an error. Only a conversion that fails is an
    // error.
    if (got && text.value && text.nitems > 0) {
      if (text.encoding == XA_STRING && text.format == 8) {
        out = latin1_to_utf8(std::vector<unsigned char>(text.value, text.value + text.nitems));
      } else if (text.encoding == atoms_[utf8_string] && text.format == 8) {
        out.assign(reinterpret_cast<const char*>(text.value), text.nitems);
      } else {
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(d, &text, &list, &count) == Success && count > 0 && list) {
          out = list[0];
        } else {
          decoded = false;
        }
        if (list) XFreeStringList(list);
      }
    }
    if (text.value) XFree(text.value);
    conn_.end_trap();
    if (!decoded) return Error("the window's title is not valid text");
    return out;
  }

  std::string last_error_text() override { return last_error_; }

  // The X server's own record of the client that made the window (X-Resource) comes first: the
  // window's _NET_WM_PID is whatever the client claims, and only stands in where the server cannot
  // tell (a client over the network, a server without the extension). Pid 1 is never a window's
  // program: taken as the owner it would stand for every process.
  std::uint32_t owner_pid(WindowId id) override {
    Display* d = conn_.get();
    // This starts as the Success text, so last_error_text() describes this call and not an earlier
    // one.
    last_error_ = format_x_error(d, Success);
    if (id <= 0 || (static_cast<std::uint64_t>(id) >> 29) != 0) {
      last_error_ = format_x_error(d, BadWindow);
      return 0;
    }
    // A failed X-Resource query may already have set last_error_ before the property fallback
    // runs.
    if (const std::uint32_t recorded = client_pid(id); recorded > 1) return recorded;
    conn_.begin_trap();
    Property pid = read_property(d, as_window(id), atoms_[wm_pid], XA_CARDINAL);
    if (auto error = conn_.end_trap()) last_error_ = *error;
    const auto values = longs(pid);
    // The claimed pid must be above 1 and fit a positive 32-bit pid_t. Any other value reports 0.
    if (!values.empty() && values.front() > 1 && values.front() <= 0x7fffffffL)
      return static_cast<std::uint32_t>(values.front());
    return 0;
  }

  // Returns 0 when the server lacks X-Resource, when the query fails, or when no entry carries a
  // pid. If several entries carry one, the last positive pid wins.
  std::uint32_t client_pid(WindowId id) {
    Display* d = conn_.get();
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(d, &event_base, &error_base)) return 0;
    XResClientIdSpec spec{static_cast<XID>(id), XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    conn_.begin_trap();
    const Status status = XResQueryClientIds(d, 1, &spec, &count, &ids);
    if (auto error = conn_.end_trap()) last_error_ = *error;
    std::uint32_t out = 0;
    if (status == Success) {
      for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) {
          const pid_t p = XResGetClientPid(&ids[i]);
          if (p > 0) out = static_cast<std::uint32_t>(p);
        }
      }
      XResClientIdsDestroy(count, ids);
    }
    return out;
  }

  // readlink does not NUL-terminate, so the length n bounds the string. For example,
  // "/usr/bin/foo" gives "foo".
  std::optional<std::string> process_image_name(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    std::array<char, 4096> buf{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buf.data(), static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) return std::nullopt;
    return base;
  }

  // The attributes' width and height leave out the border. A window whose origin is at (10,20) in
  // root coordinates and whose size is 800x600 gives {10,20,810,620}.
  Result<Rect> window_rect(WindowId id) override {
    Display* d = conn_.get();
    const Window w = as_window(id);
    conn_.begin_trap();
    XWindowAttributes attrs{};
    const Status got = XGetWindowAttributes(d, w, &attrs);
    int x = 0, y = 0;
    Window child = 0;
    if (got) XTranslateCoordinates(d, w, root_, 0, 0, &x, &y, &child);
    if (auto error = conn_.end_trap()) return Error(*error);
    if (!got) return Error(format_x_error(d, BadWindow));
    return Rect{x, y, x + attrs.width, y + attrs.height};
  }

  std::optional<WindowId> primary_monitor() override {
    auto outputs = active_outputs();
    if (outputs.empty()) return std::nullopt;
    // When no primary output is set, this returns None, which matches no output, so the first
    // active one is taken.
    const RROutput primary = XRRGetOutputPrimary(conn_.get(), root_);
    for (const auto& o : outputs) {
      if (o.output == primary) return static_cast<WindowId>(o.output);
    }
    return static_cast<WindowId>(outputs.front().output);
  }

  std::optional<std::string> monitor_device_name(WindowId monitor) override {
    for (const auto& o : active_outputs()) {
      if (static_cast<WindowId>(o.output) == monitor) return o.name;
    }
    return std::nullopt;
  }

  std::optional<DisplayMode> display_settings(std::string_view device_name) override {
    for (const auto& o : active_outputs()) {
      // mode_width is 0 when the CRTC's mode was not found among the resources' modes, and such an
      // output reports no settings.
      if (o.name == device_name && o.mode_width > 0) return DisplayMode{o.mode_width, o.mode_height};
    }
    return std::nullopt;
  }

 private:
  enum AtomIndex { client_list, wm_state, wm_state_hidden, wm_window_type, type_normal, type_dialog,
                   net_wm_name, utf8_string, wm_pid, icccm_wm_state, atom_count };

  struct Output {
    RROutput output;
    std::string name;
    std::uint32_t mode_width = 0, mode_height = 0;
  };

  static Window as_window(WindowId id) { return static_cast<Window>(static_cast<std::uint64_t>(id)); }

  // The result is false on an X error as well as on a zero status, so a window destroyed mid-query
  // reads as unreadable.
  bool attributes(WindowId id, XWindowAttributes& attrs) {
    // Ids that cannot be X ids (0, negative or beyond 29 bits) name no window.
    if (id <= 0 || (static_cast<std::uint64_t>(id) >> 29) != 0) return false;
    conn_.begin_trap();
    const Status got = XGetWindowAttributes(conn_.get(), as_window(id), &attrs);
    return !conn_.end_trap() && got;
  }

  // Connected outputs that drive a CRTC, in the server's order, with their current mode's size.
  std::vector<Output> active_outputs() {
    Display* d = conn_.get();
    std::vector<Output> out;
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(d, &event_base, &error_base)) return out;
    conn_.begin_trap();
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root_);
    if (res) {
      for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
        if (!info) continue;
        if (info->connection == RR_Connected && info->crtc != None) {
          Output o{res->outputs[i], std::string(info->name, static_cast<std::size_t>(info->nameLen))};
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
            for (int m = 0; m < res->nmode; ++m) {
              if (res->modes[m].id == crtc->mode) {
                o.mode_width = res->modes[m].width;
                o.mode_height = res->modes[m].height;
              }
            }
            XRRFreeCrtcInfo(crtc);
          }
          out.push_back(std::move(o));
        }
        XRRFreeOutputInfo(info);
      }
      XRRFreeScreenResources(res);
    }
    // Errors are dropped here: whatever was read before an error is returned.
    conn_.end_trap();
    return out;
  }

  Connection conn_;
  Window root_ = 0;
  std::array<Atom, atom_count> atoms_{};
  // Written only by owner_pid and client_pid, and read by last_error_text().
  std::string last_error_;
};

}  // namespace

// A display that cannot be opened returns the connection's error. The window system keeps the
// connection for its lifetime.
Result<std::unique_ptr<WindowSystem>> open_window_system(const char* display) {
  auto conn = Connection::open(display);
  if (!conn) return std::move(conn).error();
  return std::unique_ptr<WindowSystem>(new X11WindowSystem(std::move(conn).value()));
}

}  // namespace vorlune::x11
