#pragma once
// The hardware path of a capture thread: opens the thread's NVENC encoder at the source's size and
// frame rate and builds the hardware frame handler around it.

#include <cstdint>
#include <memory>

#include "vorlune/error.hpp"
#include "vorlune/media/sources.hpp"
#include "vorlune/media/stop_flag.hpp"
#include "vorlune/publisher/frame_handler.hpp"

namespace vorlune::publisher {

// The rate the encoder is first opened with.
inline constexpr std::uint64_t initial_hardware_bitrate_bps = 6'000'000;

// The encoder's opening error as it is, when it cannot be opened.
Result<std::unique_ptr<FrameHandler>> open_hardware_frame_handler(std::shared_ptr<media::EncodedVideoSource> source,
                                                                  media::StopFlag stop,
                                                                  std::shared_ptr<media::StreamCounters> counters,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t fps);

}  // namespace vorlune::publisher
