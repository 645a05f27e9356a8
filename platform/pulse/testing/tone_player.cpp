// Test program: plays a sine tone into the default sink until killed, or for a number of seconds.
// Usage: tone_player <server> <frequency> <seconds, 0 = until killed> [child|self] [delay seconds]
//        [seconds before a pause] [pause seconds] [buffer ms, default 50]
// During a pause the player closes its stream, as players that go idle do.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int play(const char* server, double frequency, double seconds, double buffer_ms) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  // By default a short server-side buffer, so that a stopped player goes quiet at once.
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);
  attr.tlength = static_cast<uint32_t>(48 * 4 * buffer_ms);
  attr.minreq = 48000 * 4 / 100;
  attr.prebuf = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* s = pa_simple_new(server, "tone player", PA_STREAM_PLAYBACK, nullptr, "tone", &spec,
                               nullptr, &attr, &error);
  if (s == nullptr) {
    std::fprintf(stderr, "pa_simple_new: %s\n", pa_strerror(error));
    return 1;
  }
  constexpr int block = 480;
  std::vector<int16_t> samples(block * 2);
  double phase = 0;
  const double step = 2 * M_PI * frequency / 48000;
  const long blocks = seconds > 0 ? static_cast<long>(seconds * 100) : -1;
  for (long n = 0; blocks < 0 || n < blocks; ++n) {
    for (int i = 0; i < block; ++i) {
      const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(phase)));
      phase += step;
      samples[2 * i] = v;
      samples[2 * i + 1] = v;
    }
    if (pa_simple_write(s, samples.data(), samples.size() * 2, &error) < 0) {
      std::fprintf(stderr, "pa_simple_write: %s\n", pa_strerror(error));
      return 1;
    }
  }
  pa_simple_drain(s, &error);
  pa_simple_free(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s server frequency seconds [child|self] [delay] [after] [pause] [buffer ms]\n",
                 argv[0]);
    return 2;
  }
  const char* server = argv[1];
  const double frequency = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const bool in_child = argc > 4 && std::strcmp(argv[4], "child") == 0;
  const double delay = argc > 5 ? std::atof(argv[5]) : 0;
  const double pause_after = argc > 6 ? std::atof(argv[6]) : 0;
  const double pause = argc > 7 ? std::atof(argv[7]) : 0;
  const double buffer_ms = argc > 8 ? std::atof(argv[8]) : 50;
  if (delay > 0) usleep(static_cast<useconds_t>(delay * 1e6));
  if (in_child) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      int status = 0;
      waitpid(child, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
  }
  if (pause_after > 0 && pause > 0) {
    if (const int r = play(server, frequency, pause_after, buffer_ms); r != 0) return r;
    usleep(static_cast<useconds_t>(pause * 1e6));
  }
  return play(server, frequency, seconds, buffer_ms);
}
