#pragma once
// Test support: a private PulseAudio daemon (so that tests can stop or kill it and hear only their
// own sound), tone-playing child processes, and the spectrum measure the tests judge sound by.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorlune::pulse::testing {

// Starts `argv` with exactly `env` as its environment, its output going to `log_path`.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path);
// Waits at most `timeout_ms` for the process to end; its exit status, or nothing if still running.
std::optional<int> wait_for_exit(pid_t pid, int timeout_ms);
// SIGKILL and reap.
void kill_and_reap(pid_t pid);

enum class SoundServerKind { pulseaudio, pipewire };

inline const char* kind_name(SoundServerKind kind) {
  return kind == SoundServerKind::pulseaudio ? "PulseAudio" : "PipeWire";
}
inline void PrintTo(SoundServerKind kind, std::ostream* os) { *os << kind_name(kind); }

class PulseTestServer {
 public:
  // Starts a daemon with a 48 kHz null sink "null" (the default) and a second one "spare":
  // PulseAudio itself, or PipeWire with its session manager and pipewire-pulse on a private
  // D-Bus. The reason it could not start is in error() when running() is false.
  explicit PulseTestServer(SoundServerKind kind = SoundServerKind::pulseaudio);
  ~PulseTestServer();
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  SoundServerKind kind() const { return kind_; }
  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  // The process that speaks the PulseAudio protocol.
  pid_t pid() const { return pid_; }
  // As PULSE_SERVER spells it.
  std::string address() const { return "unix:" + socket_; }
  const std::string& dir() const { return dir_; }
  // The environment a client of this server needs.
  std::vector<std::string> client_env() const;
  // Runs pactl against this server; its exit status and output.
  int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // Ends the daemon at once.
  void kill();

 private:
  void start_pulseaudio();
  void start_pipewire();
  bool wait_for_socket();
  void keep_sinks_responsive();

  SoundServerKind kind_;
  std::string dir_;
  std::string socket_;
  std::string error_;
  pid_t pid_ = -1;
  std::vector<pid_t> helpers_;
};

// A child playing a sine tone into the server's default sink until it is killed (seconds 0) or for
// `seconds`, starting after `start_delay` seconds. With `in_child`, the process forks and its
// child plays.
class TonePlayer {
 public:
  TonePlayer(const PulseTestServer& server, double frequency, double seconds = 0,
             bool in_child = false, double start_delay = 0);
  // Plays for `pause_after` seconds, closes its stream for `pause` seconds, then plays on.
  static TonePlayer with_pause(const PulseTestServer& server, double frequency,
                               double pause_after, double pause);
  // Plays until killed, keeping `buffer_ms` of sound written ahead in the server (as players
  // that write a second or two ahead do), instead of the usual 50 ms.
  static TonePlayer with_buffer(const PulseTestServer& server, double frequency, double buffer_ms);
  TonePlayer(TonePlayer&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the player to end by itself.
  bool wait_exit(int timeout_ms);

 private:
  explicit TonePlayer(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Waits until the server shows a playing stream of process `pid` (its sink-input index).
std::optional<std::uint32_t> wait_for_sink_input(const PulseTestServer& server, pid_t pid,
                                                 int timeout_ms);

// Power of `frequency` in the left channel of interleaved stereo, normalised by length.
double tone_power(std::span<const std::int16_t> interleaved, double frequency,
                  double sample_rate = 48000);

}  // namespace vorlune::pulse::testing
