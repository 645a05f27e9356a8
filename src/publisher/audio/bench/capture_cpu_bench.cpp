// Prints what the capture thread costs: CPU time of the thread per second of captured sound, for
// one playing program, for the monitor, and for a program that plays nothing (silence); and how
// regularly its chunks come: the longest wait between two, and how often a clock that wants one
// chunk every 10 ms would have found none there (an underrun a sender must not fill with silence);
// and how much of a playing program's sound came out as silence (runs of 2 ms or more within
// 0.5 % of full scale, from the first sound on): sound that was late and replaced.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "pulse_test_server.hpp"
#include "vorlune/publisher/audio_capture.hpp"
#include "vorlune/pulse/pulse_backend.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorlune;

class CountingSource final : public media::AudioSource {
 public:
  void capture_frame(media::AudioChunk chunk, std::function<void(bool)> done) override {
    ++chunks;
    {
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::steady_clock::now());
      for (std::size_t i = 0; i < chunk.samples.size(); i += 2) {
        if (std::abs(chunk.samples[i]) < 164) {
          ++quiet_run;
          continue;
        }
        if (heard && quiet_run >= 96) silent_frames += quiet_run;
        quiet_run = 0;
        heard = true;
      }
      if (heard) frames += chunk.samples.size() / 2;
    }
    done(true);
  }
  std::atomic<std::uint64_t> chunks{0};
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  bool heard = false;
  std::size_t quiet_run = 0, silent_frames = 0, frames = 0;
};

struct Regularity {
  double longest_gap_ms = 0;
  double underruns_per_second = 0;
};

// Over the arrivals from `from` on: a 10 ms clock starting at the first takes one chunk a tick
// when one has arrived; a tick with none is an underrun.
Regularity regularity(const std::vector<std::chrono::steady_clock::time_point>& arrivals,
                      std::chrono::steady_clock::time_point from) {
  Regularity r;
  const auto first = std::lower_bound(arrivals.begin(), arrivals.end(), from);
  if (first == arrivals.end()) return r;
  for (auto it = first + 1; it != arrivals.end(); ++it)
    r.longest_gap_ms = std::max(r.longest_gap_ms, std::chrono::duration<double, std::milli>(*it - *(it - 1)).count());
  auto tick = *first;
  std::size_t taken = 0, underruns = 0;
  const std::size_t count = static_cast<std::size_t>(arrivals.end() - first);
  while (taken < count) {
    const std::size_t arrived = static_cast<std::size_t>(std::upper_bound(first, arrivals.end(), tick) - first);
    if (arrived > taken) ++taken;
    else ++underruns;
    tick += std::chrono::milliseconds(10);
  }
  const double span = std::chrono::duration<double>(arrivals.back() - *first).count();
  r.underruns_per_second = span > 0 ? static_cast<double>(underruns) / span : 0;
  return r;
}

double thread_cpu_ms(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void measure(const char* name, const pulse::testing::PulseTestServer& server, std::uint32_t pid,
             std::chrono::seconds duration) {
  auto source = std::make_shared<CountingSource>();
  auto stop = media::make_stop_flag();
  auto backend = pulse::make_pulse_backend({.server = server.address()});
  std::thread capture([&] { (void)publisher::run_audio_capture(source, pid, stop, *backend); });
  std::this_thread::sleep_for(1s);  // past connection and start-up
  const double cpu0 = thread_cpu_ms(capture.native_handle());
  const auto chunks0 = source->chunks.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(duration);
  const double cpu = thread_cpu_ms(capture.native_handle()) - cpu0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double sound_seconds = static_cast<double>(source->chunks.load() - chunks0) / 100.0;
  stop->store(true);
  capture.join();
  const auto regular = regularity(source->arrivals, t0);
  std::printf("%-28s %6.2f ms CPU per second of sound (%.3f%% of a core), "
              "%.2f s of sound in %.2f s; longest wait for a chunk %.1f ms, "
              "underruns of a 10 ms clock %.2f/s; silent in the sound %.2f%%\n",
              name, cpu / sound_seconds, cpu / seconds / 10.0, sound_seconds, seconds,
              regular.longest_gap_ms, regular.underruns_per_second,
              source->frames ? 100.0 * static_cast<double>(source->silent_frames) /
                                   static_cast<double>(source->frames)
                             : 0.0);
}

}  // namespace

int main() {
  pulse::testing::PulseTestServer server;
  if (!server.running()) {
    std::printf("no PulseAudio daemon: %s\n", server.error().c_str());
    return 0;
  }
  pulse::testing::TonePlayer player(server, 600);
  pulse::testing::wait_for_sink_input(server, player.pid(), 5000);
  const pid_t quiet = pulse::testing::spawn_process({"/bin/sleep", "60"}, {}, "/dev/null");
  measure("one playing program", server, static_cast<std::uint32_t>(player.pid()), 10s);
  measure("the monitor (pid 0)", server, 0, 10s);
  measure("a program playing nothing", server, static_cast<std::uint32_t>(quiet), 10s);
  pulse::testing::kill_and_reap(quiet);
  return 0;
}
