// Prints what the capture thread costs: CPU time of the thread per second of captured sound, for
// one playing program, for the monitor, and for a program that plays nothing (silence).
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "pulse_test_server.hpp"
#include "vorlune/publisher/audio_capture.hpp"
#include "vorlune/pulse/pulse_backend.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vorlune;

class CountingSource final : public media::AudioSource {
 public:
  void capture_frame(media::AudioChunk, std::function<void(bool)> done) override {
    ++chunks;
    done(true);
  }
  std::atomic<std::uint64_t> chunks{0};
};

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
  std::printf("%-28s %6.2f ms CPU per second of sound (%.3f%% of a core), "
              "%.2f s of sound in %.2f s\n",
              name, cpu / sound_seconds, cpu / seconds / 10.0, sound_seconds, seconds);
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
