// The PulseAudio capture against a real (private) PulseAudio daemon.
#include "vorlune/pulse/pulse_backend.hpp"

#include <gtest/gtest.h>

#include "vorlune/test_env/scratch_dir.hpp"
#include "vorlune/test_env/skips.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "pulse_test_server.hpp"

namespace vorlune::pulse {
namespace {

using namespace std::chrono_literals;
using testing::PulseTestServer;
using testing::TonePlayer;
using testing::tone_power;
using Clock = std::chrono::steady_clock;
using testing::SoundServerKind;

// Each case runs against PulseAudio and against PipeWire's PulseAudio server.
class AudioPulseOnServer : public ::testing::TestWithParam<SoundServerKind> {};

// Used as a statement. When the private server is not running, the case goes through
// VORLUNE_SKIP_OR_FAIL with the server's kind and its error() text.
#define REQUIRE_SERVER(server) \
  if (!(server).running()) VORLUNE_SKIP_OR_FAIL() << "the private " << kind_name((server).kind()) << " sound server did not come up: " << (server).error()

// Holds what read_for gathered: the decoded 16-bit samples, how many waits were signalled, and
// whether a wait or a packet query failed.
struct Capture {
  std::vector<std::int16_t> samples;
  int waits_signalled = 0;
  bool failed = false;
};

// Creates the client by activating, initializing and then starting it. Any step that fails is
// recorded as a nonfatal failure and gives nullptr, so callers check the result with ASSERT_TRUE.
std::unique_ptr<LoopbackClient> open_client(const PulseTestServer& server, std::uint32_t pid) {
  auto backend = make_pulse_backend({.server = server.address()});
  auto client = backend->activate(pid);
  if (!client) {
    ADD_FAILURE() << client.error().full_text();
    return nullptr;
  }
  auto c = std::move(client).value();
  if (auto r = c->initialize(); !r) {
    ADD_FAILURE() << r.error().full_text();
    return nullptr;
  }
  if (auto r = c->start(); !r) {
    ADD_FAILURE() << r.error().full_text();
    return nullptr;
  }
  return c;
}

// Reads for `duration`, the way the capture thread does.
Capture read_for(LoopbackClient& client, std::chrono::milliseconds duration) {
  Capture capture;
  std::vector<std::uint8_t> bytes;
  const auto until = Clock::now() + duration;
  // A wait that times out after 100 ms just loops again. This way a quiet stream still ends at the
  // deadline, overshooting by at most about one wait.
  while (Clock::now() < until) {
    const auto outcome = client.wait(100ms);
    if (outcome == WaitOutcome::failed) {
      capture.failed = true;
      break;
    }
    if (outcome != WaitOutcome::signalled) continue;
    ++capture.waits_signalled;
    auto frames = client.next_packet_frames();
    if (!frames) {
      capture.failed = true;
      break;
    }
    if (*frames > 0) {
      EXPECT_TRUE(client.read_packet(bytes).ok());
    }
  }
  // Decodes the bytes as little-endian signed 16-bit values and drops an odd trailing byte. For
  // example, bytes 0x40 and 0x1F give 8000, and 0xFF 0xFF gives -1.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    capture.samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return capture;
}

// The socket path does not exist, so activation must fail with the connection-failure message and
// exactly one cause.
TEST(AudioPulseBackend, ActivationWithoutAServerFails) {
  auto backend = make_pulse_backend({.server = "unix:/nonexistent/vorlune/native"});
  auto client = backend->activate(0);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "conexão com o servidor de som falhou");
  ASSERT_EQ(client.error().causes().size(), 1u);
}

// A sleeping process plays nothing. The capture for its tree must still deliver frames at real
// time, and each of them must be zero while another program plays 700 Hz.
TEST_P(AudioPulseOnServer, ProgramThatPlaysNothingGivesSilenceAtTheRealTimeRate) {
  PulseTestServer server(GetParam());
  REQUIRE_SERVER(server);
  TonePlayer other(server, 700);  // someone else's sound must not come in
  const pid_t quiet = testing::spawn_process({"/bin/sleep", "30"}, {}, "/dev/null");
  ASSERT_GT(quiet, 0);
  auto client = open_client(server, static_cast<std::uint32_t>(quiet));
  ASSERT_TRUE(client);
  const auto start = Clock::now();
  const Capture capture = read_for(*client, 2000ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_FALSE(capture.failed);
  // The samples are interleaved stereo, so two samples make one frame. Two seconds should give
  // about 96000 frames. The rate may be off by 10%, from 43200 to 52800 frames per second.
  const double frames = static_cast<double>(capture.samples.size()) / 2;
  EXPECT_NEAR(frames / seconds, 48000, 48000 * 0.1);
  for (const auto s : capture.samples) ASSERT_EQ(s, 0);
  EXPECT_TRUE(client->stop().ok());
  testing::kill_and_reap(quiet);
}

// Only the player's forked child plays, so the capture for the parent's pid must reach the child's
// stream through the process tree.
TEST_P(AudioPulseOnServer, StreamOfAChildProcessIsCaptured) {
  PulseTestServer server(GetParam());
  REQUIRE_SERVER(server);
  TonePlayer target(server, 600, 0, /*in_child=*/true);
  TonePlayer other(server, 1500);
  auto client = open_client(server, static_cast<std::uint32_t>(target.pid()));
  ASSERT_TRUE(client);
  const Capture capture = read_for(*client, 1500ms);
  ASSERT_FALSE(capture.failed);
  ASSERT_GT(capture.samples.size(), 48000u);
  // The last 48000 samples are 24000 frames, which is half a second of stereo. This skips the
  // start-up of the capture.
  const std::span<const std::int16_t> tail(capture.samples.end() - 48000, capture.samples.end());
  EXPECT_GT(tone_power(tail, 600), 1e-3);
  EXPECT_LT(tone_power(tail, 1500), 1e-6);
}

TEST_P(AudioPulseOnServer, StreamMovedToAnotherSinkIsFollowedWithoutOtherSound) {
  PulseTestServer server(GetParam());
  REQUIRE_SERVER(server);
  TonePlayer target(server, 600);
  TonePlayer other(server, 1500);
  // The sink-input index is needed for the pactl move. Waiting for it also makes sure the stream
  // exists before capture starts.
  const auto input = testing::wait_for_sink_input(server, target.pid(), 5000);
  ASSERT_TRUE(input);
  auto client = open_client(server, static_cast<std::uint32_t>(target.pid()));
  ASSERT_TRUE(client);
  const Capture before = read_for(*client, 600ms);
  ASSERT_EQ(server.pactl({"move-sink-input", std::to_string(*input), "spare"}), 0);
  const Capture after = read_for(*client, 1500ms);
  ASSERT_FALSE(after.failed);
  ASSERT_GT(after.samples.size(), 48000u);
  const std::span<const std::int16_t> tail(after.samples.end() - 48000, after.samples.end());
  // Only the part after the move is judged for the tone. The other player's 1500 Hz must be absent
  // both before and after the move.
  EXPECT_GT(tone_power(tail, 600), 1e-3) << "the recording was rebuilt on the new sink";
  EXPECT_LT(tone_power(after.samples, 1500), 1e-6);
  EXPECT_LT(tone_power(before.samples, 1500), 1e-6);
}

// A desktop's session bus (at $XDG_RUNTIME_DIR/bus) with the desktop's PulseAudio on it, holding
// org.PulseAudio1; the caller's environment names both while it lives.
class DesktopSession {
 public:
  // If no private directory could be made, the constructor returns early and the pids stay at -1.
  DesktopSession() {
    dir_ = vorlune::test_env::private_dir("vorlune-desktop-").string();
    if (dir_.empty()) return;
    std::filesystem::create_directories(dir_ + "/home");
    std::filesystem::create_directories(dir_ + "/run");
    bus_ = "unix:path=" + dir_ + "/run/bus";
    const std::vector<std::string> env = {
        "HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + dir_ + "/run",
        "DBUS_SESSION_BUS_ADDRESS=" + bus_, "PATH=/usr/bin:/bin"};
    bus_pid_ = testing::spawn_process(
        {"/usr/bin/dbus-daemon", "--session", "--address=" + bus_, "--nofork", "--nopidfile"}, env,
        dir_ + "/bus.log");
    // Waits at most 100 × 20 ms, which is 2 s, for the bus socket to appear before starting
    // PulseAudio on it.
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_ + "/run/bus"); ++i)
      std::this_thread::sleep_for(20ms);
    sound_pid_ = testing::spawn_process(
        {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "-L", "module-null-sink", "-L", "module-native-protocol-unix auth-anonymous=1"},
        env, dir_ + "/pulse.log");
    // Waits at most 100 × 100 ms, which is 10 s, for PulseAudio to own the name. The test checks
    // holds_name itself afterwards.
    for (int i = 0; i < 100 && !holds_name(); ++i) std::this_thread::sleep_for(100ms);
    // Saves each variable's old value, or its absence, so the destructor can restore it or unset
    // it.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      else saved_.emplace_back(name, std::nullopt);
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
  }
  ~DesktopSession() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    testing::kill_and_reap(sound_pid_);
    testing::kill_and_reap(bus_pid_);
    // Passes whether the test failed, so settle can decide what to do with the directory and its
    // logs.
    vorlune::test_env::settle(dir_, ::testing::Test::HasFailure(), std::cerr);
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Whether the desktop's PulseAudio owns org.PulseAudio1 on the bus.
  bool holds_name() const {
    const std::string out = dir_ + "/owner.out";
    // Removes the earlier reply, so that a dbus-send that writes nothing cannot be judged by stale
    // output.
    std::filesystem::remove(out);
    const pid_t pid = testing::spawn_process(
        {"/usr/bin/dbus-send", "--bus=" + bus_, "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
         "string:org.PulseAudio1"},
        {"PATH=/usr/bin:/bin"}, out);
    if (pid <= 0 || !testing::wait_for_exit(pid, 5000)) {
      testing::kill_and_reap(pid);
      return false;
    }
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // Matches the whole number followed by a newline, so that pid 12 does not match a reply of
    // 123.
    return sound_pid_ > 0 &&
           text.str().find("uint32 " + std::to_string(sound_pid_) + "\n") != std::string::npos;
  }

 private:
  std::string dir_;
  std::string bus_;
  pid_t bus_pid_ = -1;
  pid_t sound_pid_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// PulseAudio exits when org.PulseAudio1 is taken on the session bus it finds; the tests' own
// servers must find none of the caller's.
TEST_P(AudioPulseOnServer,
       ComesUpAndPlaysWhileTheCallersSessionBusHasADesktopPulseAudioHoldingItsName) {
  DesktopSession desktop;
  ASSERT_TRUE(desktop.holds_name()) << "the desktop's PulseAudio did not take org.PulseAudio1";
  PulseTestServer server(GetParam());
  // This uses ASSERT instead of REQUIRE_SERVER, so a server that does not come up beside the
  // desktop session fails the case rather than skipping it.
  ASSERT_TRUE(server.running()) << server.error();
  TonePlayer target(server, 600);
  EXPECT_TRUE(testing::wait_for_sink_input(server, target.pid(), 20000))
      << "the player's stream plays on the test's server";
  // Checked again after the test's server has started, to show that the test's server did not take
  // the name or end the desktop's daemon.
  EXPECT_TRUE(desktop.holds_name()) << "the desktop's PulseAudio keeps its name";
}

// Runs each AudioPulseOnServer case once per server. The cases are named "PulseAudio" and
// "PipeWire" from kind_name.
INSTANTIATE_TEST_SUITE_P(AudioServers, AudioPulseOnServer,
                         ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const auto& info) { return std::string(kind_name(info.param)); });

}  // namespace
}  // namespace vorlune::pulse
