#pragma once
// The status event "publisher://snapshot": the record, its exact JSON text, and the builder of
// "live" snapshots from the session's shared cells.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorlune/media/capture_size.hpp"
#include "vorlune/session/managed_state.hpp"

namespace vorlune::shell {
class AppHandle;
}

namespace vorlune::session {

inline constexpr const char* snapshot_event = "publisher://snapshot";

struct PublisherSnapshot {
  std::string state;
  std::optional<std::string> error;
  std::uint32_t viewers = 0;
  std::optional<std::int64_t> live_since;
  std::string audio = "off";
  std::optional<std::uint32_t> width, height;
  std::optional<double> fps, bitrate_kbps, rtt_ms;
  std::optional<bool> hardware_encoder;
};

// "connecting", "error" and "ended": viewers 0, audio "off", null elsewhere (error only in "error").
PublisherSnapshot connecting_snapshot();
PublisherSnapshot ended_snapshot();
PublisherSnapshot error_snapshot(std::string text);

// Compact JSON with the keys in field order; non-finite floats as null.
std::string write_snapshot_json(const PublisherSnapshot& snapshot);
// A 64-bit float as the snapshot writes it: shortest round-trip digits, plain notation for decimal
// exponents -5..15 (always with a fractional digit), exponent form ("1e+16", "1.2e-7") otherwise.
std::string format_float(double value);

using media::CaptureSize;
using media::CaptureSizeCell;

struct RttCell {
  void store(double ms);
  std::optional<double> load() const;

 private:
  mutable std::mutex mutex_;
  std::optional<double> rtt_ms_;
};


// Orders one session's snapshots: once the final one ("ended" or "error") is out, no emitter of
// that session gets another through.
class SnapshotGate {
 public:
  // Emits unless the session has finished; the check and the emission are one step.
  void emit_live(shell::AppHandle& app, const PublisherSnapshot& snapshot);
  // Emits the session's last snapshot and closes the gate.
  void emit_final(shell::AppHandle& app, const PublisherSnapshot& snapshot);
  // Closes the gate with nothing more emitted.
  void close();
  bool finished() const;

 private:
  mutable std::mutex mutex_;
  bool finished_ = false;
};

struct SnapshotContext {
  std::shared_ptr<CaptureSizeCell> capture_size;
  ViewerCounter viewers;
  std::shared_ptr<RttCell> rtt;  // none: the snapshot reports no round-trip time
  std::int64_t live_since = 0;
  bool software_encoder = true;
  std::shared_ptr<SnapshotGate> gate;
};

PublisherSnapshot build_live_snapshot(const SnapshotContext& context, std::optional<double> fps,
                                      std::optional<double> bitrate_kbps);

// Sends the snapshot to every listening page; failures are dropped.
void emit_snapshot(shell::AppHandle& app, const PublisherSnapshot& snapshot);

}  // namespace vorlune::session
