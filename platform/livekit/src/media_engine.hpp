#pragma once
// One PeerConnectionFactory on its own network, worker and signalling threads, with a headless
// audio device and Opus.

#include <memory>

#include "api/peer_connection_interface.h"
#include "api/task_queue/task_queue_factory.h"
#include "rtc_base/thread.h"
#include "vorlune/error.hpp"

namespace vorlune::livekit {

class MediaEngine {
 public:
  static Result<std::unique_ptr<MediaEngine>> create();
  // Releases the factory before the threads stop: a proxy released after that would hang.
  ~MediaEngine();

  webrtc::PeerConnectionFactoryInterface& factory() { return *factory_; }
  rtc::Thread& signaling() { return *signaling_; }

 private:
  MediaEngine() = default;
  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  std::unique_ptr<webrtc::TaskQueueFactory> task_queues_;  // the audio device refers to it
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace vorlune::livekit
