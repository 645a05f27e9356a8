#pragma once
// One PeerConnectionFactory on its own network, worker and signalling threads, with a headless
// audio device and Opus, and the port allocators of its peer connections.

#include <memory>
#include <string_view>

#include "api/peer_connection_interface.h"
#include "api/task_queue/task_queue_factory.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/base/port_allocator.h"
#include "rtc_base/network.h"
#include "rtc_base/thread.h"
#include "vorlune/error.hpp"

namespace vorlune::livekit {

class MediaEngine {
 public:
  // `extra_field_trials` ("Name/Value/…") go on top of ours (tests use it).
  static Result<std::unique_ptr<MediaEngine>> create(std::string_view extra_field_trials = {});
  // Releases the factory before the threads stop: a proxy released after that would hang.
  ~MediaEngine();

  webrtc::PeerConnectionFactoryInterface& factory() { return *factory_; }
  rtc::Thread& signaling() { return *signaling_; }
  // The port allocator for one new peer connection (it moves into the connection's
  // dependencies). Its candidates never listen: no passive ICE-TCP port, so the program opens no
  // socket that others can connect to; TCP candidates only dial out, as a browser's do. The media
  // server is reached over UDP, or over TCP by dialling its passive candidate.
  std::unique_ptr<cricket::PortAllocator> port_allocator();

 private:
  MediaEngine() = default;
  std::unique_ptr<rtc::Thread> network_, worker_, signaling_;
  // Shared by every allocator; made, used and destroyed on the network thread.
  std::unique_ptr<rtc::BasicNetworkManager> network_manager_;
  std::unique_ptr<rtc::BasicPacketSocketFactory> socket_factory_;
  std::unique_ptr<webrtc::TaskQueueFactory> task_queues_;  // the audio device refers to it
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace vorlune::livekit
