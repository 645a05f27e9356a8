#include "vorlune/pulse/fake_loopback.hpp"

namespace vorlune::pulse {
namespace {

class FakeLoopbackClient final : public LoopbackClient {
 public:
  FakeLoopbackClient(FakeScript script, std::shared_ptr<FakeLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  ~FakeLoopbackClient() override { log_->client_destroyed = true; }

  Result<void> initialize() override { return step("initialize", script_.initialize_error); }
  Result<void> start() override { return step("start", script_.start_error); }
  Result<void> stop() override { return step("stop", script_.stop_error); }

  Result<std::uint32_t> next_packet_frames() override {
    log_->calls.push_back("next_packet");
    if (script_.next_packet_error) return *script_.next_packet_error;
    if (script_.packets.empty()) return std::uint32_t{0};
    if (script_.packets.front().empty()) {  // an empty packet is seen once, as size 0
      script_.packets.pop_front();
      return std::uint32_t{0};
    }
    return static_cast<std::uint32_t>(script_.packets.front().size() / capture_bytes_per_frame);
  }

  Result<void> read_packet(std::vector<std::uint8_t>& out) override {
    log_->calls.push_back("read");
    if (script_.read_error) return *script_.read_error;
    if (script_.packets.empty()) return {};
    const auto& packet = script_.packets.front();
    out.insert(out.end(), packet.begin(), packet.end());
    script_.packets.pop_front();
    return {};
  }

  WaitOutcome wait(std::chrono::milliseconds timeout) override {
    log_->calls.push_back("wait");
    log_->wait_timeouts.push_back(timeout);
    if (script_.on_wait) script_.on_wait(waits_++);
    if (script_.waits.empty()) return WaitOutcome::timed_out;
    const WaitOutcome outcome = script_.waits.front();
    script_.waits.pop_front();
    return outcome;
  }

 private:
  Result<void> step(const char* name, const std::optional<Error>& error) {
    log_->calls.push_back(name);
    if (error) return *error;
    return {};
  }

  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
  int waits_ = 0;
};

}  // namespace

Result<std::unique_ptr<LoopbackClient>> FakeLoopbackBackend::activate(std::uint32_t pid) {
  log_->calls.push_back("activate " + std::to_string(pid));
  if (script_.activate_error) return *script_.activate_error;
  return std::unique_ptr<LoopbackClient>(std::make_unique<FakeLoopbackClient>(script_, log_));
}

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
