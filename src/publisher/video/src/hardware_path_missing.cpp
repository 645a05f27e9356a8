#include "vorlune/publisher/hardware_path.hpp"

namespace vorlune::publisher {

// This build has no hardware frame handler: the hardware path cannot open.
Result<std::unique_ptr<FrameHandler>> open_hardware_frame_handler(std::shared_ptr<media::EncodedVideoSource>,
                                                                  media::StopFlag,
                                                                  std::shared_ptr<media::StreamCounters>,
                                                                  std::uint32_t, std::uint32_t, std::uint32_t) {
  return Error("the hardware encoder is not part of this build");
}

}  // namespace vorlune::publisher
