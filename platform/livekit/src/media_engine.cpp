/*
 * Builds the engine in a fixed order. Three named rtc threads are started and a dummy audio device
 * is made on the worker. Then comes the peer-connection factory with Opus, the project's video
 * encoder factory and the merged field trials. Last, the shared network manager and socket factory
 * are made on the network thread. port_allocator gives each connection raw pointers to those
 * shared objects, so no allocator may outlive the engine. The destructor works in reverse: the
 * factory first, then the network objects on their own thread, then the threads.
 */
#include "media_engine.hpp"

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/create_peerconnection_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "p2p/client/basic_port_allocator.h"
#include "field_trials.hpp"
#include "passthrough_encoder.hpp"
#include "webrtc_log.hpp"

namespace vorlune::livekit {

Result<std::unique_ptr<MediaEngine>> MediaEngine::create(std::string_view extra_field_trials) {
  install_webrtc_log();
  std::unique_ptr<MediaEngine> engine(new MediaEngine());
  engine->network_ = rtc::Thread::CreateWithSocketServer();
  engine->worker_ = rtc::Thread::Create();
  engine->signaling_ = rtc::Thread::Create();
  engine->network_->SetName("lk-network", nullptr);
  engine->worker_->SetName("lk-worker", nullptr);
  engine->signaling_->SetName("lk-signaling", nullptr);
  // If any thread fails to start, creation ends with an error and the engine built so far is
  // destroyed.
  if (!engine->network_->Start() || !engine->worker_->Start() || !engine->signaling_->Start()) {
    return Error("não foi possível iniciar as threads de mídia");
  }
  // The audio device is a dummy (the library is built that way): sound comes from our sources,
  // and nothing needs a sound card. It must be created on the worker thread.
  engine->task_queues_ = webrtc::CreateDefaultTaskQueueFactory();
  auto* task_queues = engine->task_queues_.get();
  // BlockingCall runs the creation on the worker and returns the module here. The task queue
  // factory it uses stays owned by the engine.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm = engine->worker_->BlockingCall([task_queues] {
    return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, task_queues);
  });
  engine->factory_ = webrtc::CreatePeerConnectionFactory(
      engine->network_.get(), engine->worker_.get(), engine->signaling_.get(), adm,
      webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
      webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), create_video_encoder_factory(),
      webrtc::CreateBuiltinVideoDecoderFactory(), nullptr, nullptr, nullptr,
      std::make_unique<FieldTrials>(default_field_trials(), extra_field_trials));
  if (!engine->factory_) return Error("não foi possível criar a fábrica de conexões WebRTC");
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;  // loopback candidates are needed for a server on this machine
  engine->factory_->SetOptions(options);
  // Both use the network thread's socket server and are made on that thread. BlockingCall waits,
  // so they exist before create returns.
  engine->network_->BlockingCall([e = engine.get()] {
    e->network_manager_ = std::make_unique<rtc::BasicNetworkManager>(e->network_->socketserver());
    e->socket_factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(e->network_->socketserver());
  });
  return engine;
}

std::unique_ptr<cricket::PortAllocator> MediaEngine::port_allocator() {
  // The allocator gets raw pointers to the engine's shared manager and socket factory.
  auto allocator = std::make_unique<cricket::BasicPortAllocator>(network_manager_.get(), socket_factory_.get());
  allocator->set_allow_tcp_listen(false);
  // A zero mask ignores no network type, as the factory option in create does, so loopback
  // interfaces give candidates too.
  allocator->SetNetworkIgnoreMask(0);
  return allocator;
}

MediaEngine::~MediaEngine() {
  // Releasing the factory reference first lets its teardown still reach threads that are running.
  factory_ = nullptr;
  if (network_) {
    // Made on the network thread, so they are destroyed there too, before it stops.
    network_->BlockingCall([this] {
      socket_factory_.reset();
      network_manager_.reset();
    });
  }
  // The threads stop only after everything that posts work to them is gone.
  if (signaling_) signaling_->Stop();
  if (worker_) worker_->Stop();
  if (network_) network_->Stop();
}

}  // namespace vorlune::livekit
