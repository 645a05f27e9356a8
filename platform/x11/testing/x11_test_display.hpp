/*
 * Wraps one Xlib connection for tests. open() reads $DISPLAY, installs a process-wide error
 * handler that ignores errors, and gives null when no display answers. create() makes windows from
 * an Options record and sets their title, type and pid properties. map(), iconify() and resize()
 * send a request, then poll through wait_for() until the server shows the result, and so does a
 * window manager when one runs. cardinals() reads 32-bit properties and backs the window-manager
 * checks. Top-level windows are remembered so that the destructor destroys them before it closes
 * the connection.
 */
#pragma once
// Test helper: a connection of the test's own that creates, names, draws into, resizes, iconifies
// and destroys windows, waiting for the window manager where it matters.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlune::x11::testing {

class TestDisplay {
 public:
  // Null when $DISPLAY is unset or cannot be opened.
  static std::unique_ptr<TestDisplay> open() {
    const char* name = std::getenv("DISPLAY");
    // An empty value counts as unset, so open() and why_none() agree on when there is no display.
    if (!name || !*name) return nullptr;
    // The test's own requests may name windows that are gone; ignore such errors. The library's
    // handler, installed when it opens a connection, passes foreign connections' errors here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(name);
    if (!d) return nullptr;
    return std::unique_ptr<TestDisplay>(new TestDisplay(d));
  }
  // Why open() found no display, naming the one that $DISPLAY gives.
  static std::string why_none() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return "DISPLAY is not set: no X display to test on";
    return std::string("the X display ") + name + " (DISPLAY) cannot be opened";
  }
  ~TestDisplay() {
    for (Window w : created_) XDestroyWindow(d_, w);
    XCloseDisplay(d_);
  }

  Display* get() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  bool has_window_manager() {
    // An EWMH window manager puts its check window's id on the root; an empty or zero value means
    // none is running.
    auto check = cardinals(root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return !check.empty() && check.front() != 0;
  }

  struct Options {
    std::optional<std::string> utf8_title;   // _NET_WM_NAME
    std::optional<std::string> latin1_title; // WM_NAME as STRING
    std::optional<const char*> type;         // e.g. "_NET_WM_WINDOW_TYPE_UTILITY"
    std::optional<unsigned long> pid;        // _NET_WM_PID; the test's own pid when unset
    bool override_redirect = false;
    Window parent = 0;
    unsigned width = 320, height = 240;
    unsigned long background = 0x336699;
  };

  Window create(const Options& o) {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = o.background;
    attrs.override_redirect = o.override_redirect;
    Window w = XCreateWindow(d_, o.parent ? o.parent : root(), 40, 40, o.width, o.height, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    // Only top-level windows are recorded: destroying a parent also destroys its children.
    if (!o.parent) created_.push_back(w);
    if (o.utf8_title) {
      XChangeProperty(d_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(o.utf8_title->data()), static_cast<int>(o.utf8_title->size()));
    }
    if (o.latin1_title) {
      XChangeProperty(d_, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(o.latin1_title->data()), static_cast<int>(o.latin1_title->size()));
    }
    if (o.type) {
      Atom type = atom(*o.type);
      XChangeProperty(d_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&type), 1);
    }
    // _NET_WM_PID is always written, by default with this process's pid, so a window list can name
    // the window's owner.
    unsigned long pid = o.pid.value_or(static_cast<unsigned long>(getpid()));
    XChangeProperty(d_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XSelectInput(d_, w, StructureNotifyMask | ExposureMask);
    XFlush(d_);
    return w;
  }

  // Maps and waits until the window is viewable and, under a window manager, listed as a client.
  bool map(Window w, bool managed = true) {
    XMapWindow(d_, w);
    XFlush(d_);
    return wait_for([&] {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
      if (!managed || !has_window_manager()) return true;
      for (unsigned long c : cardinals(root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
        // Being in the client list is not enough; the window also needs _NET_FRAME_EXTENTS, which
        // is set once the manager has framed it.
        if (c == w) return !cardinals(w, "_NET_FRAME_EXTENTS", XA_CARDINAL).empty();
      }
      return false;
    });
  }

  bool iconify(Window w) {
    XIconifyWindow(d_, w, DefaultScreen(d_));
    XFlush(d_);
    return wait_for([&] {
      XWindowAttributes a{};
      // Any state other than IsViewable counts, since a manager may unmap the window or leave it
      // unviewable.
      return XGetWindowAttributes(d_, w, &a) && a.map_state != IsViewable;
    });
  }

  void fill(Window w, unsigned long rgb, unsigned width, unsigned height) {
    GC gc = XCreateGC(d_, w, 0, nullptr);
    // rgb is used as a raw pixel value, which reads as 0xRRGGBB on a 24-bit TrueColor visual.
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, w, gc, 0, 0, width, height);
    XFreeGC(d_, gc);
    XFlush(d_);
  }

  void resize(Window w, unsigned width, unsigned height) {
    XResizeWindow(d_, w, width, height);
    XFlush(d_);
    wait_for([&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(d_, w, &a) && a.width == static_cast<int>(width) && a.height == static_cast<int>(height);
    });
  }

  void destroy(Window w) {
    XDestroyWindow(d_, w);
    // The window is dropped from created_ so that the destructor does not destroy it a second
    // time; XSync makes the server handle the request before this returns.
    std::erase(created_, w);
    XSync(d_, False);
  }

  std::vector<unsigned long> cardinals(Window w, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The length is counted in 32-bit units, so at most 4096 items are read; a property of another
    // type or format yields no items and leaves out empty.
    if (XGetWindowProperty(d_, w, atom(name), 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success &&
        data && format == 32) {
      // Xlib hands 32-bit items back as an array of long, n of them: for example, three client
      // windows give n = 3.
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // XSync makes the server handle every request sent so far, so done() sees their effect; the
      // queued events are then read and dropped so the queue does not grow.
      XSync(d_, False);
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
      }
      if (done()) return true;
      // The check runs every 5 ms, so the 3000 ms default allows about 600 checks; once the
      // deadline passes it returns false with no last check.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  explicit TestDisplay(Display* d) : d_(d) {}
  Display* d_;
  std::vector<Window> created_;
};

}  // namespace vorlune::x11::testing
