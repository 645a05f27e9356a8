// The capture thread on a real X display: windows the test creates and draws into, the root, a
// private X server that goes away.

#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "recording_sources.hpp"
#include "vorlune/publisher/capture_source.hpp"
#include "vorlune/publisher/video_capture.hpp"
#include "private_xvfb.hpp"
#include "x11_test_display.hpp"

#include <X11/extensions/XRes.h>

namespace vorlune::publisher {
namespace {

using namespace std::chrono_literals;
using testing::PushedFrame;
using testing::RecordingRawSource;
using x11::testing::PrivateXvfb;
using x11::testing::TestDisplay;

// Shared-memory segments this process created that still exist.
int shm_segments_of_this_process() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key, id, perms, size, cpid;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == getpid()) ++count;
  }
  return count;
}

// Threads of this process named "wgc-capture".
int capture_threads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "wgc-capture") ++count;
  }
  closedir(dir);
  return count;
}

// Connections of this process to the X server.
int x_clients_of_this_process(Display* d) {
  XResClientIdSpec spec{0, XRES_CLIENT_ID_PID_MASK};
  long n = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(d, 1, &spec, &n, &ids) != Success) return -1;
  int count = 0;
  for (long i = 0; i < n; ++i) {
    if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID && XResGetClientPid(&ids[i]) == getpid()) ++count;
  }
  XResClientIdsDestroy(n, ids);
  return count;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct CaptureRun {
  std::shared_ptr<RecordingRawSource> source = std::make_shared<RecordingRawSource>();
  media::StopFlag stop = media::make_stop_flag();
  std::shared_ptr<media::StreamCounters> counters = std::make_shared<media::StreamCounters>();
  std::shared_ptr<media::CaptureSizeCell> capture_size = std::make_shared<media::CaptureSizeCell>();

  VideoCaptureParams params(media::CaptureKind kind, std::int64_t handle, std::uint32_t fps = 30) {
    return VideoCaptureParams{kind, handle, VideoSourceRef(source), stop, counters, 0, 0, fps, true, capture_size};
  }

  // Runs the capture on a thread of its own, with its result.
  std::future<Result<void>> start(VideoCaptureParams p, VideoCaptureHooks hooks = default_video_capture_hooks()) {
    return std::async(std::launch::async, [p = std::move(p), hooks = std::move(hooks)]() mutable {
      return run_video_capture(std::move(p.video_source), p.kind, p.handle, p.width, p.height, p.fps,
                               p.software_encoder, p.stop, p.counters, p.capture_size, hooks);
    });
  }
};

bool near(double value, double expected) { return std::abs(value - expected) < 4; }

class X11VideoCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = TestDisplay::open();
    if (!display_) VORLUNE_SKIP_OR_FAIL() << x11::testing::TestDisplay::why_none();
  }
  std::unique_ptr<TestDisplay> display_;
};

TEST_F(X11VideoCapture, WindowFramesFollowItsPictureAndSizeUntilItIsDestroyed) {
  auto& d = *display_;
  const Window w = d.create({.utf8_title = "captured", .width = 320, .height = 240, .background = 0xFF0000});
  ASSERT_TRUE(d.map(w));
  CaptureRun run;
  auto done = run.start(run.params(media::CaptureKind::window, static_cast<std::int64_t>(w)));

  auto red_at = [](std::uint32_t width, std::uint32_t height) {
    return [=](const std::vector<PushedFrame>& frames) {
      return !frames.empty() && frames.back().width == width && frames.back().height == height &&
             near(frames.back().mean_y, 82) && near(frames.back().mean_u, 90) && near(frames.back().mean_v, 240);
    };
  };
  ASSERT_TRUE(run.source->wait_until(red_at(320, 240))) << "no red 320x240 frame arrived";
  const auto first = run.source->frames().back();
  EXPECT_EQ(first.stride_y, 320);
  EXPECT_EQ(first.stride_u, 160);
  EXPECT_EQ(first.stride_v, 160);
  EXPECT_EQ(first.timestamp_us, 0);

  // A new, odd size and colour: frames go on at the new size, its odd side cut to even (what
  // H.264 can carry).
  d.resize(w, 201, 150);
  bool blue = false;
  for (int i = 0; i < 100 && !blue; ++i) {
    d.fill(w, 0x0000FF, 201, 150);
    blue = run.source->wait_until(
        [](const std::vector<PushedFrame>& frames) {
          return !frames.empty() && frames.back().width == 200 && near(frames.back().mean_y, 41) &&
                 near(frames.back().mean_u, 240);
        },
        50ms);
  }
  ASSERT_TRUE(blue) << "no blue 200x150 frame arrived";
  const auto frames = run.source->frames();
  EXPECT_EQ(frames.back().height, 150u);
  EXPECT_EQ(frames.back().stride_u, 100);
  bool resized = false;
  for (const auto& f : frames) {
    const bool old_size = f.width == 320 && f.height == 240;
    const bool new_size = f.width == 200 && f.height == 150;
    EXPECT_TRUE(old_size || new_size) << f.width << "x" << f.height;
    if (new_size) resized = true;
    EXPECT_FALSE(resized && old_size) << "a frame of the old size after the new one";
  }

  d.destroy(w);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the capture did not end with its window";
  auto result = done.get();
  EXPECT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_EQ(run.counters->frames.load(), run.source->frames().size());
  EXPECT_EQ(run.counters->bytes.load(), 0u);
}

TEST_F(X11VideoCapture, StopOnAStillWindowEndsTheThreadAndFreesItsResourcesWithin250ms) {
  auto& d = *display_;
  const Window w = d.create({.utf8_title = "still", .width = 64, .height = 48});
  ASSERT_TRUE(d.map(w));
  // The process's first connection brings the one it keeps to its end: counted from here on,
  // the capture's connection is the only one that comes and goes.
  ASSERT_TRUE(x11::open_window_system().ok());
  const int shm_before = shm_segments_of_this_process();
  const int clients_before = x_clients_of_this_process(d.get());
  ASSERT_EQ(capture_threads(), 0);

  CaptureRun run;
  ASSERT_TRUE(spawn_video_capture_thread(run.params(media::CaptureKind::window, static_cast<std::int64_t>(w))).ok());
  ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }));
  EXPECT_EQ(capture_threads(), 1);
  EXPECT_EQ(shm_segments_of_this_process(), shm_before + 1);
  EXPECT_EQ(x_clients_of_this_process(d.get()), clients_before + 1);
  // Nothing changes on screen: no more frames come, so only the stop flag can end the thread.
  std::this_thread::sleep_for(150ms);
  const auto frames_while_still = run.source->frames().size();

  run.stop->store(true);
  const auto deadline = std::chrono::steady_clock::now() + 250ms;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()); };
  EXPECT_TRUE(wait_for([] { return capture_threads() == 0; }, left())) << "the thread still runs";
  EXPECT_TRUE(wait_for([&] { return shm_segments_of_this_process() == shm_before; }, left()))
      << "the shared-memory segment was not released";
  EXPECT_TRUE(wait_for([&] { return x_clients_of_this_process(d.get()) == clients_before; }, left()))
      << "the capture's X connection was not closed";
  EXPECT_EQ(run.source->frames().size(), frames_while_still);
  EXPECT_EQ(run.source.use_count(), 1) << "the thread still holds the video source";
}

TEST_F(X11VideoCapture, MonitorFramesHaveTheScreensSize) {
  auto& d = *display_;
  auto system = x11::open_window_system();
  ASSERT_TRUE(system.ok());
  const auto monitor = (*system)->primary_monitor();
  ASSERT_TRUE(monitor) << "the display has no active RandR output";
  XWindowAttributes root{};
  XGetWindowAttributes(d.get(), d.root(), &root);

  CaptureRun run;
  auto done = run.start(run.params(media::CaptureKind::monitor, *monitor));
  ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }));
  const auto frame = run.source->frames().front();
  EXPECT_EQ(frame.width, static_cast<std::uint32_t>(root.width));
  EXPECT_EQ(frame.height, static_cast<std::uint32_t>(root.height));
  EXPECT_EQ(frame.stride_u, (root.width + 1) / 2);

  // A change anywhere on screen reaches the root's capture.
  const Window w = d.create({.utf8_title = "drawn on screen", .width = 100, .height = 100});
  ASSERT_TRUE(d.map(w));
  const auto before = run.source->frames().size();
  bool more = false;
  for (int i = 0; i < 40 && !more; ++i) {
    d.fill(w, i % 2 ? 0x00FF00 : 0xFF00FF, 100, 100);
    more = run.source->wait_until([&](const auto& f) { return f.size() > before; }, 50ms);
  }
  EXPECT_TRUE(more) << "drawing in a window did not produce a frame of the screen";
  run.stop->store(true);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

TEST_F(X11VideoCapture, UnknownWindowOrMonitorFailsToStart) {
  using enum media::CaptureKind;
  for (auto [kind, handle] : {std::pair<media::CaptureKind, std::int64_t>{window, 0}, {window, 0x1fffffff},
                              {monitor, 0x1fffffff}, {monitor, -1}}) {
    CaptureRun run;
    auto done = run.start(run.params(kind, handle));
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(done.get().ok()) << static_cast<std::uint64_t>(kind) << " " << handle;
    EXPECT_TRUE(run.source->frames().empty());
  }
}

int open_fds() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Captures started and stopped one after another (source switches) leave no connection,
// descriptor or shared memory behind.
TEST_F(X11VideoCapture, RepeatedCapturesLeaveNothingBehind) {
  auto& d = *display_;
  const Window w = d.create({.utf8_title = "switched to and from", .width = 120, .height = 90});
  ASSERT_TRUE(d.map(w));
  auto system = x11::open_window_system();
  ASSERT_TRUE(system.ok());
  const auto monitor = (*system)->primary_monitor();
  ASSERT_TRUE(monitor);
  system->reset();
  const int fds = open_fds();
  const int shm = shm_segments_of_this_process();
  const int clients = x_clients_of_this_process(d.get());
  for (int i = 0; i < 20; ++i) {
    CaptureRun run;
    auto done = i % 2 ? run.start(run.params(media::CaptureKind::window, static_cast<std::int64_t>(w))) : run.start(run.params(media::CaptureKind::monitor, *monitor));
    ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }));
    run.stop->store(true);
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    ASSERT_TRUE(done.get().ok());
  }
  EXPECT_EQ(open_fds(), fds);
  EXPECT_TRUE(wait_for([&] { return shm_segments_of_this_process() == shm; }, 1000ms));
  EXPECT_TRUE(wait_for([&] { return x_clients_of_this_process(d.get()) == clients; }, 1000ms));
}

// The X server of a capture dies: the capture ends with an error and the process lives on.
TEST(X11VideoCaptureServerLoss, CaptureEndsWhenItsServerGoesAway) {
  if (!PrivateXvfb::available()) VORLUNE_SKIP_OR_FAIL() << "Xvfb is not installed: cannot start a private X server";
  auto server = PrivateXvfb::start();
  ASSERT_TRUE(server) << "the private X server did not start";
  const std::string name = server->name();
  Display* d = XOpenDisplay(name.c_str());
  ASSERT_NE(d, nullptr);
  // The window outlives this connection, which must be gone before the server dies.
  XSetCloseDownMode(d, RetainPermanent);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 80, 0, 0, 0x808080);
  XMapWindow(d, w);
  XSync(d, False);
  XCloseDisplay(d);

  CaptureRun run;
  VideoCaptureHooks hooks = default_video_capture_hooks();
  hooks.open_capture = [name](media::CaptureKind, std::int64_t handle) { return x11::open_window_capture(handle, name.c_str()); };
  auto done = run.start(run.params(media::CaptureKind::window, static_cast<std::int64_t>(w)), hooks);
  ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }));

  server->kill_now();
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the capture did not notice its server going away";
  auto result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "capture event loop failed");
  EXPECT_EQ(run.source.use_count(), 1);
}


// Programs that draw into a child window (video players, older toolkits) change the captured
// window's picture too.
TEST_F(X11VideoCapture, DrawingInAChildWindowProducesFrames) {
  auto& d = *display_;
  const Window w = d.create({.utf8_title = "with child", .width = 200, .height = 100, .background = 0x000000});
  ASSERT_TRUE(d.map(w));
  const Window child = d.create({.parent = w, .width = 100, .height = 100, .background = 0x000000});
  XMapWindow(d.get(), child);
  XSync(d.get(), False);

  CaptureRun run;
  auto done = run.start(run.params(media::CaptureKind::window, static_cast<std::int64_t>(w)));
  ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }));
  bool white = false;
  for (int i = 0; i < 40 && !white; ++i) {
    d.fill(child, 0xFFFFFF, 100, 100);
    // The child sits at (40, 40), so 100 x 60 of the 200 x 100 picture turn white: Y near 82.
    white = run.source->wait_until([](const auto& f) { return near(f.back().mean_y, 16 + 0.3 * 219); }, 50ms);
  }
  EXPECT_TRUE(white) << "the child's drawing did not reach the capture";
  run.stop->store(true);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
}


// Minimising the shared window pauses its frames; restoring it brings them back.
TEST_F(X11VideoCapture, MinimisedWindowPausesAndResumes) {
  auto& d = *display_;
  if (!d.has_window_manager()) VORLUNE_SKIP_OR_FAIL() << "no window manager on DISPLAY: minimising needs one";
  const Window w = d.create({.utf8_title = "minimise me", .width = 160, .height = 120, .background = 0xFF0000});
  ASSERT_TRUE(d.map(w));
  CaptureRun run;
  auto done = run.start(run.params(media::CaptureKind::window, static_cast<std::int64_t>(w)));
  ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }));

  ASSERT_TRUE(d.iconify(w));
  std::this_thread::sleep_for(100ms);
  const auto while_minimised = run.source->frames().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run.source->frames().size(), while_minimised);

  ASSERT_TRUE(d.map(w));
  bool blue = false;
  for (int i = 0; i < 60 && !blue; ++i) {
    d.fill(w, 0x0000FF, 160, 120);
    blue = run.source->wait_until([](const auto& f) { return near(f.back().mean_u, 240) && f.back().width == 160; }, 50ms);
  }
  EXPECT_TRUE(blue) << "no frames after the window was restored";
  run.stop->store(true);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

// A program with a connection of its own: one window with a white background whose picture it
// draws (orange) once mapped and then only when exposed, `redraw_delay` after the Expose, as a busy
// toolkit would; with `answers_expose` false it never redraws, as a hung program.
class ExposeDrawingProgram {
 public:
  ExposeDrawingProgram(int x, int y, unsigned width, unsigned height, std::chrono::milliseconds redraw_delay,
                       bool answers_expose = true)
      : width_(width), height_(height), delay_(redraw_delay), answers_expose_(answers_expose) {
    d_ = XOpenDisplay(std::getenv("DISPLAY"));
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0xFFFFFF;
    window_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, width, height, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel, &attrs);
    XSelectInput(d_, window_, ExposureMask | StructureNotifyMask);
    XMapWindow(d_, window_);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~ExposeDrawingProgram() {
    running_ = false;
    thread_.join();
    XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  Window window() const { return window_; }
  int redraws() const { return redraws_.load(); }

 private:
  void run() {
    GC gc = XCreateGC(d_, window_, 0, nullptr);
    while (running_) {
      bool exposed = false;
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == Expose && ev.xexpose.count == 0) exposed = true;
      }
      if (exposed && (answers_expose_ || redraws_ == 0)) {
        if (redraws_ > 0) std::this_thread::sleep_for(delay_);
        XSetForeground(d_, gc, 0xFF8800);
        XFillRectangle(d_, window_, gc, 0, 0, width_, height_);
        XSync(d_, False);
        ++redraws_;
      }
      // Woken by its next event at once, as a toolkit's main loop is.
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      if (!XPending(d_)) poll(&pfd, 1, 2);
    }
    XFreeGC(d_, gc);
  }

  Display* d_ = nullptr;
  Window window_ = 0;
  unsigned width_, height_;
  std::chrono::milliseconds delay_;
  bool answers_expose_;
  std::atomic<bool> running_{true};
  std::atomic<int> redraws_{0};
  std::thread thread_;
};

// Puts a green window over `w`, wherever a window manager placed it; returns the cover.
Window cover(TestDisplay& d, Window w) {
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d.get(), w, d.root(), 0, 0, &x, &y, &child);
  const Window over = d.create({.utf8_title = "cover", .override_redirect = true, .width = 400, .height = 300,
                                .background = 0x00FF00});
  XMoveWindow(d.get(), over, x - 100, y - 75);
  d.map(over, false);
  return over;
}

bool orange(const PushedFrame& f) { return near(f.mean_y, 150) && near(f.mean_u, 51) && near(f.mean_v, 189); }

// A window that another covers (the program's own window over it while the screen is shared) has
// no picture of its own on screen: capturing it makes the server paint its background (white)
// where it was covered, and the picture follows only once the program redraws. Frames are pushed
// from its own picture on, never from the background or the window that covered it.
TEST_F(X11VideoCapture, ACoveredWindowsFirstFramesShowItsPictureNotItsBackground) {
  auto& d = *display_;
  ExposeDrawingProgram program(300, 200, 200, 150, 400ms);
  ASSERT_TRUE(d.wait_for([&] { return program.redraws() >= 1; })) << "the program never drew its window";
  cover(d, program.window());

  CaptureRun run;
  auto done = run.start(run.params(media::CaptureKind::window, static_cast<std::int64_t>(program.window())));
  ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }, 3s)) << "no frame";
  const auto first = run.source->frames().front();
  EXPECT_TRUE(orange(first)) << "first frame Y/U/V " << first.mean_y << "/" << first.mean_u << "/" << first.mean_v
                             << " (orange is 150/51/189, white 235/128/128, the cover's green 145/54/34)";
  run.stop->store(true);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
}

// A program that never redraws what was covered: its picture goes out as the server left it, once
// it has had two seconds to draw.
TEST_F(X11VideoCapture, ACoveredWindowWhoseProgramNeverRedrawsIsSentAsItIsAfterTwoSeconds) {
  auto& d = *display_;
  ExposeDrawingProgram program(300, 200, 200, 150, 0ms, false);
  ASSERT_TRUE(d.wait_for([&] { return program.redraws() >= 1; })) << "the program never drew its window";
  cover(d, program.window());
  CaptureRun run;
  const auto started = std::chrono::steady_clock::now();
  auto done = run.start(run.params(media::CaptureKind::window, static_cast<std::int64_t>(program.window())));
  ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }, 10s)) << "no frame at all";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms) << "sent before the program had its time to redraw";
  EXPECT_EQ(program.redraws(), 1);
  run.stop->store(true);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
}

// Windows with an alpha channel (32-bit visuals, as browsers use) are captured like any other.
TEST_F(X11VideoCapture, WindowWithAnAlphaVisual) {
  auto& d = *display_;
  XVisualInfo info{};
  if (!XMatchVisualInfo(d.get(), DefaultScreen(d.get()), 32, TrueColor, &info)) {
    VORLUNE_SKIP_OR_FAIL() << "the display offers no 32-bit visual";
  }
  XSetWindowAttributes attrs{};
  attrs.colormap = XCreateColormap(d.get(), d.root(), info.visual, AllocNone);
  attrs.background_pixel = 0xFF00FF00;  // opaque green
  attrs.border_pixel = 0;
  const Window w = XCreateWindow(d.get(), d.root(), 10, 10, 90, 70, 0, 32, InputOutput, info.visual,
                                 CWColormap | CWBackPixel | CWBorderPixel, &attrs);
  ASSERT_TRUE(d.map(w));
  CaptureRun run;
  auto done = run.start(run.params(media::CaptureKind::window, static_cast<std::int64_t>(w)));
  // Green: Y about 145, U about 54, V about 34.
  EXPECT_TRUE(run.source->wait_until([](const auto& f) {
    return !f.empty() && f.back().width == 90 && near(f.back().mean_y, 145) && near(f.back().mean_u, 54) &&
           near(f.back().mean_v, 34);
  })) << "no green 90x70 frame";
  run.stop->store(true);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  XDestroyWindow(d.get(), w);
  XFreeColormap(d.get(), attrs.colormap);
}

// Sharing a window that does not change, then the whole screen, then the window again with the
// studio over part of it (or not): its first frame comes as soon as its capture starts, as for a
// moving window. The program redraws what was covered at once, before the capture's first look at
// its events, so that its drawing must not be lost in the damage the capture starts with. A few
// rounds, as the race needs its timing.
TEST_F(X11VideoCapture, AStillWindowsFirstFrameAfterSwitchesComesAtOnce) {
  auto& d = *display_;
  auto system = x11::open_window_system();
  ASSERT_TRUE(system.ok());
  const auto monitor = (*system)->primary_monitor();
  ASSERT_TRUE(monitor) << "the display has no active RandR output";
  for (int round = 0; round < 6; ++round) {
    const bool covered = round % 3 != 0;
    SCOPED_TRACE(std::string(covered ? "covered" : "uncovered") + ", round " + std::to_string(round));
    ExposeDrawingProgram program(300, 200, 200, 150, 0ms);  // draws when mapped and when exposed
    ASSERT_TRUE(d.wait_for([&] { return program.redraws() >= 1; })) << "the program never drew its window";
    const auto window = static_cast<std::int64_t>(program.window());
    for (auto [kind, handle] : {std::pair{media::CaptureKind::window, window}, std::pair{media::CaptureKind::monitor, *monitor}}) {
      CaptureRun run;
      auto done = run.start(run.params(kind, handle));
      ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }));
      run.stop->store(true);
      ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    }
    const Window over = covered ? cover(d, program.window()) : 0;

    CaptureRun run;
    const auto started = std::chrono::steady_clock::now();
    auto done = run.start(run.params(media::CaptureKind::window, window));
    ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }, 5s)) << "no frame at all";
    const auto first = std::chrono::steady_clock::now() - started;
    std::printf("# still window%s: first frame %.1f ms after its capture started\n", covered ? " (covered)" : "",
                std::chrono::duration<double, std::milli>(first).count());
    // A hang guard, below the two seconds a program that never redraws is given.
    EXPECT_LT(first, 1000ms);
    EXPECT_TRUE(orange(run.source->frames().front()));
    run.stop->store(true);
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    if (over) d.destroy(over);
  }
}

// The size the studio shows is that of the frames sent and the window's own area, the window
// manager's frame left out: as resolved, from the first frame on, and after a resize while shared.
// An odd side of the window is sent, and shown, one pixel shorter.
TEST_F(X11VideoCapture, TheShownSizeIsTheSentFramesAndTheWindowsOwnAreaAlsoAfterAResize) {
  auto& d = *display_;
  if (!d.has_window_manager()) VORLUNE_SKIP_OR_FAIL() << "no window manager on DISPLAY: the frame needs one";
  const Window w = d.create({.utf8_title = "sized", .width = 480, .height = 360, .background = 0xFF0000});
  ASSERT_TRUE(d.map(w));
  ASSERT_EQ(d.cardinals(w, "_NET_FRAME_EXTENTS", XA_CARDINAL).size(), 4u) << "the window has no frame";
  auto system = x11::open_window_system();
  ASSERT_TRUE(system.ok());
  auto source = resolve_capture_source(**system, static_cast<std::int64_t>(w));
  ASSERT_TRUE(source.ok()) << source.error().full_text();
  EXPECT_EQ(source->width, 480u);
  EXPECT_EQ(source->height, 360u);

  CaptureRun run;
  run.capture_size->store(media::sent_size(source->width, source->height));  // as the session stores it
  auto done = run.start(run.params(media::CaptureKind::window, source->handle));
  ASSERT_TRUE(run.source->wait_until([](const auto& f) { return !f.empty(); }));
  EXPECT_EQ(run.source->frames().front().width, 480u);
  EXPECT_EQ(run.source->frames().front().height, 360u);
  EXPECT_EQ(run.capture_size->load(), (media::CaptureSize{480, 360}));

  d.resize(w, 301, 203);
  bool resized = false;
  for (int i = 0; i < 100 && !resized; ++i) {
    d.fill(w, 0x0000FF, 301, 203);
    resized = run.source->wait_until([](const auto& f) { return f.back().width == 300 && f.back().height == 202; }, 50ms);
  }
  ASSERT_TRUE(resized) << "no 300x202 frame arrived";
  EXPECT_TRUE(wait_for([&] { return run.capture_size->load() == media::CaptureSize{300, 202}; }, 1000ms))
      << "shown " << run.capture_size->load().width << "x" << run.capture_size->load().height;
  XWindowAttributes attrs{};
  XGetWindowAttributes(d.get(), w, &attrs);
  EXPECT_EQ(attrs.width, 301);
  EXPECT_EQ(attrs.height, 203);
  run.stop->store(true);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
}

// A switch as the session makes it: the new capture opens its connection while the old one,
// stopped a moment before, closes its own and a source is resolved on a third thread. Each
// capture still delivers frames, and none ends early with a broken connection.
TEST_F(X11VideoCapture, CapturesThatOverlapAsInASwitchEachDeliverFrames) {
  auto& d = *display_;
  const Window w = d.create({.utf8_title = "switched", .width = 320, .height = 240, .background = 0x00FF00});
  ASSERT_TRUE(d.map(w));
  auto system = x11::open_window_system();
  ASSERT_TRUE(system.ok());
  const auto monitor = (*system)->primary_monitor();
  ASSERT_TRUE(monitor) << "the display has no active RandR output";
  const std::pair<media::CaptureKind, std::int64_t> sources[] = {{media::CaptureKind::window, static_cast<std::int64_t>(w)},
                                                                  {media::CaptureKind::monitor, *monitor}};
  auto old_run = std::make_unique<CaptureRun>();
  auto old_done = old_run->start(old_run->params(sources[0].first, sources[0].second));
  ASSERT_TRUE(old_run->source->wait_until([](const auto& f) { return !f.empty(); }));
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto resolving = std::async(std::launch::async, [&] { return resolve_capture_source(static_cast<std::int64_t>(w)); });
    auto run = std::make_unique<CaptureRun>();
    const auto& [kind, handle] = sources[round % 2];
    old_run->stop->store(true);
    auto done = run->start(run->params(kind, handle));
    ASSERT_EQ(old_done.wait_for(2s), std::future_status::ready);
    auto ended = old_done.get();
    EXPECT_TRUE(ended.ok()) << ended.error().full_text();
    EXPECT_TRUE(resolving.get().ok());
    ASSERT_TRUE(run->source->wait_until([](const auto& f) { return !f.empty(); }, 5s)) << "no frame";
    old_run = std::move(run);
    old_done = std::move(done);
  }
  old_run->stop->store(true);
  ASSERT_EQ(old_done.wait_for(2s), std::future_status::ready);
}

}  // namespace
}  // namespace vorlune::publisher
