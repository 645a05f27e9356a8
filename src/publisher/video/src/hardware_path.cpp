/*
 * Opens an NVENC session at the given size, frame rate and the fixed initial bitrate, wraps it in
 * an encoder and a hardware frame handler, and returns that handler through the FrameHandler
 * interface. A session that fails to open passes its error back unchanged.
 */
#include "vorlune/publisher/hardware_path.hpp"

#include "vorlune/nvenc/encoder.hpp"
#include "vorlune/nvenc/session.hpp"
#include "vorlune/publisher/hardware_frame_handler.hpp"

namespace vorlune::publisher {
namespace {

// Lets the capture thread hold the hardware handler the same way it holds the software one; each
// handle call forwards to handle_hardware_frame.
class HardwareFrameHandlerBox final : public FrameHandler {
 public:
  explicit HardwareFrameHandlerBox(HardwareFrameHandler handler) : handler_(std::move(handler)) {}
  Result<void> handle(const media::CapturedFrame& frame, bool& stop_request) override {
    return handle_hardware_frame(handler_, frame, stop_request);
  }

 private:
  HardwareFrameHandler handler_;
};

}  // namespace

Result<std::unique_ptr<FrameHandler>> open_hardware_frame_handler(std::shared_ptr<media::EncodedVideoSource> source,
                                                                  media::StopFlag stop,
                                                                  std::shared_ptr<media::StreamCounters> counters,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t fps) {
  auto session = nvenc::open_nvenc_session(width, height, fps, initial_hardware_bitrate_bps);
  if (!session) return std::move(session).error();
  // The braced initialiser follows HardwareFrameHandler's field order, with the second field left
  // value-initialised; reordering those fields means changing this list.
  return std::unique_ptr<FrameHandler>(new HardwareFrameHandlerBox(HardwareFrameHandler{
      nvenc::NvencEncoder(std::move(session).value()), {}, std::move(source), std::move(stop), std::move(counters)}));
}

}  // namespace vorlune::publisher
