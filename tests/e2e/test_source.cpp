// A program to be captured in end-to-end tests: one X window of a given size and title with a
// moving picture, and a sine tone of its own through the sound server. Prints "window <id>" once
// the window is mapped; runs until killed.
//   vorlune_test_source --title T --size 640x360 --tone 440 [--color ff8800] [--silent]
//                       [--fps 60] [--counter clock] [--still] [--tone-right 660] [--bursts 4000]
// --tone-right plays another tone on the right channel (the first one then only on the left).
// --bursts puts 50 ms of 3 kHz into the sound, on both channels, starting whenever it plays at a
// wall-clock time (Unix ms) that is a multiple of the period: a viewer finds them in what it plays
// and so measures the sound's delay.
// --fps paces the redraws on the clock (without it: a 33 ms pause after each). --counter clock draws
// the viewer's frame counter (tests/support/viewer/page/counter.js) with the wall clock in Unix ms
// modulo 2^32 at the top-left of every frame, so that a viewer can measure glass-to-glass delay.
// --still draws the picture once and then only when the server asks for it (Expose), as an idle
// program's window does: a capture of it sees no change of its own.
// --noise 480x270 fills a region of that size at the bottom-right corner with fresh random pixels
// every frame: content no encoder can predict, so that frames are large enough for a rate limit
// to bite (the moving bars alone compress to a few hundred bytes a frame).
// --changes 3000 keeps the window still but for a change at every wall-clock multiple of the
// period (ms): the picture turns from black to white or back, and the clock counter is redrawn
// then only. --flash 2000 turns it white for --flash-ms (200) at every multiple of the period.
// Both print "drawn <counter value> white|dark" on stdout for each change, once it is on the screen.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string title = "Vorlune test source";
  unsigned width = 640, height = 360;
  double tone_hz = 440;
  double right_hz = 0;  // 0: the same tone on both channels
  unsigned burst_period_ms = 0;
  unsigned long color = 0x2080ff;
  bool silent = false;
  unsigned fps = 0;  // 0: the fixed 33 ms pause
  bool clock_counter = false;
  bool still = false;
  unsigned noise_width = 0, noise_height = 0;
  unsigned long change_period_ms = 0;
  unsigned long flash_period_ms = 0;
  unsigned long flash_ms = 200;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--title") o.title = value, ++i;
    else if (key == "--size") std::sscanf(value, "%ux%u", &o.width, &o.height), ++i;
    else if (key == "--tone") o.tone_hz = std::atof(value), ++i;
    else if (key == "--tone-right") o.right_hz = std::atof(value), ++i;
    else if (key == "--bursts") o.burst_period_ms = static_cast<unsigned>(std::strtoul(value, nullptr, 10)), ++i;
    else if (key == "--color") o.color = std::strtoul(value, nullptr, 16), ++i;
    else if (key == "--fps") o.fps = static_cast<unsigned>(std::strtoul(value, nullptr, 10)), ++i;
    else if (key == "--counter") o.clock_counter = std::string(value) == "clock", ++i;
    else if (key == "--noise") std::sscanf(value, "%ux%u", &o.noise_width, &o.noise_height), ++i;
    else if (key == "--changes") o.change_period_ms = std::strtoul(value, nullptr, 10), ++i;
    else if (key == "--flash") o.flash_period_ms = std::strtoul(value, nullptr, 10), ++i;
    else if (key == "--flash-ms") o.flash_ms = std::strtoul(value, nullptr, 10), ++i;
  }
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--silent") o.silent = true;
    else if (std::string(argv[i]) == "--still") o.still = true;
  return o;
}

std::int64_t unix_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void play_tone(const Options& o, std::atomic<bool>& running) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  int error = 0;
  // Written a second ahead, as media players do: the server's own choice here is about 150 ms,
  // which a busy machine's scheduler outlasts, and the server then plays silence in its place.
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);
  attr.tlength = 48000 * 4;
  pa_simple* stream = pa_simple_new(nullptr, "vorlune-test-source", PA_STREAM_PLAYBACK, nullptr, "tone", &spec,
                                    nullptr, &attr, &error);
  if (!stream) {
    std::fprintf(stderr, "sound: %s\n", pa_strerror(error));
    return;
  }
  std::vector<std::int16_t> chunk(480 * 2);
  double left = 0, right = 0, burst = 0;
  const double right_hz = o.right_hz > 0 ? o.right_hz : o.tone_hz;
  const std::int64_t period_us = std::int64_t{o.burst_period_ms} * 1000;
  while (running) {
    // When the chunk's first frame will play: now plus what the server still has to play.
    std::int64_t plays_at = 0;
    if (period_us > 0) {
      const pa_usec_t latency = pa_simple_get_latency(stream, &error);
      plays_at = unix_us() + static_cast<std::int64_t>(latency);
    }
    for (std::size_t i = 0; i < 480; ++i) {
      double l = std::sin(left) * 12000, r = std::sin(right) * 12000;
      if (period_us > 0 && (plays_at + static_cast<std::int64_t>(i) * 1'000'000 / 48000) % period_us < 50'000) {
        const double b = std::sin(burst) * 12000;
        l = l / 2 + b, r = r / 2 + b;
        burst += 2 * M_PI * 3000 / 48000;
      }
      chunk[2 * i] = static_cast<std::int16_t>(l);
      chunk[2 * i + 1] = static_cast<std::int16_t>(r);
      left += 2 * M_PI * o.tone_hz / 48000;
      right += 2 * M_PI * right_hz / 48000;
    }
    if (pa_simple_write(stream, chunk.data(), chunk.size() * 2, &error) < 0) break;
  }
  pa_simple_free(stream);
}

constexpr unsigned kCounterBlocks = 40;
constexpr unsigned kCounterBlock = 16;

std::uint32_t check_byte(std::uint32_t v) { return ((v >> 24) ^ (v >> 16) ^ (v >> 8) ^ v ^ 0xA5) & 0xFF; }

// Row 0: alternating clock blocks; row 1: the 32-bit value then its check byte, MSB first.
void draw_counter(Display* display, Drawable target, GC gc, std::uint32_t value) {
  const std::uint64_t bits = (static_cast<std::uint64_t>(value) << 8) | check_byte(value);
  for (unsigned i = 0; i < kCounterBlocks; ++i) {
    const int x = static_cast<int>(i * kCounterBlock);
    XSetForeground(display, gc, i % 2 == 0 ? 0xffffff : 0x000000);
    XFillRectangle(display, target, gc, x, 0, kCounterBlock, kCounterBlock);
    const bool one = (bits >> (kCounterBlocks - 1 - i)) & 1;
    XSetForeground(display, gc, one ? 0xffffff : 0x000000);
    XFillRectangle(display, target, gc, x, kCounterBlock, kCounterBlock, kCounterBlock);
  }
}

std::uint32_t unix_ms_mod32() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(ms.count());
}

// Fresh random pixels for the noise region: xorshift, cheap enough for 1080p at 60 fps.
class Noise {
 public:
  Noise(Display* display, int screen, unsigned width, unsigned height)
      : pixels_(static_cast<std::size_t>(width) * height) {
    image_ = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                          ZPixmap, 0, reinterpret_cast<char*>(pixels_.data()), width, height, 32, 0);
  }
  ~Noise() {
    if (!image_) return;
    image_->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image_);
  }
  Noise(const Noise&) = delete;
  Noise& operator=(const Noise&) = delete;

  void draw(Display* display, Drawable target, GC gc, int x, int y) {
    if (!image_) return;
    for (auto& p : pixels_) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      p = state_ & 0xffffff;
    }
    XPutImage(display, target, gc, image_, 0, 0, x, y, static_cast<unsigned>(image_->width),
              static_cast<unsigned>(image_->height));
  }

 private:
  std::vector<std::uint32_t> pixels_;
  XImage* image_ = nullptr;
  std::uint32_t state_ = 2463534242u;
};
std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The window of --changes / --flash: still between changes, each change drawn off-screen with the
// counter and copied in one request. Expose repaints the current picture without a new counter.
int run_sparse(Display* display, Window window, GC gc, const Options& o) {
  const int depth = DefaultDepth(display, DefaultScreen(display));
  const Pixmap back = XCreatePixmap(display, window, o.width, o.height, static_cast<unsigned>(depth));
  const bool flashing = o.flash_period_ms > 0;
  const std::int64_t period = static_cast<std::int64_t>(flashing ? o.flash_period_ms : o.change_period_ms);
  const std::int64_t flash_ms = static_cast<std::int64_t>(o.flash_ms);
  bool white = false;
  auto draw = [&](std::uint32_t value) {
    XSetForeground(display, gc, white ? 0xffffff : (flashing ? o.color : 0x000000));
    XFillRectangle(display, back, gc, 0, 0, o.width, o.height);
    draw_counter(display, back, gc, value);
    XCopyArea(display, back, window, gc, 0, 0, o.width, o.height, 0, 0);
    XSync(display, False);
  };
  draw(unix_ms_mod32());
  const int fd = ConnectionNumber(display);
  for (;;) {
    const std::int64_t now = unix_ms();
    std::int64_t next = (now / period + 1) * period;
    bool turns_white = flashing || !white;
    if (flashing && white) {
      next = (now / period) * period + flash_ms;
      if (next <= now) next = now;
      turns_white = false;
    }
    // Sleep on the X connection until the change is due, repainting on Expose meanwhile.
    for (std::int64_t left = next - unix_ms(); left > 0; left = next - unix_ms()) {
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
      if (!XPending(display)) select(fd + 1, &fds, nullptr, nullptr, &tv);
      while (XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == DestroyNotify) return 0;
        if (e.type == Expose && e.xexpose.count == 0) {
          XCopyArea(display, back, window, gc, 0, 0, o.width, o.height, 0, 0);
          XSync(display, False);
        }
      }
    }
    white = turns_white;
    const std::uint32_t value = unix_ms_mod32();
    draw(value);
    std::printf("drawn %u %s\n", value, white ? "white" : "dark");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, o.width, o.height, 0, 0, o.color);
  XStoreName(display, window, o.title.c_str());
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(o.title.data()), static_cast<int>(o.title.size()));
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSizeHints hints{};
  hints.flags = PMinSize | PMaxSize;
  hints.min_width = hints.max_width = static_cast<int>(o.width);
  hints.min_height = hints.max_height = static_cast<int>(o.height);
  XSetWMNormalHints(display, window, &hints);
  XSelectInput(display, window, ExposureMask | StructureNotifyMask);
  XMapWindow(display, window);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify) break;
  }
  std::printf("window %lu\n", window);
  std::fflush(stdout);

  std::atomic<bool> running{true};
  std::thread tone;
  if (!o.silent) tone = std::thread(play_tone, std::cref(o), std::ref(running));

  GC gc = XCreateGC(display, window, 0, nullptr);
  if (o.change_period_ms > 0 || o.flash_period_ms > 0) return run_sparse(display, window, gc, o);
  // With the counter, frames are drawn off-screen and copied in one request, so that a capture never
  // sees a frame with its counter half drawn.
  const Pixmap back = o.clock_counter ? XCreatePixmap(display, window, o.width, o.height,
                                                      static_cast<unsigned>(DefaultDepth(display, screen)))
                                      : None;
  const Drawable target = o.clock_counter ? back : window;
  std::unique_ptr<Noise> noise;
  if (o.noise_width && o.noise_height)
    noise = std::make_unique<Noise>(display, screen, std::min(o.noise_width, o.width), std::min(o.noise_height, o.height));
  if (o.still) {
    for (XEvent e;;) {
      XSetForeground(display, gc, o.color);
      XFillRectangle(display, window, gc, 0, 0, o.width, o.height);
      XSetForeground(display, gc, 0xffffff);
      XFillRectangle(display, window, gc, 0, 0, 40, o.height);
      XSync(display, False);
      do {
        XNextEvent(display, &e);
        if (e.type == DestroyNotify) return 0;
      } while (e.type != Expose || e.xexpose.count != 0);
    }
  }
  const auto period = std::chrono::nanoseconds(o.fps ? 1'000'000'000 / o.fps : 33'000'000);
  auto next = std::chrono::steady_clock::now();
  for (unsigned frame = 0;; ++frame) {
    XSetForeground(display, gc, o.color);
    XFillRectangle(display, target, gc, 0, 0, o.width, o.height);
    XSetForeground(display, gc, 0xffffff);
    const int x = static_cast<int>((frame * 8) % (o.width > 40 ? o.width - 40 : 1));
    XFillRectangle(display, target, gc, x, 0, 40, o.height);
    if (noise)
      noise->draw(display, target, gc, static_cast<int>(o.width - std::min(o.noise_width, o.width)),
                  static_cast<int>(o.height - std::min(o.noise_height, o.height)));
    if (o.clock_counter) {
      // A second box crossing the bar, so that the picture is not one moving stripe.
      const unsigned box = o.height / 6;
      const int bx = static_cast<int>((frame * 12) % (o.width > box ? o.width - box : 1));
      XSetForeground(display, gc, 0xe0e040);
      XFillRectangle(display, target, gc, bx, static_cast<int>(o.height / 2), box, box);
      draw_counter(display, target, gc, unix_ms_mod32());
      XCopyArea(display, back, window, gc, 0, 0, o.width, o.height, 0, 0);
    }
    // Each frame waits until the server has drawn it: a busy server would otherwise let the requests
    // pile up on the connection, and the window would show a counter seconds behind the clock.
    XSync(display, False);
    if (o.fps) {
      next += period;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;  // after a stall, carry on from now instead of racing to catch up
      std::this_thread::sleep_until(next);
    } else {
      std::this_thread::sleep_for(period);
    }
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type == DestroyNotify) return 0;
    }
  }
}
