/*
 * Runs a private sound server for tests: PulseAudio alone, or PipeWire with a session bus,
 * wireplumber and pipewire-pulse, all inside a scratch folder with its own home and runtime
 * directories. Processes are started with posix_spawn in their own process groups, with their
 * output appended to log files in the folder, and ended by killing and reaping. The main daemon's
 * pid is kept apart from the helper pids so it is killed first. The constructor starts the server,
 * provides two null sinks with null as default and, for PulseAudio, brings the sinks close to real
 * time; failures go into error_ instead of being thrown. pactl runs commands against the server,
 * TonePlayer spawns the tone player program, and wait_for_sink_input and tone_power let tests find
 * a player's stream and measure a frequency in recorded samples.
 */
#include "pulse_test_server.hpp"

#include "vorlune/test_env/scratch_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VORLUNE_TONE_PLAYER
#error "VORLUNE_TONE_PLAYER must name the tone player program"
#endif

namespace vorlune::pulse::testing {
namespace {

using namespace std::chrono_literals;

// The pointers point into strings and stay valid only while those strings live. The array ends
// with a null entry, as posix_spawn requires for argv and envp.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Directories are tried in PATH order and the first executable match wins; with PATH unset,
// /usr/bin and /bin are searched.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A successful connect is enough, and the connection is closed at once. addr is zeroed and the
// copy is limited to one byte less than sun_path, so the path stays terminated even when cut
// short.
bool socket_accepts(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Returns an empty string when the file cannot be read.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// stdin comes from /dev/null, and stdout is appended to log_path with stderr duplicated onto it,
// so successive processes sharing a log accumulate their output there. argv[0] must be a full
// path, since posix_spawn does no PATH search, and env replaces the whole environment. Returns -1
// when spawning fails.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a player and its child end together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what kill(-pid) elsewhere relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Polls every 10 ms. It returns the raw wait status, -1 when waitpid fails, and nothing on
// timeout; a timeout of 0 checks once, which wait_for_socket uses as a test for a dead daemon.
std::optional<int> wait_for_exit(pid_t pid, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A non-positive pid would make kill address the caller's group or every process, so such a pid is
// skipped. The group is killed first and then the process itself, then waitpid blocks until it is
// reaped.
void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Each failure records error_ and returns early, after killing whatever was already started. The
// runtime directory is made private (0700), as the XDG runtime directory is expected to be.
PulseTestServer::PulseTestServer(SoundServerKind kind) : kind_(kind) {
  dir_ = test_env::private_dir("vorlune-pulse-").string();
  if (dir_.empty()) {
    error_ = "cannot make a scratch folder";
    return;
  }
  std::filesystem::create_directories(dir_ + "/home");
  std::filesystem::create_directories(dir_ + "/run");
  chmod((dir_ + "/run").c_str(), 0700);
  if (kind == SoundServerKind::pulseaudio)
    start_pulseaudio();
  else
    start_pipewire();
  if (!running()) return;
  if (kind == SoundServerKind::pipewire) {
    // PulseAudio gets its two sinks from its command line, while under PipeWire they are loaded
    // through pactl once the server answers.
    for (const char* sink : {"null", "spare"})
      if (pactl({"load-module", "module-null-sink", std::string("sink_name=") + sink,
                 "rate=48000"}) != 0) {
        error_ = "cannot make the null sinks";
        kill();
        return;
      }
  }
  // PipeWire's session manager may take a moment to accept the new sink as default.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Retries every 100 ms for up to 10 s, accepting only when pactl info reports null as the
  // default sink.
  for (;;) {
    std::string info;
    if (pactl({"set-default-sink", "null"}) == 0 && pactl({"info"}, &info) == 0 &&
        info.find("Default Sink: null\n") != std::string::npos)
      break;
    if (std::chrono::steady_clock::now() >= until) {
      error_ = "cannot set the default sink";
      kill();
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  if (kind == SoundServerKind::pulseaudio) keep_sinks_responsive();
}

// Polls the socket every 20 ms for up to 15 s, giving up early once the daemon has exited; the
// error then carries the daemon's log.
bool PulseTestServer::wait_for_socket() {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!socket_accepts(socket_)) {
    if (wait_for_exit(pid_, 0) || std::chrono::steady_clock::now() >= until) {
      error_ = "the sound server did not start: " + read_file(dir_ + "/daemon.log");
      kill();
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void PulseTestServer::start_pulseaudio() {
  const auto daemon = find_program("pulseaudio");
  if (!daemon) {
    error_ = "pulseaudio is not installed";
    return;
  }
  socket_ = dir_ + "/native";
  // --daemonize=no keeps pid_ on the daemon itself so it can be waited on and killed. The socket
  // lives in the scratch folder and accepts anonymous clients.
  const std::vector<std::string> argv = {
      *daemon,
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--system=no",
      "-L",
      "module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
      "-L",
      "module-null-sink sink_name=null rate=48000",
      "-L",
      "module-null-sink sink_name=spare rate=48000",
      "-L",
      "module-always-sink",
  };
  pid_ = spawn_process(argv, {"HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run",
                              "PATH=/usr/bin:/bin"},
                       dir_ + "/daemon.log");
  if (pid_ <= 0) {
    error_ = "cannot start pulseaudio";
    pid_ = -1;
    return;
  }
  wait_for_socket();
}

// The start order is bus, pipewire, wireplumber, then pipewire-pulse, each waited for up to 2 s
// (100 polls of 20 ms) where a socket or file shows it is ready. Those waits end silently, and a
// server that is still not ready shows up in wait_for_socket. Helpers go into helpers_, and only
// pipewire-pulse becomes pid_.
void PulseTestServer::start_pipewire() {
  const auto bus = find_program("dbus-daemon");
  const auto pipewire = find_program("pipewire");
  const auto manager = find_program("wireplumber");
  const auto pulse = find_program("pipewire-pulse");
  if (!bus || !pipewire || !manager || !pulse) {
    error_ = "PipeWire (pipewire, wireplumber, pipewire-pulse, dbus-daemon) is not installed";
    return;
  }
  socket_ = dir_ + "/run/pulse/native";
  const std::string bus_address = "unix:path=" + dir_ + "/bus";
  const std::vector<std::string> env = {"HOME=" + dir_ + "/home",
                                        "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                        "DBUS_SESSION_BUS_ADDRESS=" + bus_address,
                                        "PATH=/usr/bin:/bin"};
  // Records every started helper, so kill() ends it even when a later step fails.
  const auto start = [&](std::vector<std::string> argv) {
    const pid_t pid = spawn_process(argv, env, dir_ + "/daemon.log");
    if (pid > 0) helpers_.push_back(pid);
    return pid > 0;
  };
  if (!start({*bus, "--session", "--address=" + bus_address, "--nofork", "--nopidfile"})) {
    error_ = "cannot start dbus-daemon";
    return;
  }
  for (int i = 0; i < 100 && !socket_accepts(dir_ + "/bus"); ++i) std::this_thread::sleep_for(20ms);
  if (!start({*pipewire})) {
    error_ = "cannot start pipewire";
    kill();
    return;
  }
  for (int i = 0; i < 100 && !std::filesystem::exists(dir_ + "/run/pipewire-0"); ++i)
    std::this_thread::sleep_for(20ms);
  if (!start({*manager})) {
    error_ = "cannot start wireplumber";
    kill();
    return;
  }
  pid_ = spawn_process({*pulse}, env, dir_ + "/daemon.log");
  if (pid_ <= 0) {
    pid_ = -1;
    error_ = "cannot start pipewire-pulse";
    kill();
    return;
  }
  wait_for_socket();
}

void PulseTestServer::keep_sinks_responsive() {
  // An idle null sink renders 2 s ahead, and a recording sees sound only once it is played, so a
  // fresh daemon would hold back every recording for up to 2 s. A low-latency reader on each
  // monitor keeps the sinks close to real time; wait until they have caught up.
  const auto parec = find_program("parec");
  // Without parec the sinks are left as they are and no error is set.
  if (!parec) return;
  for (const char* monitor : {"null.monitor", "spare.monitor"}) {
    const pid_t pid = spawn_process({*parec, "-d", monitor, "--latency-msec=10", "--raw"},
                                    client_env(), "/dev/null");
    if (pid > 0) helpers_.push_back(pid);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::string out;
    // A failing pactl ends the wait without an error, and after 10 s the constructor carries on
    // anyway.
    if (pactl({"list", "sinks"}, &out) != 0) break;
    std::istringstream lines(out);
    std::string line;
    bool behind = false;
    while (std::getline(lines, line)) {
      const auto at = line.find("Latency: ");
      // pactl reports latency in microseconds, so any sink more than 100 ms ahead counts as
      // behind.
      if (at != std::string::npos && std::stoll(line.substr(at + 9)) > 100000) behind = true;
    }
    if (!behind) return;
    std::this_thread::sleep_for(100ms);
  }
}

// Its folder (the daemon's log among it) goes with a passing test and stays for a failed one.
PulseTestServer::~PulseTestServer() {
  // Processes are killed before the folder is settled so that none is still writing into it.
  kill();
  test_env::settle(dir_, ::testing::Test::HasFailure(), std::cerr);
}

// Resets pid_ and clears helpers_, so calling it again, as the destructor does after a failed
// start, does no more.
void PulseTestServer::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);  // a stopped daemon cannot die otherwise
    kill_and_reap(pid_);
    pid_ = -1;
  }
  // Helpers go last, newest first: the session manager before PipeWire, the bus at the end.
  for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) kill_and_reap(*it);
  helpers_.clear();
}

// Clients share the server's home and runtime directories and get a fixed PATH.
std::vector<std::string> PulseTestServer::client_env() const {
  return {"PULSE_SERVER=" + address(), "HOME=" + dir_ + "/home",
          "XDG_RUNTIME_DIR=" + dir_ + "/run", "PATH=/usr/bin:/bin"};
}

// The output file is removed first because spawn_process appends, so output holds only this run's
// stdout and stderr. Returns pactl's exit code, or -1 when pactl is missing, cannot start, is
// killed after 10 s, or ends by a signal.
int PulseTestServer::pactl(const std::vector<std::string>& args, std::string* output) const {
  const auto program = find_program("pactl");
  if (!program) return -1;
  std::vector<std::string> argv = {*program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = dir_ + "/pactl.out";
  std::filesystem::remove(log);
  const pid_t pid = spawn_process(argv, client_env(), log);
  if (pid <= 0) return -1;
  const auto status = wait_for_exit(pid, 10000);
  if (!status) {
    kill_and_reap(pid);
    return -1;
  }
  if (output != nullptr) *output = read_file(log);
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Numbers go through std::to_string, so a frequency of 440 is passed as 440.000000. The player's
// output is appended to player.log in the server's folder.
TonePlayer::TonePlayer(const PulseTestServer& server, double frequency, double seconds,
                       bool in_child, double start_delay) {
  std::vector<std::string> argv = {VORLUNE_TONE_PLAYER, server.address(),
                                   std::to_string(frequency), std::to_string(seconds),
                                   in_child ? "child" : "self", std::to_string(start_delay)};
  pid_ = spawn_process(argv, server.client_env(), server.dir() + "/player.log");
}

// Passes 0 for seconds and start delay, then pause_after and pause as two further arguments.
TonePlayer TonePlayer::with_pause(const PulseTestServer& server, double frequency,
                                  double pause_after, double pause) {
  return TonePlayer(spawn_process({VORLUNE_TONE_PLAYER, server.address(),
                                   std::to_string(frequency), "0", "self", "0",
                                   std::to_string(pause_after), std::to_string(pause)},
                                  server.client_env(), server.dir() + "/player.log"));
}

// Passes 0 for seconds, start delay and both pause arguments, then buffer_ms as a further
// argument.
TonePlayer TonePlayer::with_buffer(const PulseTestServer& server, double frequency,
                                   double buffer_ms) {
  return TonePlayer(spawn_process({VORLUNE_TONE_PLAYER, server.address(),
                                   std::to_string(frequency), "0", "self", "0", "0", "0",
                                   std::to_string(buffer_ms)},
                                  server.client_env(), server.dir() + "/player.log"));
}

// SIGCONT goes to the whole group first so that a player stopped through signal can still be
// killed.
TonePlayer::~TonePlayer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGCONT);
    kill_and_reap(pid_);
  }
}

// Sent to the whole process group, so a tone played from the player's child is reached as well.
void TonePlayer::signal(int sig) const {
  if (pid_ > 0) ::kill(-pid_, sig);
}

// Once reaped, pid_ becomes -1 so the destructor never signals a pid that is gone. A failing
// waitpid also counts as exited.
bool TonePlayer::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return true;
  if (!wait_for_exit(pid_, timeout_ms)) return false;
  pid_ = -1;
  return true;
}

// Polls pactl every 50 ms, remembering the number from the latest "Sink Input #" header (12
// characters long) and returning it when a later line carries the pid property. For example, "Sink
// Input #42" followed by the property for pid 1234 yields 42 when 1234 is wanted.
std::optional<std::uint32_t> wait_for_sink_input(const PulseTestServer& server, pid_t pid,
                                                 int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string wanted = "application.process.id = \"" + std::to_string(pid) + "\"";
  while (std::chrono::steady_clock::now() < until) {
    std::string out;
    if (server.pactl({"list", "sink-inputs"}, &out) == 0) {
      std::istringstream lines(out);
      std::string line;
      std::optional<std::uint32_t> index;
      while (std::getline(lines, line)) {
        if (line.rfind("Sink Input #", 0) == 0)
          index = static_cast<std::uint32_t>(std::stoul(line.substr(12)));
        else if (index && line.find(wanted) != std::string::npos)
          return index;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Samples are scaled to [-1, 1), and the squared magnitude is divided by n squared, so a
// full-scale sine exactly at a bin frequency gives about 0.25 whatever its length. The right
// channel and an odd trailing sample are ignored, and an empty span gives 0.
double tone_power(std::span<const std::int16_t> interleaved, double frequency,
                  double sample_rate) {
  // Goertzel on the left channel.
  const std::size_t n = interleaved.size() / 2;
  if (n == 0) return 0;
  const double coeff = 2 * std::cos(2 * M_PI * frequency / sample_rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = interleaved[2 * i] / 32768.0 + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return power / (static_cast<double>(n) * static_cast<double>(n));
}

}  // namespace vorlune::pulse::testing
