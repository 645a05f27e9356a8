#include "vorlune/x11/capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <optional>

#include "vorlune/x11/connection.hpp"

namespace vorlune::x11 {
namespace {

// One shared-memory image that XShmGetImage fills. The segment is marked for removal as soon as
// both sides are attached, so it disappears with the last detach even if the process dies.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() { reset(); }

  Result<void> create(Connection& conn, Visual* visual, int depth, Size size) {
    reset();
    Display* d = conn.get();
    display_ = d;
    info_ = XShmSegmentInfo{};
    image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_, size.width, size.height);
    if (!image_) return Error("XShmCreateImage failed");
    if (image_->bits_per_pixel != 32) {
      reset();
      return Error("unsupported pixel layout: " + std::to_string(depth) + "-bit depth");
    }
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) {
      reset();
      return Error("shmget failed");
    }
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      shmctl(info_.shmid, IPC_RMID, nullptr);
      info_.shmid = -1;
      reset();
      return Error("shmat failed");
    }
    info_.readOnly = False;
    conn.begin_trap();
    XShmAttach(d, &info_);
    auto error = conn.end_trap();
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (error) {
      reset();
      return Error("XShmAttach failed: " + *error);
    }
    attached_ = true;
    return {};
  }

  void reset() {
    if (attached_ && display_) XShmDetach(display_, &info_);
    attached_ = false;
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && info_.shmaddr == nullptr) shmctl(info_.shmid, IPC_RMID, nullptr);
    info_ = XShmSegmentInfo{};
    info_.shmid = -1;
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
  }

  XImage* get() const { return image_; }

  Image view() const {
    return Image{reinterpret_cast<const std::uint8_t*>(image_->data), static_cast<std::uint32_t>(image_->width),
                 static_cast<std::uint32_t>(image_->height), static_cast<std::uint32_t>(image_->bytes_per_line)};
  }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  bool attached_ = false;
};

Result<void> require_shm_and_damage(Display* d, int& damage_event) {
  if (!XShmQueryExtension(d)) return Error("the X server lacks the MIT-SHM extension");
  int damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error)) return Error("the X server lacks the DAMAGE extension");
  return {};
}

// How long a window that its redirection uncovered may take to draw itself before its picture is
// taken as it is (a program that does not answer its Expose events).
constexpr std::chrono::milliseconds redraw_limit{2000};

class WindowCapture final : public Capture {
 public:
  WindowCapture(Connection conn, Window window) : conn_(std::move(conn)), window_(window) {}

  ~WindowCapture() override {
    if (conn_.dead()) return;  // nothing to give back to a server that is gone
    Display* d = conn_.get();
    image_.reset();
    if (pixmap_) XFreePixmap(d, pixmap_);
    if (damage_) XDamageDestroy(d, damage_);
    if (redirected_) XCompositeUnredirectWindow(d, window_, CompositeRedirectAutomatic);
    XSync(d, False);
  }

  Result<void> start() {
    Display* d = conn_.get();
    if (auto r = require_shm_and_damage(d, damage_event_); !r) return r;
    int composite_event = 0, composite_error = 0, major = 0, minor = 0;
    if (!XCompositeQueryExtension(d, &composite_event, &composite_error)) {
      return Error("the X server lacks the Composite extension");
    }
    XCompositeQueryVersion(d, &major, &minor);
    if (major == 0 && minor < 2) return Error("the X server's Composite extension is older than 0.2");

    conn_.begin_trap();
    XWindowAttributes attrs{};
    const Status got = XGetWindowAttributes(d, window_, &attrs);
    if (auto error = conn_.end_trap(); error || !got) {
      return Error("the window cannot be captured: " + error.value_or(format_x_error(d, BadWindow)));
    }
    visual_ = attrs.visual;
    depth_ = attrs.depth;
    size_ = Size{static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height)};
    mapped_ = attrs.map_state == IsViewable;

    // Where other windows covered it, or the screen's edge cut it, the window has no picture: the
    // redirection gives it one of its own, painted with its background there (white for most
    // toolkits), and asks its program to redraw with Expose events, which this connection sees too.
    conn_.begin_trap();
    XSelectInput(d, window_, StructureNotifyMask | ExposureMask);
    XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
    redirected_ = true;
    // The server reports the whole window as damaged when the damage is made: that report is no
    // sign of the program drawing. It is taken off at once, in the same batch: with the damage
    // left non-empty until the first dispatch, a program that redraws the exposed parts before
    // then would raise no report of its own, and its window would wait out the redraw limit.
    damage_serial_ = NextRequest(d);
    damage_ = XDamageCreate(d, window_, XDamageReportNonEmpty);
    XDamageSubtract(d, damage_, None, None);
    if (auto error = conn_.end_trap()) return Error("the window cannot be captured: " + *error);
    return recreate(size_);
  }

  int event_fd() const override { return conn_.fd(); }

  Result<CaptureEvents> dispatch() override {
    Display* d = conn_.get();
    CaptureEvents events;
    while (!conn_.dead() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == damage_event_ + XDamageNotify) {
        XDamageSubtract(d, damage_, None, None);
        events.changed = true;
        if (ev.xany.serial > damage_serial_) redraw_due_.reset();  // the program draws
      } else if (ev.type == Expose && ev.xexpose.window == window_) {
        // Parts of the picture are only background until the program redraws them.
        if (!redraw_due_) redraw_due_ = std::chrono::steady_clock::now() + redraw_limit;
      } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == window_) {
        events.closed = true;
      } else if (ev.type == UnmapNotify && ev.xunmap.window == window_) {
        mapped_ = false;
        release_pixmap();
      } else if (ev.type == MapNotify && ev.xmap.window == window_) {
        mapped_ = true;
        events.changed = true;
      } else if (ev.type == ConfigureNotify && ev.xconfigure.window == window_) {
        const Size now{static_cast<std::uint32_t>(ev.xconfigure.width), static_cast<std::uint32_t>(ev.xconfigure.height)};
        if (now != size_) {
          size_ = now;
          events.changed = true;
        }
      }
    }
    if (conn_.dead()) return Error("X connection broken");
    if (redraw_due_ && std::chrono::steady_clock::now() >= *redraw_due_) {
      redraw_due_.reset();  // no redraw came: the picture goes out as it is
      events.changed = true;
    }
    return events;
  }

  Size content_size() const override { return size_; }

  Result<void> recreate(Size size) override {
    release_pixmap();
    return image_.create(conn_, visual_, depth_, size);
  }

  Result<Image> grab() override {
    Display* d = conn_.get();
    if (!mapped_) return Error("the window is not mapped");
    if (!image_.get()) return Error("no capture buffer");
    if (redraw_due_) return Error("the window has not redrawn what was covered yet");
    if (!pixmap_) {
      conn_.begin_trap();
      pixmap_ = XCompositeNameWindowPixmap(d, window_);
      if (auto error = conn_.end_trap()) {
        release_pixmap();
        return Error("window grab failed: " + *error);
      }
    }
    // One round trip a frame: the request's error, if any, arrives before its reply.
    conn_.clear_errors();
    const Status got = XShmGetImage(d, pixmap_, image_.get(), 0, 0, AllPlanes);
    auto error = conn_.take_error();
    if (!got && !error) error = "XShmGetImage failed";
    if (error) {
      // The window was resized, unmapped or destroyed since the pixmap was named.
      release_pixmap();
      return Error("window grab failed: " + *error);
    }
    return image_.view();
  }

 private:
  void release_pixmap() {
    if (!pixmap_ || conn_.dead()) return;
    conn_.begin_trap();
    XFreePixmap(conn_.get(), pixmap_);
    conn_.end_trap();
    pixmap_ = 0;
  }

  Connection conn_;
  Window window_;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  Size size_;
  bool mapped_ = false;
  bool redirected_ = false;
  int damage_event_ = 0;
  Damage damage_ = 0;
  unsigned long damage_serial_ = 0;  // the request that made the damage: its report carries it
  Pixmap pixmap_ = 0;
  ShmImage image_;
  // Set while exposed parts wait for the program's redraw: no picture is taken until then.
  std::optional<std::chrono::steady_clock::time_point> redraw_due_;
};

class MonitorCapture final : public Capture {
 public:
  MonitorCapture(Connection conn, RROutput output) : conn_(std::move(conn)), output_(output) {}

  ~MonitorCapture() override {
    if (conn_.dead()) return;
    image_.reset();
    if (damage_) XDamageDestroy(conn_.get(), damage_);
    XSync(conn_.get(), False);
  }

  Result<void> start() {
    Display* d = conn_.get();
    if (auto r = require_shm_and_damage(d, damage_event_); !r) return r;
    int rr_error = 0;
    if (!XRRQueryExtension(d, &rr_event_, &rr_error)) return Error("the X server lacks the RANDR extension");
    root_ = DefaultRootWindow(d);
    auto area = output_area();
    if (!area) return Error("the monitor cannot be captured: no active output " + std::to_string(output_));
    area_ = *area;
    conn_.begin_trap();
    XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    if (auto error = conn_.end_trap()) return Error("the monitor cannot be captured: " + *error);
    return recreate(Size{area_.width, area_.height});
  }

  int event_fd() const override { return conn_.fd(); }

  Result<CaptureEvents> dispatch() override {
    Display* d = conn_.get();
    CaptureEvents events;
    bool layout_changed = false;
    while (!conn_.dead() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == damage_event_ + XDamageNotify) {
        XDamageSubtract(d, damage_, None, None);
        events.changed = true;
      } else if (ev.type == rr_event_ + RRScreenChangeNotify || ev.type == rr_event_ + RRNotify) {
        XRRUpdateConfiguration(&ev);
        layout_changed = true;
      }
    }
    if (conn_.dead()) return Error("X connection broken");
    if (layout_changed) {
      auto area = output_area();
      if (!area) {
        events.closed = true;  // the output was switched off or unplugged
      } else {
        area_ = *area;
        events.changed = true;
      }
    }
    return events;
  }

  Size content_size() const override { return Size{area_.width, area_.height}; }

  Result<void> recreate(Size size) override {
    return image_.create(conn_, DefaultVisual(conn_.get(), DefaultScreen(conn_.get())),
                         DefaultDepth(conn_.get(), DefaultScreen(conn_.get())), size);
  }

  Result<Image> grab() override {
    if (!image_.get()) return Error("no capture buffer");
    conn_.clear_errors();
    const Status got = XShmGetImage(conn_.get(), root_, image_.get(), area_.x, area_.y, AllPlanes);
    auto error = conn_.take_error();
    if (!got && !error) error = "XShmGetImage failed";
    if (error) return Error("screen grab failed: " + *error);
    return image_.view();
  }

 private:
  struct Area {
    int x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
  };

  std::optional<Area> output_area() {
    Display* d = conn_.get();
    std::optional<Area> out;
    conn_.begin_trap();
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))) {
      if (XRROutputInfo* info = XRRGetOutputInfo(d, res, output_)) {
        if (info->connection == RR_Connected && info->crtc != None) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
            if (crtc->width > 0 && crtc->height > 0) out = Area{crtc->x, crtc->y, crtc->width, crtc->height};
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(info);
      }
      XRRFreeScreenResources(res);
    }
    if (conn_.end_trap()) return std::nullopt;
    return out;
  }

  Connection conn_;
  RROutput output_;
  Window root_ = 0;
  int damage_event_ = 0;
  int rr_event_ = 0;
  Damage damage_ = 0;
  Area area_;
  ShmImage image_;
};

bool plausible_xid(WindowId id) { return id > 0 && (static_cast<std::uint64_t>(id) >> 29) == 0; }

}  // namespace

Result<std::unique_ptr<Capture>> open_window_capture(WindowId window, const char* display) {
  if (!plausible_xid(window)) return Error("the window cannot be captured: invalid window id " + std::to_string(window));
  auto conn = Connection::open(display);
  if (!conn) return std::move(conn).error();
  auto capture = std::make_unique<WindowCapture>(std::move(conn).value(), static_cast<Window>(window));
  if (auto r = capture->start(); !r) return std::move(r).error();
  return std::unique_ptr<Capture>(std::move(capture));
}

Result<std::unique_ptr<Capture>> open_monitor_capture(WindowId monitor, const char* display) {
  if (!plausible_xid(monitor)) return Error("the monitor cannot be captured: invalid monitor id " + std::to_string(monitor));
  auto conn = Connection::open(display);
  if (!conn) return std::move(conn).error();
  auto capture = std::make_unique<MonitorCapture>(std::move(conn).value(), static_cast<RROutput>(monitor));
  if (auto r = capture->start(); !r) return std::move(r).error();
  return std::unique_ptr<Capture>(std::move(capture));
}

}  // namespace vorlune::x11
