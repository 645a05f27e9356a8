#include "vorlune/publisher/audio_capture.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>

#include "chunk_runtime.hpp"
#include "vorlune/allocator.hpp"
#include "vorlune/pulse/pulse_backend.hpp"

namespace vorlune::publisher {
namespace {

using pulse::WaitOutcome;

// The packets are 48 kHz, 2 channels, 16 bits: what the audio source is told each chunk holds.
static_assert(audio_chunk_bytes == 480 * pulse::capture_bytes_per_frame);

media::AudioChunk make_chunk(std::vector<std::int16_t> samples) {
  media::AudioChunk chunk;
  chunk.sample_rate = pulse::capture_sample_rate;
  chunk.channels = pulse::capture_channels;
  chunk.samples_per_channel = static_cast<std::uint32_t>(samples.size() / 2);
  chunk.samples = std::move(samples);
  return chunk;
}

}  // namespace

Result<void> run_audio_capture(std::shared_ptr<media::AudioSource> audio_source, std::uint32_t pid,
                               media::StopFlag stop) {
  auto backend = pulse::make_pulse_backend();
  return run_audio_capture(std::move(audio_source), pid, std::move(stop), *backend);
}

Result<void> run_audio_capture(std::shared_ptr<media::AudioSource> audio_source, std::uint32_t pid,
                               media::StopFlag stop, pulse::LoopbackBackend& backend) {
  // The runtime that drives the source's chunk operation; it cannot fail to come up.
  ChunkRuntime runtime;

  // The sound server connection is per client: there is no per-thread initialisation to do.
  auto activated = backend.activate(pid);
  if (!activated)
    return std::move(activated)
        .error()
        .context("criação do cliente de loopback de aplicação falhou (precisa Windows 10 20348+)");
  // Released on every way out of this function, orderly or not.
  std::unique_ptr<pulse::LoopbackClient> client = std::move(activated).value();

  if (auto r = client->initialize(); !r)
    return std::move(r).error().context("inicialização do cliente de áudio falhou");
  // The client signals its own buffer event and serves its packets itself: nothing to register.
  ByteQueue queue;
  if (auto r = client->start(); !r) return r;

  std::vector<std::uint8_t> chunk_bytes;
  for (;;) {
    if (stop->load()) {
      (void)client->stop();
      return {};
    }
    auto frames = client->next_packet_frames();
    if (!frames) return std::move(frames).error();
    if (*frames > 0) {  // at most one packet a pass; the flags are not looked at
      if (auto r = client->read_packet(queue.back_buffer()); !r) return r;
    }
    while (queue.size() >= audio_chunk_bytes) {
      queue.take_front(audio_chunk_bytes, chunk_bytes);
      runtime.run(*audio_source, make_chunk(bytes_to_samples(chunk_bytes, 2)), stop);
    }
    if (client->wait(audio_event_timeout) != WaitOutcome::signalled) {
      (void)client->stop();
      return {};
    }
  }
}

void audio_capture_thread_entry(AudioCaptureParams params) {
  audio_capture_thread_entry(std::move(params), pulse::make_pulse_backend());
}

void audio_capture_thread_entry(AudioCaptureParams params,
                                std::shared_ptr<pulse::LoopbackBackend> backend) {
  // The thread ends without telling anyone how: its error is dropped.
  (void)run_audio_capture(std::move(params.audio_source), params.pid, std::move(params.stop),
                          *backend);
  release_free_memory();  // a switch starts the next capture on a thread of its own
}

Result<void> spawn_audio_capture_thread(AudioCaptureParams params) {
  return spawn_audio_capture_thread(std::move(params), pulse::make_pulse_backend());
}

Result<void> spawn_audio_capture_thread(AudioCaptureParams params,
                                        std::shared_ptr<pulse::LoopbackBackend> backend) {
  try {
    std::thread thread([params = std::move(params), backend = std::move(backend)]() mutable {
      pthread_setname_np(pthread_self(), audio_thread_name);
      audio_capture_thread_entry(std::move(params), std::move(backend));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return Error(e.what());  // the system's own text, as the page shows it
  }
  return {};
}

}  // namespace vorlune::publisher
