#pragma once
// A scripted loopback capture for the cases a real sound server cannot be made to show: exact
// packet sizes, failures at each step, wait outcomes on demand. It records every call.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlune/pulse/loopback.hpp"

namespace vorlune::pulse {

struct FakeScript {
  std::optional<Error> activate_error;
  std::optional<Error> initialize_error;
  std::optional<Error> start_error;
  std::optional<Error> stop_error;
  std::optional<Error> next_packet_error;
  std::optional<Error> read_error;
  // Packets handed out one per read, in order; an empty one is reported once as size 0.
  std::deque<std::vector<std::uint8_t>> packets;
  // Outcomes of successive waits; once used up, every wait times out.
  std::deque<WaitOutcome> waits;
  // Called at the start of every wait, with the number of that wait (from 0).
  std::function<void(int)> on_wait;
};

struct FakeLog {
  std::vector<std::string> calls;  // "activate <pid>", "initialize", "start", "next_packet", ...
  std::vector<std::chrono::milliseconds> wait_timeouts;
  bool client_destroyed = false;

  // The fake writes under `mutex` and signals `changed` after every entry. A test whose capture
  // runs on a thread it cannot join reads through wait_until; after a join, plain reads are fine.
  std::mutex mutex;
  std::condition_variable changed;
  // True once `done` holds (checked under the lock), false when `limit` passed first.
  bool wait_until(const std::function<bool(const FakeLog&)>& done, std::chrono::milliseconds limit);
};

class FakeLoopbackBackend final : public LoopbackBackend {
 public:
  FakeLoopbackBackend(FakeScript script, std::shared_ptr<FakeLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  Result<std::unique_ptr<LoopbackClient>> activate(std::uint32_t pid) override;

 private:
  FakeScript script_;
  std::shared_ptr<FakeLog> log_;
};

// `count` frames whose left and right samples both count up from `first`.
std::vector<std::uint8_t> counting_frames(std::size_t count, std::int16_t first = 0);

}  // namespace vorlune::pulse
