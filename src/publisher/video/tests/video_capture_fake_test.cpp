// The capture thread's loop over a scripted capture: the cases a real X server cannot be made to
// show on demand (a failing handler or re-creation, a broken connection, the encoder not opening).

#include <gtest/gtest.h>

#include "vorlune/test_env/skips.hpp"
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "recording_sources.hpp"
#include "vorlune/publisher/video_capture.hpp"

namespace vorlune::publisher {
namespace {

using namespace std::chrono_literals;
using testing::RecordingRawSource;

// Each dispatch() takes the next scripted step; with none left nothing happens.
struct Step {
  x11::CaptureEvents events;
  std::optional<x11::Size> size;  // the source's size from this step on
  bool broken = false;            // the connection breaks
};

class ScriptedCapture final : public x11::Capture {
 public:
  ScriptedCapture(std::deque<Step> steps, x11::Size size) : steps_(std::move(steps)), size_(size) {
    fd_ = eventfd(steps_.empty() ? 0 : 1, EFD_NONBLOCK);
    pixels_.assign(4, 0);
  }
  ~ScriptedCapture() override { close(fd_); }

  int event_fd() const override { return fd_; }
  Result<x11::CaptureEvents> dispatch() override {
    eventfd_t ignored;
    eventfd_read(fd_, &ignored);
    if (steps_.empty()) return x11::CaptureEvents{};
    Step step = steps_.front();
    steps_.pop_front();
    if (!steps_.empty()) eventfd_write(fd_, 1);
    if (step.broken) return Error("X connection broken");
    if (step.size) size_ = *step.size;
    return step.events;
  }
  x11::Size content_size() const override { return size_; }
  Result<void> recreate(x11::Size size) override {
    log->push_back("recreate " + std::to_string(size.width));
    if (failing_recreates > 0) {
      --failing_recreates;
      return Error("no buffer");
    }
    buffer_ = size;
    return {};
  }
  Result<x11::Image> grab() override {
    log->push_back("grab " + std::to_string(buffer_.width));
    pixels_.assign(std::size_t{buffer_.width} * buffer_.height * 4, 0x80);
    return x11::Image{pixels_.data(), buffer_.width, buffer_.height, buffer_.width * 4};
  }

  int failing_recreates = 0;
  std::vector<std::string>* log = nullptr;

 private:
  std::deque<Step> steps_;
  x11::Size size_;
  x11::Size buffer_ = size_;
  int fd_ = -1;
  std::vector<std::uint8_t> pixels_;
};

const x11::CaptureEvents changed{.changed = true};
const x11::CaptureEvents closed{.closed = true};

struct Harness {
  std::shared_ptr<RecordingRawSource> source = std::make_shared<RecordingRawSource>(false);
  media::StopFlag stop = media::make_stop_flag();
  std::shared_ptr<media::StreamCounters> counters = std::make_shared<media::StreamCounters>();
  std::shared_ptr<media::CaptureSizeCell> capture_size = std::make_shared<media::CaptureSizeCell>();
  ScriptedCapture* capture = nullptr;
  std::vector<std::string> log;
  int opened = 0;

  VideoCaptureHooks hooks(std::deque<Step> steps, x11::Size size, int failing_recreates = 0) {
    VideoCaptureHooks h;
    h.open_capture = [this, steps, size, failing_recreates](media::CaptureKind, std::int64_t) -> Result<std::unique_ptr<x11::Capture>> {
      ++opened;
      auto c = std::make_unique<ScriptedCapture>(steps, size);
      c->failing_recreates = failing_recreates;
      c->log = &log;
      capture = c.get();
      return std::unique_ptr<x11::Capture>(std::move(c));
    };
    h.open_hardware = [](auto, auto, auto, auto, auto, auto) -> Result<std::unique_ptr<FrameHandler>> {
      return Error("no CUDA device");
    };
    h.stop_poll = 20ms;
    return h;
  }

  Result<void> run(const VideoCaptureHooks& h, std::uint32_t fps = 0) {
    return run_video_capture(VideoSourceRef(source), media::CaptureKind::window, 42, 4, 4, fps, true, stop, counters, capture_size, h);
  }
};

std::vector<std::uint32_t> widths(const std::vector<testing::PushedFrame>& frames) {
  std::vector<std::uint32_t> out;
  for (const auto& f : frames) out.push_back(f.width);
  return out;
}

TEST(VideoCaptureLoop, ClosedSourceEndsWithSuccessAfterTheFramesBefore) {
  Harness h;
  auto result = h.run(h.hooks({{changed}, {changed}, {closed}}, {4, 4}));
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  EXPECT_FALSE(h.source->frames().empty());
  EXPECT_EQ(h.counters->frames.load(), h.source->frames().size());
  // The thread let go of the source: only the test holds it.
  EXPECT_EQ(h.source.use_count(), 1);
}

TEST(VideoCaptureLoop, ANewSizeDropsItsFirstFrameThenGoesOn) {
  Harness h;
  auto result = h.run(h.hooks({{changed}, {changed, x11::Size{6, 2}}, {changed}, {changed}, {closed}}, {4, 4}));
  ASSERT_TRUE(result.ok());
  // The first picture and then, after the resize, one dropped frame (a re-creation, no grab).
  const auto w = widths(h.source->frames());
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w.front(), 4u);
  EXPECT_EQ(w.back(), 6u);
  const auto first_six = std::find(h.log.begin(), h.log.end(), "recreate 6");
  ASSERT_NE(first_six, h.log.end());
  EXPECT_EQ(*(first_six + 1), "grab 6");
  EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "recreate 6"), 1);
}

TEST(VideoCaptureLoop, FailedRecreationKeepsTheOldSizeAndRetries) {
  Harness h;
  auto result = h.run(h.hooks({{changed, x11::Size{8, 8}}, {changed}, {changed}, {changed}, {closed}}, {4, 4}, 2));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "recreate 8"), 3);
  for (auto w : widths(h.source->frames())) EXPECT_EQ(w, 8u);
}

TEST(VideoCaptureLoop, BrokenConnectionEndsWithAnError) {
  Harness h;
  auto result = h.run(h.hooks({{changed}, {.broken = true}}, {4, 4}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "capture event loop failed");
  EXPECT_EQ(h.source.use_count(), 1);
}

TEST(VideoCaptureLoop, StopFlagEndsAStillSource) {
  Harness h;
  auto hooks = h.hooks({}, {4, 4});
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    h.stop->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = h.run(hooks);
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_TRUE(result.ok());
  EXPECT_LT(took, 100ms + 250ms);
  EXPECT_EQ(h.source->frames().size(), 2u);  // the first picture and its one repeat
}

struct NullEncodedSource : media::EncodedVideoSource {
  std::optional<media::TargetRate> take_pending_rate() override { return std::nullopt; }
  bool take_keyframe_request() override { return false; }
  void push_encoded(media::EncodedFrame) override {}
};

// Notes when each frame reached it, with its size and the size shown at that moment.
struct NotingHandler : FrameHandler {
  struct Seen {
    std::chrono::steady_clock::time_point at;
    media::CaptureSize frame, shown;
  };
  std::vector<Seen>* seen = nullptr;
  std::shared_ptr<media::CaptureSizeCell> shown;
  media::StopFlag stop_while_handling;  // set during the first frame, after the handler's own check
  Result<void> handle(const media::CapturedFrame& frame, bool&) override {
    seen->push_back({std::chrono::steady_clock::now(), {frame.width, frame.height}, shown->load()});
    if (stop_while_handling) stop_while_handling->store(true);
    return {};
  }
};

VideoCaptureHooks noting_hooks(Harness& h, std::deque<Step> steps, std::vector<NotingHandler::Seen>& seen,
                               bool stop_while_handling = false) {
  auto hooks = h.hooks(std::move(steps), {4, 4});
  hooks.open_hardware = [&seen, &h, stop_while_handling](auto, auto, auto, auto, auto,
                                                         auto) -> Result<std::unique_ptr<FrameHandler>> {
    auto handler = std::make_unique<NotingHandler>();
    handler->seen = &seen;
    handler->shown = h.capture_size;
    if (stop_while_handling) handler->stop_while_handling = h.stop;
    return std::unique_ptr<FrameHandler>(std::move(handler));
  };
  return hooks;
}

Result<void> run_noting(Harness& h, const VideoCaptureHooks& hooks, std::uint32_t fps) {
  return run_video_capture(VideoSourceRef(std::make_shared<NullEncodedSource>()), media::CaptureKind::window, 42, 4, 4,
                           fps, false, h.stop, h.counters, h.capture_size, hooks);
}

// A source that never changes: its first picture goes again once, one frame interval later (never
// sooner: the media stack's frame-rate limit would drop it as it may the first), then nothing.
TEST(VideoCaptureLoop, AStillSourcesFirstPictureGoesAgainOneIntervalLaterAndOnlyOnce) {
  Harness h;
  std::vector<NotingHandler::Seen> seen;
  auto hooks = noting_hooks(h, {}, seen);
  std::thread stopper([&] {
    std::this_thread::sleep_for(450ms);
    h.stop->store(true);
  });
  ASSERT_TRUE(run_noting(h, hooks, 10).ok());  // 100 ms apart
  stopper.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1].at - seen[0].at, 95ms);
  EXPECT_EQ(seen[1].frame, seen[0].frame);
}

// The size shown is that of the frames sent: the first frame's replaces the resolved one, each new
// size replaces the last. A capture stopped (a switch) while its frame was on its way reports
// nothing: the new source's size stays.
TEST(VideoCaptureLoop, TheSizeShownIsTheSentFramesFromTheFirstFrameOn) {
  Harness h;
  h.capture_size->store({482, 385});  // as resolved, with a window manager's frame
  std::vector<NotingHandler::Seen> seen;
  auto hooks = noting_hooks(h, {{changed}, {changed}, {changed, x11::Size{6, 2}}, {changed}, {changed}, {closed}}, seen);
  ASSERT_TRUE(run_noting(h, hooks, 0).ok());
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].frame, (media::CaptureSize{4, 4}));
  EXPECT_EQ(seen[0].shown, (media::CaptureSize{482, 385}));
  EXPECT_EQ(seen[1].shown, (media::CaptureSize{4, 4}));
  EXPECT_EQ(seen.back().frame, (media::CaptureSize{6, 2}));
  EXPECT_EQ(h.capture_size->load(), (media::CaptureSize{6, 2}));

  Harness replaced;
  replaced.capture_size->store({1920, 1080});  // the new source's, stored by the switch
  std::vector<NotingHandler::Seen> replaced_seen;
  auto replaced_hooks = noting_hooks(replaced, {{changed}, {changed}, {closed}}, replaced_seen, true);
  ASSERT_TRUE(run_noting(replaced, replaced_hooks, 0).ok());
  ASSERT_EQ(replaced_seen.size(), 1u);
  EXPECT_EQ(replaced.capture_size->load(), (media::CaptureSize{1920, 1080}));
}

// H.264 codes even sides only. A source with an odd side is handed to either path with its last
// row or column cut, over the grab's own rows (its pitch kept), the hardware encoder opens at that
// size, and the size shown is the cut one from the start: what the viewer gets.
TEST(VideoCaptureLoop, AnOddSideIsCutToEvenBeforeEitherPathAndTheSizeShownIsTheCutOne) {
  struct Case {
    x11::Size source;
    media::CaptureSize sent;
  };
  const Case cases[] = {
      {{694, 145}, {694, 144}}, {{5, 3}, {4, 2}}, {{1921, 1081}, {1920, 1080}}, {{2, 2}, {2, 2}}, {{1, 1}, {1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height));
    EXPECT_EQ(media::sent_size(c.source.width, c.source.height), c.sent);

    // The hardware path: what the encoder opens at and each frame it gets.
    Harness hw;
    hw.capture_size->store(media::sent_size(c.source.width, c.source.height));  // as the session stores it
    struct Frame {
      media::CaptureSize size;
      std::size_t row_pitch;
    };
    std::vector<Frame> frames;
    media::CaptureSize opened_at;
    auto hooks = hw.hooks({{changed}, {changed}, {closed}}, c.source);
    hooks.open_hardware = [&](auto, auto, auto, std::uint32_t width, std::uint32_t height,
                              auto) -> Result<std::unique_ptr<FrameHandler>> {
      opened_at = {width, height};
      struct Keeping : FrameHandler {
        std::vector<Frame>* frames;
        std::shared_ptr<media::CaptureSizeCell> shown;
        Result<void> handle(const media::CapturedFrame& f, bool&) override {
          frames->push_back({{f.width, f.height}, f.row_pitch});
          EXPECT_EQ(shown->load(), (media::CaptureSize{f.width, f.height})) << "shown before its frame";
          return {};
        }
      };
      auto handler = std::make_unique<Keeping>();
      handler->frames = &frames;
      handler->shown = hw.capture_size;
      return std::unique_ptr<FrameHandler>(std::move(handler));
    };
    ASSERT_TRUE(run_video_capture(VideoSourceRef(std::make_shared<NullEncodedSource>()), media::CaptureKind::window, 42,
                                  c.source.width, c.source.height, 0, false, hw.stop, hw.counters, hw.capture_size, hooks)
                    .ok());
    EXPECT_EQ(opened_at, c.sent);
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) {
      EXPECT_EQ(f.size, c.sent);
      EXPECT_EQ(f.row_pitch, std::size_t{c.source.width} * 4) << "the rows are the grab's";
    }
    EXPECT_EQ(hw.capture_size->load(), c.sent);

    // The software path: the I420 pictures pushed.
    Harness sw;
    ASSERT_TRUE(run_video_capture(VideoSourceRef(sw.source), media::CaptureKind::window, 42, c.source.width,
                                  c.source.height, 0, true, sw.stop, sw.counters, sw.capture_size,
                                  sw.hooks({{changed}, {changed}, {closed}}, c.source))
                    .ok());
    const auto pushed = sw.source->frames();
    ASSERT_FALSE(pushed.empty());
    for (const auto& f : pushed) {
      EXPECT_EQ((media::CaptureSize{f.width, f.height}), c.sent);
      EXPECT_EQ(f.stride_y, static_cast<int>(c.sent.width));
    }
    EXPECT_EQ(sw.capture_size->load(), c.sent);
  }
}

TEST(VideoCaptureLoop, FramesAreDeliveredAtMostAtTheTargetRate) {
  Harness paced;
  std::deque<Step> burst;
  for (int i = 0; i < 30; ++i) burst.push_back(Step{changed});
  auto hooks = paced.hooks(burst, {4, 4});
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    paced.stop->store(true);
  });
  ASSERT_TRUE(paced.run(hooks, 10).ok());
  stopper.join();
  // 300 ms at 10 a second: the first picture and at most three more.
  EXPECT_LE(paced.source->frames().size(), 4u);
  EXPECT_GE(paced.source->frames().size(), 2u);
}

// A picture that changes every `period`, the first time `first` after the capture opens; grab()
// notes when it was called.
class TickedCapture final : public x11::Capture {
 public:
  TickedCapture(std::chrono::microseconds period, std::chrono::microseconds first)
      : fd_(eventfd(1, EFD_NONBLOCK)), pixels_(4 * 4 * 4, 0x80) {
    ticker_ = std::thread([this, period, first] {
      auto next = std::chrono::steady_clock::now() + first;
      while (!done_.load()) {
        std::this_thread::sleep_until(next);
        eventfd_write(fd_, 1);
        next += period;
      }
    });
  }
  ~TickedCapture() override {
    done_.store(true);
    ticker_.join();
    close(fd_);
  }
  int event_fd() const override { return fd_; }
  Result<x11::CaptureEvents> dispatch() override {
    eventfd_t ignored;
    return x11::CaptureEvents{.changed = eventfd_read(fd_, &ignored) == 0};
  }
  x11::Size content_size() const override { return {4, 4}; }
  Result<void> recreate(x11::Size) override { return {}; }
  Result<x11::Image> grab() override {
    if (grabs) grabs->push_back(std::chrono::steady_clock::now());
    return x11::Image{pixels_.data(), 4, 4, 16};
  }

  std::vector<std::chrono::steady_clock::time_point>* grabs = nullptr;

 private:
  int fd_;
  std::vector<std::uint8_t> pixels_;
  std::atomic<bool> done_{false};
  std::thread ticker_;
};

// The schedule is fixed: at 60 a second the grabs are 1/60 s apart, neither less (the rate is a
// ceiling) nor more (wake-up delays and rounding do not add up from frame to frame). A busy machine
// wakes the loop late now and then; the median interval and the span of all of them stay put.
TEST(VideoCaptureLoop, ChangingSourceIsDeliveredOnAFixedScheduleAtTheTargetRate) {
  Harness h;
  auto hooks = h.hooks({}, {4, 4});
  std::vector<std::chrono::steady_clock::time_point> grabs;
  hooks.open_capture = [&grabs](media::CaptureKind, std::int64_t) -> Result<std::unique_ptr<x11::Capture>> {
    // A picture that changes far more often than the target rate (every millisecond).
    auto capture = std::make_unique<TickedCapture>(1ms, 0ms);
    capture->grabs = &grabs;
    return std::unique_ptr<x11::Capture>(std::move(capture));
  };
  constexpr std::size_t frames = 121;  // the first picture, then 120 intervals
  std::thread stopper([&] {
    h.source->wait_until([&](const auto& f) { return f.size() >= frames; }, 10s);
    h.stop->store(true);
  });
  ASSERT_TRUE(h.run(hooks, 60).ok());
  stopper.join();
  ASSERT_GE(grabs.size(), frames);
  std::vector<double> intervals_ms;
  for (std::size_t i = 1; i < frames; ++i)
    intervals_ms.push_back(std::chrono::duration<double, std::milli>(grabs[i] - grabs[i - 1]).count());
  std::sort(intervals_ms.begin(), intervals_ms.end());
  const double median = intervals_ms[intervals_ms.size() / 2];
  EXPECT_GT(median, 16.4);
  EXPECT_LT(median, 16.95);  // rounding each wait up to whole milliseconds gives 17
  EXPECT_GE(grabs[frames - 1] - grabs[0], 2000ms - 17ms);
}

// A handler that stalls for about three intervals once: the frames after it keep their interval
// (the late ones are not made up for with a burst), and the schedule goes on from the stall.
TEST(VideoCaptureLoop, FramesLateAfterAStalledHandlerAreNotMadeUp) {
  struct StallingHandler : FrameHandler {
    std::vector<std::chrono::steady_clock::time_point>* handled;
    std::size_t stall_at;
    std::chrono::milliseconds stall;
    media::StopFlag stop;
    std::size_t stop_after;
    Result<void> handle(const media::CapturedFrame&, bool& stop_request) override {
      handled->push_back(std::chrono::steady_clock::now());
      if (handled->size() == stall_at) std::this_thread::sleep_for(stall);
      if (handled->size() >= stop_after) stop_request = true;
      return {};
    }
  };
  constexpr std::uint32_t fps = 20;  // 50 ms apart
  constexpr auto interval = 50ms;
  Harness h;
  auto hooks = h.hooks({}, {4, 4});
  hooks.open_capture = [](media::CaptureKind, std::int64_t) -> Result<std::unique_ptr<x11::Capture>> {
    return std::unique_ptr<x11::Capture>(new TickedCapture(1ms, 0ms));  // always something new
  };
  std::vector<std::chrono::steady_clock::time_point> handled;
  hooks.open_hardware = [&](auto, auto, auto, auto, auto, auto) -> Result<std::unique_ptr<FrameHandler>> {
    auto handler = std::make_unique<StallingHandler>();
    handler->handled = &handled;
    handler->stall_at = 5;
    handler->stall = 3 * interval + 10ms;
    handler->stop_after = 12;
    return std::unique_ptr<FrameHandler>(std::move(handler));
  };
  struct NullEncoded : media::EncodedVideoSource {
    std::optional<media::TargetRate> take_pending_rate() override { return std::nullopt; }
    bool take_keyframe_request() override { return false; }
    void push_encoded(media::EncodedFrame) override {}
  };
  auto result = run_video_capture(VideoSourceRef(std::make_shared<NullEncoded>()), media::CaptureKind::window, 42, 4, 4,
                                  fps, false, h.stop, h.counters, h.capture_size, hooks);
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  ASSERT_EQ(handled.size(), 12u);
  // The frame due during the stall goes at once; the next one only an interval after it (a frame
  // is never early, so a late wake-up cannot look like this), where a made-up one would follow
  // at once. And from there on no more frames than the schedule has room for.
  EXPECT_GE(handled[6] - handled[5], interval / 2) << "frames came in a burst after the stall";
  const auto span = handled.back() - handled[5];
  const auto room = static_cast<std::size_t>(span / interval) + 1;
  EXPECT_LE(handled.size() - 5, room) << "more frames after the stall than its schedule has";
  // The one after the stall is not held back a further stall.
  EXPECT_LT(handled[5] - handled[4], 3 * interval + 10ms + interval + 100ms);
}

// Xlib reads the events that arrive during a grab's round trip into its own queue, and the
// descriptor stays quiet: a source whose every change is reported that way still goes out at the
// target rate, not once per stop poll.
class QueuedByGrab final : public x11::Capture {
 public:
  QueuedByGrab() : fd_(eventfd(1, EFD_NONBLOCK)), pixels_(4 * 4 * 4, 0x80) {}
  ~QueuedByGrab() override { close(fd_); }
  int event_fd() const override { return fd_; }
  Result<x11::CaptureEvents> dispatch() override {
    eventfd_t ignored;
    const bool signalled = eventfd_read(fd_, &ignored) == 0;
    return x11::CaptureEvents{.changed = signalled || std::exchange(queued_, false)};
  }
  x11::Size content_size() const override { return {4, 4}; }
  Result<void> recreate(x11::Size) override { return {}; }
  Result<x11::Image> grab() override {
    queued_ = true;  // the next change, already read off the connection
    return x11::Image{pixels_.data(), 4, 4, 16};
  }

 private:
  int fd_;
  bool queued_ = false;
  std::vector<std::uint8_t> pixels_;
};

TEST(VideoCaptureLoop, ChangesQueuedDuringAGrabAreNotLeftWaitingForTheStopPoll) {
  Harness h;
  auto hooks = h.hooks({}, {4, 4});
  hooks.stop_poll = 2s;
  hooks.open_capture = [](media::CaptureKind, std::int64_t) -> Result<std::unique_ptr<x11::Capture>> {
    return std::unique_ptr<x11::Capture>(new QueuedByGrab());
  };
  std::thread stopper([&] {
    h.source->wait_until([](const auto& f) { return f.size() >= 10; }, 1500ms);
    h.stop->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.run(hooks, 50).ok());
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  // Ten frames at 50 a second take about 180 ms; a wait on the quiet descriptor would take 2 s each.
  EXPECT_GE(h.source->frames().size(), 10u);
  EXPECT_LT(took, 1000ms);
}

TEST(VideoCaptureLoop, EncoderThatCannotOpenEndsBeforeAnyCapture) {
  Harness h;
  auto hooks = h.hooks({{changed}}, {4, 4});
  std::shared_ptr<media::EncodedVideoSource> encoded;  // never used: the encoder fails first
  struct NullEncoded : media::EncodedVideoSource {
    std::optional<media::TargetRate> take_pending_rate() override { return std::nullopt; }
    bool take_keyframe_request() override { return false; }
    void push_encoded(media::EncodedFrame) override { ADD_FAILURE() << "nothing may be pushed"; }
  };
  encoded = std::make_shared<NullEncoded>();
  auto result = run_video_capture(VideoSourceRef(encoded), media::CaptureKind::window, 42, 640, 480, 30, false, h.stop, h.counters, h.capture_size, hooks);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), Error("sessão NVENC falhou ao abrir", {"no CUDA device"}));
  EXPECT_EQ(h.opened, 0);
  EXPECT_EQ(encoded.use_count(), 1);
}

// The hardware handler is built with the source's size and rate; its error ends the capture, and
// its stop request ends it with success.
TEST(VideoCaptureLoop, HardwareHandlerOutcomeEndsTheCapture) {
  struct CountingHandler : FrameHandler {
    int seen = 0;
    int fail_at;
    bool stop_instead;
    CountingHandler(int at, bool stop) : fail_at(at), stop_instead(stop) {}
    Result<void> handle(const media::CapturedFrame&, bool& stop_request) override {
      if (++seen < fail_at) return {};
      if (stop_instead) {
        stop_request = true;
        return {};
      }
      return Error("encode failed");
    }
  };
  for (bool stop_instead : {false, true}) {
    Harness h;
    std::deque<Step> steps(10, Step{changed});
    auto hooks = h.hooks(steps, {4, 4});
    std::uint32_t opened_w = 0, opened_fps = 0;
    hooks.open_hardware = [&](auto, auto, auto, std::uint32_t w, std::uint32_t, std::uint32_t fps)
        -> Result<std::unique_ptr<FrameHandler>> {
      opened_w = w, opened_fps = fps;
      return std::unique_ptr<FrameHandler>(new CountingHandler(2, stop_instead));
    };
    struct NullEncoded : media::EncodedVideoSource {
      std::optional<media::TargetRate> take_pending_rate() override { return std::nullopt; }
      bool take_keyframe_request() override { return false; }
      void push_encoded(media::EncodedFrame) override {}
    };
    auto result = run_video_capture(VideoSourceRef(std::make_shared<NullEncoded>()), media::CaptureKind::window, 42, 1280, 720, 60, false,
                                    h.stop, h.counters, h.capture_size, hooks);
    EXPECT_EQ(opened_w, 1280u);
    EXPECT_EQ(opened_fps, 60u);
    if (stop_instead) {
      EXPECT_TRUE(result.ok());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), "encode failed");
    }
  }
}

TEST(VideoCaptureLoop, CaptureThatCannotStartReturnsItsError) {
  Harness h;
  VideoCaptureHooks hooks = h.hooks({}, {4, 4});
  hooks.open_capture = [](media::CaptureKind, std::int64_t) -> Result<std::unique_ptr<x11::Capture>> {
    return Error("the window cannot be captured: BadWindow (invalid Window parameter) (0x00000003)");
  };
  auto result = h.run(hooks);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(h.source.use_count(), 1);
}


// The real hardware path on a machine without a usable NVENC: the thread ends before it captures.
TEST(VideoCaptureLoop, RealHardwarePathWithoutNvencNeverCaptures) {
  Harness h;
  auto hooks = h.hooks({{changed}, {closed}}, {4, 4});
  hooks.open_hardware = default_video_capture_hooks().open_hardware;
  struct CountingEncoded : media::EncodedVideoSource {
    int pushed = 0;
    std::optional<media::TargetRate> take_pending_rate() override { return std::nullopt; }
    bool take_keyframe_request() override { return false; }
    void push_encoded(media::EncodedFrame) override { ++pushed; }
  };
  auto encoded = std::make_shared<CountingEncoded>();
  auto result = run_video_capture(VideoSourceRef(encoded), media::CaptureKind::window, 42, 640, 480, 30, false, h.stop, h.counters, h.capture_size, hooks);
  if (result.ok()) VORLUNE_SKIP_ALLOWED("nvenc-encoder-works");
  EXPECT_EQ(result.error().message(), "sessão NVENC falhou ao abrir");
  EXPECT_FALSE(result.error().causes().empty());
  EXPECT_EQ(h.opened, 0);
  EXPECT_EQ(encoded->pushed, 0);
  EXPECT_EQ(h.counters->frames.load(), 0u);
}

}  // namespace
}  // namespace vorlune::publisher
