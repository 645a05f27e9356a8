/*
 * Provides a scripted loopback capture: the backend hands out clients that replay their own copy
 * of a FakeScript and record every call into a FakeLog shared with the test. Each entry is written
 * under the log's mutex and followed by a notification, so a test on another thread can block in
 * wait_until until the log shows what it expects. counting_frames builds packets with predictable
 * sample values for checking captured output.
 */
#include "vorlune/pulse/fake_loopback.hpp"

namespace vorlune::pulse {
namespace {

// Every entry is made under the log's lock and announced, for tests that read while the capture
// thread runs.
template <class Change>
void record(FakeLog& log, Change change) {
  {
    std::lock_guard lock(log.mutex);
    change(log);
  }
  // The notification comes after the lock is released, so a woken waiter can take the lock at
  // once.
  log.changed.notify_all();
}

// The constructor takes the script by value, so packets and waits this client uses up never change
// the backend's script or any other client's.
class FakeLoopbackClient final : public LoopbackClient {
 public:
  FakeLoopbackClient(FakeScript script, std::shared_ptr<FakeLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  // Recorded so a test can check that the capture let go of its client.
  ~FakeLoopbackClient() override {
    record(*log_, [](FakeLog& log) { log.client_destroyed = true; });
  }

  Result<void> initialize() override { return step("initialize", script_.initialize_error); }
  Result<void> start() override { return step("start", script_.start_error); }
  Result<void> stop() override { return step("stop", script_.stop_error); }

  // An error wins over packets. With no packets left it reports 0 without consuming anything, and
  // an empty packet is consumed here. Otherwise the front packet stays for read_packet, and
  // integer division ignores bytes of an incomplete frame.
  Result<std::uint32_t> next_packet_frames() override {
    call("next_packet");
    if (script_.next_packet_error) return *script_.next_packet_error;
    if (script_.packets.empty()) return std::uint32_t{0};
    if (script_.packets.front().empty()) {  // an empty packet is seen once, as size 0
      script_.packets.pop_front();
      return std::uint32_t{0};
    }
    return static_cast<std::uint32_t>(script_.packets.front().size() / capture_bytes_per_frame);
  }

  // Appends to out. With no packet left it still succeeds and leaves out unchanged.
  Result<void> read_packet(std::vector<std::uint8_t>& out) override {
    call("read");
    if (script_.read_error) return *script_.read_error;
    if (script_.packets.empty()) return {};
    const auto& packet = script_.packets.front();
    out.insert(out.end(), packet.begin(), packet.end());
    script_.packets.pop_front();
    return {};
  }

  // on_wait runs before an outcome is taken, numbered from 0, so a test can act at a chosen wait.
  WaitOutcome wait(std::chrono::milliseconds timeout) override {
    record(*log_, [timeout](FakeLog& log) {
      log.calls.push_back("wait");
      log.wait_timeouts.push_back(timeout);
    });
    if (script_.on_wait) script_.on_wait(waits_++);
    if (script_.waits.empty()) return WaitOutcome::timed_out;
    const WaitOutcome outcome = script_.waits.front();
    script_.waits.pop_front();
    return outcome;
  }

 private:
  void call(std::string name) {
    record(*log_, [&](FakeLog& log) { log.calls.push_back(std::move(name)); });
  }

  // The call is logged before the scripted error is returned, so failing steps still show in
  // calls.
  Result<void> step(const char* name, const std::optional<Error>& error) {
    call(name);
    if (error) return *error;
    return {};
  }

  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
  int waits_ = 0;
};

}  // namespace

// Every activation gets a fresh copy of the whole script, so a second client replays the same
// packets and waits from the start.
Result<std::unique_ptr<LoopbackClient>> FakeLoopbackBackend::activate(std::uint32_t pid) {
  record(*log_, [pid](FakeLog& log) { log.calls.push_back("activate " + std::to_string(pid)); });
  if (script_.activate_error) return *script_.activate_error;
  return std::unique_ptr<LoopbackClient>(std::make_unique<FakeLoopbackClient>(script_, log_));
}

// done runs with the mutex held, so it must not take the log's lock itself.
bool FakeLog::wait_until(const std::function<bool(const FakeLog&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return done(*this); });
}

// Both channels get the same value, low byte first. For example, first 258 and count 2 give 02 01
// 02 01 03 01 03 01. Values wrap through the 16-bit cast, so 32767 is followed by -32768.
std::vector<std::uint8_t> counting_frames(std::size_t count, std::int16_t first) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(count * capture_bytes_per_frame);
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(first + i));
    for (int channel = 0; channel < 2; ++channel) {
      bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  }
  return bytes;
}

}  // namespace vorlune::pulse
