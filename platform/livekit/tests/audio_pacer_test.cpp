// The audio source's pacing on a fake clock: capture delivers 10 ms chunks on the sound server's
// schedule (on time, in bunches, late all at once after a stall), the pacer is stepped once per
// tick, and what reaches the encoder is checked frame by frame. The encoder stamps frames by count,
// so the n-th frame handed over (sound or silence) carries sound time n: handed over at tick t it
// reaches the viewer t - n ticks later than its stamp says, and the viewer's jitter buffer grows on
// that lateness.
#include "audio_pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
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

  // The most a handed-over frame (sound or silence) came after its stamp, over the handovers
  // from tick `from` to `to`; negative: it went out ahead of its stamp.
  std::int64_t worst_lateness(std::int64_t from, std::int64_t to) const {
    std::int64_t worst = std::numeric_limits<std::int64_t>::min(), handed = 0;
    for (const auto& h : log) {
      for (std::size_t i = 0; i < h.frames.size() + h.silence; ++i) {
        ++handed;
        if (h.tick >= from && h.tick <= to) worst = std::max(worst, h.tick - handed);
      }
    }
    return worst;
  }

  // Frames handed over late by more than `ticks`, from tick `from` to `to`.
  std::size_t late_frames(std::int64_t from, std::int64_t to, std::int64_t ticks) const {
    std::size_t late = 0;
    std::int64_t handed = 0;
    for (const auto& h : log)
      for (std::size_t i = 0; i < h.frames.size() + h.silence; ++i) {
        ++handed;
        if (h.tick >= from && h.tick <= to && h.tick - handed > ticks) ++late;
      }
    return late;
  }

  std::vector<Handover> log;

 private:
  std::function<std::int64_t(std::int64_t)> arrival_;
  AudioPacer pacer_;
  std::deque<std::int64_t> queue_;
  std::int64_t next_chunk_ = 1;
  std::int64_t tick_ = 1;
};

// No frame goes out ahead of its stamp (what the viewer would take for the stream's new pace and
// then find every later frame late against), and silence only where no sound was queued.
void expect_none_ahead_of_time(const Stream& s) {
  std::int64_t handed = 0;
  for (const auto& h : s.log) {
    handed += static_cast<std::int64_t>(h.frames.size() + h.silence);
    EXPECT_LE(handed, h.tick) << "tick " << h.tick << " hands over frames ahead of their time";
    if (h.silence > 0) EXPECT_EQ(h.queued_after, 0u) << "tick " << h.tick << ": silence sent with sound queued";
  }
}

// Capture on time: one frame a tick, each at its own tick.
void expect_one_frame_a_tick(const Stream& s, std::int64_t from, std::int64_t to) {
  for (const auto& h : s.log)
    if (h.tick >= from && h.tick <= to) EXPECT_EQ(h.frames.size() + h.silence, 1u) << "tick " << h.tick;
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

TEST(LiveKitAudioPacer, AfterAStalledSoundServerTheStreamIsBackInTimeAtOnceAndTheLateSoundIsDropped) {
  Stream s(stalled_at({200}));
  s.run(700);
  expect_none_ahead_of_time(s);
  expect_in_order(s);
  expect_one_frame_a_tick(s, 100, 199);
  expect_one_frame_a_tick(s, 212, 229);
  expect_one_frame_a_tick(s, 230, 700);
  const auto baseline = s.worst_delay(100, 199);
  EXPECT_LE(baseline, 1);
  EXPECT_LE(s.worst_delay(200, 700), baseline + 1) << "the late sound was sent late, or the backlog kept as delay";
  // Silence stood in for the stall, as soon as it was one, and for all the time owed: the frames
  // late against their stamps are those of that first moment, never the rest of the stall.
  std::size_t silent = 0, dropped = 0;
  for (const auto& h : s.log) {
    if (h.silence > 0) {
      EXPECT_GE(h.tick, 209);
      EXPECT_LE(h.tick, 231);
      silent += h.silence;
    }
    dropped += h.dropped;
  }
  EXPECT_GE(silent, 25u);
  EXPECT_LE(silent, 30u);
  // The sound silence stood in for is dropped when it comes, but for the margin of one frame.
  EXPECT_LE(dropped, silent);
  EXPECT_GE(dropped + 1, silent);
  EXPECT_LE(s.worst_lateness(200, 700), 10);
  EXPECT_LE(s.late_frames(200, 700, 1), 10u);
  EXPECT_LE(s.worst_lateness(212, 700), 1) << "the stream stayed behind its stamps after the stall";
}

TEST(LiveKitAudioPacer, RepeatedStallsDoNotAddUpToDelay) {
  std::vector<std::int64_t> stalls;
  for (std::int64_t t = 200; t < 3000; t += 200) stalls.push_back(t);
  Stream s(stalled_at(stalls));
  s.run(3000);
  expect_none_ahead_of_time(s);
  expect_in_order(s);
  for (const auto t : stalls) {
    EXPECT_LE(s.worst_delay(t + 130, t + 199), 2) << "before the stall at " << t;
    EXPECT_LE(s.worst_lateness(t + 130, t + 199), 1) << "before the stall at " << t;
  }
}

// On a busy machine capture comes in bunches and a little late: all of it goes out, in order,
// with no silence between and no frame dropped, each frame at the tick it comes (late already:
// held back further, it would reach the viewer later still against its stamp).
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
      // As seen on two busy cores.
      {"late by 70 ms", [](std::int64_t k) { return k % 40 < 7 ? k - k % 40 + 7 : k; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s(c.arrival);
    s.run(2000);
    expect_none_ahead_of_time(s);
    std::vector<std::int64_t> sent;
    std::size_t silent = 0, dropped = 0;
    for (const auto& h : s.log) {
      sent.insert(sent.end(), h.frames.begin(), h.frames.end());
      silent += h.silence;
      dropped += h.dropped;
      for (const auto k : h.frames) ASSERT_EQ(h.tick, c.arrival(k)) << "sound time " << k;
    }
    EXPECT_EQ(silent, 0u);
    EXPECT_EQ(dropped, 0u);
    ASSERT_GE(sent.size(), 1990u);
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], static_cast<std::int64_t>(i) + 1);
    EXPECT_LE(s.worst_delay(100, 2000), 7);
  }
}

// After a stall, capture that goes on in bunches loses nothing more: what silence stood in for
// is dropped once, and the silence stops with the stall.
TEST(LiveKitAudioPacer, AfterAStallCaptureInBunchesLosesNothingMore) {
  Stream s([](std::int64_t k) {
    if (k >= 200 && k < 230) return std::int64_t{230};
    return k < 230 ? k : (k + 2) / 3 * 3;
  });
  s.run(900);
  expect_none_ahead_of_time(s);
  expect_in_order(s);
  std::size_t sent_after = 0;
  for (const auto& h : s.log) {
    if (h.tick > 231) {
      EXPECT_EQ(h.silence, 0u) << "tick " << h.tick;
      EXPECT_EQ(h.dropped, 0u) << "tick " << h.tick;
      sent_after += h.frames.size();
    }
  }
  EXPECT_GE(sent_after, 900u - 232u - 3u);
  EXPECT_LE(s.worst_delay(240, 900), 3);
  EXPECT_LE(s.worst_lateness(240, 900), 3);
}

// The pacing thread itself held up (240 ms, while capture went on): what the missed ticks owe
// goes out at the first tick after (late already, spread out it would make more frames late), up
// to 20 ticks' worth; the rest of the hold-up is skipped, and the delay comes back.
TEST(LiveKitAudioPacer, TicksMissedByAHeldUpThreadAreMadeUpAtOnceAndTheDelayComesBack) {
  Stream s([](std::int64_t k) { return k; });
  s.run(800, [](std::int64_t t) { return t <= 300 || t >= 324; });
  expect_none_ahead_of_time(s);
  expect_in_order(s);
  std::size_t silent = 0;
  for (const auto& h : s.log) {
    silent += h.silence;
    if (h.tick == 324) EXPECT_EQ(h.frames.size(), 20u);
  }
  EXPECT_EQ(silent, 0u) << "sound was there all along";
  EXPECT_EQ(s.late_frames(325, 800, 4), 0u);
  expect_one_frame_a_tick(s, 325, 800);
  EXPECT_LE(s.worst_delay(420, 800), 1);
}

// Capture stops (the source is switched, the program went away): silence keeps the stream going,
// one frame a tick; sound that starts again goes out as it comes, nothing of it dropped.
TEST(LiveKitAudioPacer, SilenceKeepsTimeWhileCaptureHasNothingAndNewSoundIsNotCut) {
  Stream s([](std::int64_t k) { return k <= 100 ? k : k + 400; });  // nothing from 101 to 500
  s.run(900);
  expect_none_ahead_of_time(s);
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
