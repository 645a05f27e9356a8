// The audio source's pacing on a fake clock: capture delivers 10 ms chunks on the sound server's
// schedule (on time, in bunches, late all at once after a stall), the pacer is stepped once per
// tick, and what reaches the encoder is checked frame by frame.
#include "audio_pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace {

using vorlune::livekit::AudioPacer;

// One tick's handover: the sound time of each real frame, and the silent frames.
struct Handover {
  std::int64_t tick = 0;
  std::vector<std::int64_t> frames;
  std::size_t silence = 0;
  std::size_t dropped = 0;
  std::size_t queued_after = 0;
};

// Capture and a source queue around a pacer. `arrival(k)` is the tick at which the chunk holding
// sound time k (its own tick, had nothing been late) reaches the queue.
class Stream {
 public:
  explicit Stream(std::function<std::int64_t(std::int64_t)> arrival) : arrival_(std::move(arrival)) {}

  // Runs the ticks up to `last`, stepping the pacer at each tick in `steps_at` (every tick when
  // it is empty): the ticks in between are those a held-up thread missed.
  void run(std::int64_t last, const std::function<bool(std::int64_t)>& pacer_runs = nullptr) {
    for (; tick_ <= last; ++tick_) {
      while (arrival_(next_chunk_) <= tick_) queue_.push_back(next_chunk_++);
      if (pacer_runs && !pacer_runs(tick_)) continue;
      const auto s = pacer_.step(tick_, queue_.size());
      Handover h;
      h.tick = tick_;
      h.dropped = s.drop;
      for (std::size_t i = 0; i < s.drop; ++i) queue_.pop_front();
      for (std::size_t i = 0; i < s.send; ++i) {
        h.frames.push_back(queue_.front());
        queue_.pop_front();
      }
      h.silence = s.silence;
      h.queued_after = queue_.size();
      log.push_back(h);
    }
  }

  // The most a sent frame waited behind its own time, over the handovers from tick `from` to `to`.
  std::int64_t worst_delay(std::int64_t from, std::int64_t to) const {
    std::int64_t worst = 0;
    for (const auto& h : log)
      if (h.tick >= from && h.tick <= to)
        for (const auto k : h.frames) worst = std::max(worst, h.tick - k);
    return worst;
  }

  std::vector<Handover> log;

 private:
  std::function<std::int64_t(std::int64_t)> arrival_;
  AudioPacer pacer_;
  std::deque<std::int64_t> queue_;
  std::int64_t next_chunk_ = 1;
  std::int64_t tick_ = 1;
};

void expect_no_lumps(const Stream& s) {
  for (const auto& h : s.log) {
    EXPECT_LE(h.frames.size() + h.silence, 2u) << "tick " << h.tick << " hands over a lump";
    if (h.silence > 0) EXPECT_EQ(h.queued_after, 0u) << "tick " << h.tick << ": silence sent with sound queued";
  }
}

// Frames go out in the order of their sound, each at most once.
void expect_in_order(const Stream& s) {
  std::int64_t last = 0;
  for (const auto& h : s.log)
    for (const auto k : h.frames) {
      EXPECT_GT(k, last) << "tick " << h.tick;
      last = k;
    }
}

// The sound server held up for 30 ticks (300 ms) from each of `stalls`: the sound of that time
// comes all at once when it runs again.
std::function<std::int64_t(std::int64_t)> stalled_at(std::vector<std::int64_t> stalls, std::int64_t length = 30) {
  return [stalls = std::move(stalls), length](std::int64_t k) {
    for (const auto s : stalls)
      if (k >= s && k < s + length) return s + length;
    return k;
  };
}

TEST(LiveKitAudioPacer, AfterAStalledSoundServerTheDelayComesBackWithinASecondWithNoLumps) {
  Stream s(stalled_at({200}));
  s.run(700);
  expect_no_lumps(s);
  expect_in_order(s);
  const auto baseline = s.worst_delay(100, 199);
  EXPECT_LE(baseline, 1);
  EXPECT_GT(s.worst_delay(200, 260), 10) << "the late sound itself is late";
  EXPECT_LE(s.worst_delay(330, 700), baseline + 1) << "the backlog was kept as delay";
  // Silence stood in while there was nothing, one frame a tick, and only for the stall.
  std::size_t silent = 0;
  for (const auto& h : s.log)
    if (h.silence > 0) {
      EXPECT_GE(h.tick, 200);
      EXPECT_LE(h.tick, 231);
      silent += h.silence;
    }
  EXPECT_GE(silent, 15u);
  EXPECT_LE(silent, 30u);
}

TEST(LiveKitAudioPacer, RepeatedStallsDoNotAddUpToDelay) {
  std::vector<std::int64_t> stalls;
  for (std::int64_t t = 200; t < 3000; t += 200) stalls.push_back(t);
  Stream s(stalled_at(stalls));
  s.run(3000);
  expect_no_lumps(s);
  expect_in_order(s);
  for (const auto t : stalls) {
    EXPECT_LE(s.worst_delay(t + 130, t + 199), 2) << "before the stall at " << t;
  }
}

// On a busy machine capture comes in bunches and a little late: all of it goes out, in order,
// with no silence between and no frame dropped, and the delay stays that of the bunching.
TEST(LiveKitAudioPacer, CaptureThatComesInBunchesOrALittleLateLosesNothing) {
  struct Case {
    const char* what;
    std::function<std::int64_t(std::int64_t)> arrival;
  };
  const Case cases[] = {
      {"bunches of 3", [](std::int64_t k) { return (k + 2) / 3 * 3; }},
      {"bunches of 5", [](std::int64_t k) { return (k + 4) / 5 * 5; }},
      // 50 ms late every 400 ms, and what was held comes together.
      {"late by 50 ms", [](std::int64_t k) { return k % 40 < 5 ? k - k % 40 + 5 : k; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s(c.arrival);
    s.run(2000);
    expect_no_lumps(s);
    std::vector<std::int64_t> sent;
    std::size_t silent = 0, dropped = 0;
    for (const auto& h : s.log) {
      sent.insert(sent.end(), h.frames.begin(), h.frames.end());
      silent += h.silence;
      dropped += h.dropped;
    }
    EXPECT_EQ(silent, 0u);
    EXPECT_EQ(dropped, 0u);
    ASSERT_GE(sent.size(), 1990u);
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], static_cast<std::int64_t>(i) + 1);
    EXPECT_LE(s.worst_delay(100, 2000), 6);
  }
}

// The pacing thread itself held up (240 ms, while capture went on): what the missed ticks owe
// is spread out, never handed over in one lump, and the delay comes back.
TEST(LiveKitAudioPacer, TicksMissedByAHeldUpThreadAreSpreadOutAndTheDelayComesBack) {
  Stream s([](std::int64_t k) { return k; });
  s.run(800, [](std::int64_t t) { return t <= 300 || t >= 324; });
  expect_no_lumps(s);
  expect_in_order(s);
  std::size_t silent = 0;
  for (const auto& h : s.log) silent += h.silence;
  EXPECT_EQ(silent, 0u) << "sound was there all along";
  EXPECT_LE(s.worst_delay(420, 800), 1);
}

// Capture stops (the source is switched, the program went away): silence keeps the stream going,
// one frame a tick; sound that starts again goes out as it comes, nothing of it dropped.
TEST(LiveKitAudioPacer, SilenceKeepsTimeWhileCaptureHasNothingAndNewSoundIsNotCut) {
  Stream s([](std::int64_t k) { return k <= 100 ? k : k + 400; });  // nothing from 101 to 500
  s.run(900);
  expect_no_lumps(s);
  expect_in_order(s);
  std::size_t silent = 0, dropped = 0;
  for (const auto& h : s.log) {
    silent += h.silence;
    dropped += h.dropped;
    if (h.tick > 120 && h.tick <= 500) EXPECT_EQ(h.frames.size() + h.silence, 1u) << "tick " << h.tick;
  }
  EXPECT_EQ(dropped, 0u);
  EXPECT_GE(silent, 390u);
  EXPECT_LE(s.worst_delay(501, 900) - 400, 1) << "the new sound waits no longer than the old";
}

}  // namespace
