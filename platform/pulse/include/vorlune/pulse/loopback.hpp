#pragma once
// Capture of one process tree's sound, or of everything the default output plays, as 48 kHz
// stereo signed 16-bit little-endian packets of irregular sizes.
//
// A client is driven entirely by the thread that owns it: nothing in it runs, and no callback
// comes, except inside its own calls. Call order: initialize, start, then any number of
// next_packet_frames / read_packet / wait, then stop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "vorlune/error.hpp"

namespace vorlune::pulse {

inline constexpr std::uint32_t capture_sample_rate = 48000;
inline constexpr std::uint32_t capture_channels = 2;
inline constexpr std::uint32_t capture_bytes_per_frame = 4;  // 2 channels x 16 bits

enum class WaitOutcome {
  signalled,  // a packet became ready
  timed_out,  // nothing became ready in time
  failed,     // the connection to the sound server is gone
};

class LoopbackClient {
 public:
  virtual ~LoopbackClient() = default;

  // Opens the recording in the fixed format.
  virtual Result<void> initialize() = 0;
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;

  // Frames in the packet that is ready now; 0 when none is.
  virtual Result<std::uint32_t> next_packet_frames() = 0;
  // Appends the ready packet (frames x 4 bytes) to `out` and releases it.
  virtual Result<void> read_packet(std::vector<std::uint8_t>& out) = 0;

  // Sleeps until a packet becomes ready, at most `timeout`. A packet that became ready since the
  // last wait returns at once (the signal resets as it is taken).
  virtual WaitOutcome wait(std::chrono::milliseconds timeout) = 0;
};

class LoopbackBackend {
 public:
  virtual ~LoopbackBackend() = default;
  // A client aimed at `pid` and its descendants; pid 0 means everything the default output plays.
  virtual Result<std::unique_ptr<LoopbackClient>> activate(std::uint32_t pid) = 0;
};

}  // namespace vorlune::pulse
