// Prints what one captured frame costs on the software path (grab + read-back + I420 conversion +
// push), for a window and for the screen, at 1920x1080 and 2560x1440, and how many heap
// allocations a frame makes once running. Starts private Xvfb servers of those sizes.
// Prints figures only; asserts nothing.

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "private_xvfb.hpp"
#include "recording_sources.hpp"
#include "vorlune/media/frame_readback.hpp"
#include "vorlune/publisher/software_frame_handler.hpp"
#include "vorlune/x11/capture.hpp"
#include "vorlune/x11/window_system.hpp"

// Counts every heap allocation of the process (Xlib's included) while `counting` is set.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Replacing malloc, calloc and realloc sends every allocation in the process through this counter;
// each forwards to glibc's own __libc_ entry point, so the counting wrapper never calls itself.
// Frees are not counted.
static std::atomic<bool> counting{false};
static std::atomic<long> allocations{0};
extern "C" void* malloc(size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using namespace vorlune;

// Drops what it is given. With `reuse`, hands out the same buffer again once it is free, as a
// media stack's buffer pool does; otherwise every frame gets a fresh one.
class DiscardingSource final : public media::RawVideoSource {
 public:
  explicit DiscardingSource(bool reuse) : reuse_(reuse) {}
  std::shared_ptr<media::I420Buffer> make_i420(std::uint32_t w, std::uint32_t h) override {
    // A buffer is reused only when nobody else holds spare_ (use_count 1) and its size matches.
    // After a size change a fresh buffer is made, and it becomes the new spare.
    if (reuse_ && spare_ && spare_.use_count() == 1 && spare_->width() == w && spare_->height() == h) return spare_;
    auto buffer = std::make_shared<publisher::testing::HeapI420Buffer>(w, h);
    if (reuse_) spare_ = buffer;
    return buffer;
  }
  // Dropping the buffer here releases this reference at once, so with reuse the next make_i420
  // finds spare_ free unless the handler still holds it.
  void push_i420(std::shared_ptr<media::I420Buffer>, std::int64_t) override {}

 private:
  bool reuse_;
  std::shared_ptr<media::I420Buffer> spare_;
};

// CPU time of the whole process, so work done on worker threads during a frame counts too, and CPU
// time can exceed wall time.
double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);  // the pool's workers included
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Figures {
  double wall_median, wall_p99, cpu_median, cpu_p99, allocations_per_frame, grab_median, convert_median;
};

// Takes the vector by value because it sorts it, and needs at least one sample. For example, with
// 300 samples and p 0.99 the index is 0.99*299+0.5 = 296.51, which truncates to 296.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Runs 20 unrecorded warm-up frames, then `frames` recorded ones. Wall and CPU times come from the
// recorded frames only, and each frame's wall time is split into the grab and the conversion plus
// push. Each call builds its own handler, so its read-back buffer does not carry over between
// runs.
Figures measure(x11::Capture& capture, int frames, bool reuse) {
  publisher::SoftwareFrameHandler handler{{}, std::make_shared<DiscardingSource>(reuse), media::make_stop_flag(),
                                          std::make_shared<media::StreamCounters>()};
  std::vector<double> wall, cpu, grab, convert;
  wall.reserve(frames);
  cpu.reserve(frames);
  long allocated = 0;
  for (int i = 0; i < frames + 20; ++i) {
    const bool warm = i >= 20;
    if (warm) {
      // The counter is reset just before the timed region and counting is cleared just after it,
      // so each recorded frame counts only its own grab and handling.
      allocations = 0;
      counting = true;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_ms();
    auto image = capture.grab();
    if (!image) {
      counting = false;
      std::fprintf(stderr, "grab failed: %s\n", image.error().full_text().c_str());
      std::exit(1);
    }
    const auto t_grabbed = std::chrono::steady_clock::now();
    bool stop = false;
    const media::CapturedFrame frame{image->data, image->width, image->height, image->row_pitch};
    (void)publisher::handle_software_frame(handler, frame, stop);
    const double c1 = process_cpu_ms();
    const auto t1 = std::chrono::steady_clock::now();
    counting = false;
    if (warm) {
      allocated += allocations.load();
      wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      cpu.push_back(c1 - c0);
      grab.push_back(std::chrono::duration<double, std::milli>(t_grabbed - t0).count());
      convert.push_back(std::chrono::duration<double, std::milli>(t1 - t_grabbed).count());
    }
  }
  // Allocations are averaged over the recorded frames only.
  return Figures{percentile(wall, 0.5), percentile(wall, 0.99), percentile(cpu, 0.5), percentile(cpu, 0.99),
                 static_cast<double>(allocated) / frames, percentile(grab, 0.5), percentile(convert, 0.5)};
}

void print(const char* what, unsigned w, unsigned h, const Figures& f) {
  std::printf("%-7s %4ux%-4u  wall median %6.3f ms  p99 %6.3f ms  (grab %5.3f + convert/push %5.3f)  |  "
              "cpu median %6.3f ms  p99 %6.3f ms  |  allocations/frame %.2f\n",
              what, w, h, f.wall_median, f.wall_p99, f.grab_median, f.convert_median, f.cpu_median, f.cpu_p99,
              f.allocations_per_frame);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  // Without Xvfb the program reports that and exits with success rather than failing.
  if (!x11::testing::PrivateXvfb::available()) {
    std::printf("Xvfb is not installed: nothing measured\n");
    return 0;
  }
  std::printf("software path, %d frames each; the source makes a fresh I420 buffer per frame, or (*) reuses one\n",
              frames);
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{2560u, 1440u}}) {
    // Each size gets its own private server at depth 24, so the screen is exactly the window's
    // size.
    auto server = x11::testing::PrivateXvfb::start(std::to_string(w) + "x" + std::to_string(h) + "x24");
    if (!server) return std::fprintf(stderr, "could not start Xvfb\n"), 1;
    const std::string name = server->name();
    // DISPLAY points at the private server, so code that opens the default display reaches it
    // rather than the caller's display.
    setenv("DISPLAY", name.c_str(), 1);
    Display* d = XOpenDisplay(name.c_str());
    XSetWindowAttributes attrs{};
    // With override_redirect no window manager moves the window, so it covers the whole screen
    // from 0,0 in a solid colour. XSync makes sure it is mapped before the capture opens.
    attrs.override_redirect = True;
    attrs.background_pixel = 0x4080C0;
    const Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapWindow(d, win);
    XSync(d, False);

    auto window = x11::open_window_capture(static_cast<x11::WindowId>(win), name.c_str());
    if (!window) return std::fprintf(stderr, "%s\n", window.error().full_text().c_str()), 1;
    print("window", w, h, measure(**window, frames, false));
    print("window*", w, h, measure(**window, frames, true));
    // Each capture is released before the next one is opened, and the display is closed before the
    // server object goes out of scope.
    window->reset();

    auto system = x11::open_window_system();
    // The screen capture uses the primary monitor of the private server.
    const auto monitor = (*system)->primary_monitor();
    auto screen = x11::open_monitor_capture(*monitor, name.c_str());
    if (!screen) return std::fprintf(stderr, "%s\n", screen.error().full_text().c_str()), 1;
    print("screen", w, h, measure(**screen, frames, false));
    print("screen*", w, h, measure(**screen, frames, true));
    screen->reset();
    system->reset();

    XCloseDisplay(d);
  }

  // The read-back of rows wider than their pixels, on the shared worker pool.
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{2560u, 1440u}}) {
    // The pitch is 256 bytes wider than the pixels, which forces the padded read-back: at 1920
    // wide, 7680 bytes of pixels sit in rows of 7936 bytes.
    const std::uint32_t pitch = w * 4 + 256;
    // unpadded is kept across iterations, so after the first call it has no need to grow.
    std::vector<std::uint8_t> padded(std::size_t{pitch} * h, 7), unpadded;
    std::vector<double> wall;
    for (int i = 0; i < frames; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      (void)media::read_back(media::CapturedFrame{padded.data(), w, h, pitch}, unpadded);
      wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("padded read-back %ux%u on %zu workers + caller: median %.3f ms  p99 %.3f ms\n", w, h,
                media::shared_worker_pool().worker_count(), percentile(wall, 0.5), percentile(wall, 0.99));
  }
  return 0;
}
