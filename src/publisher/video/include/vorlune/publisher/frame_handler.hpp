#pragma once
// What the capture thread does with each frame: one handler per path, called one frame at a time
// on the capture thread. A handler may raise `stop_request` to end the capture; an error ends it too.

#include "vorlune/error.hpp"
#include "vorlune/media/captured_frame.hpp"

namespace vorlune::publisher {

class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual Result<void> handle(const media::CapturedFrame& frame, bool& stop_request) = 0;
};

}  // namespace vorlune::publisher
