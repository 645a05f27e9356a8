/*
 * Blocks on a shared completion record until the source's callback marks it done, checking the
 * stop flag every 100 ms.
 */
#include "chunk_runtime.hpp"

#include <chrono>

namespace vorlune::publisher {

void ChunkRuntime::run(media::AudioSource& source, media::AudioChunk chunk,
                       const media::StopFlag& stop) {
  // Shared so that a callback running after run has returned still has a live record.
  auto completion = std::make_shared<Completion>();
  source.capture_frame(std::move(chunk), [completion](bool /*accepted: not looked at*/) {
    std::lock_guard lock(completion->mutex);
    completion->done = true;
    completion->cv.notify_all();
  });
  std::unique_lock lock(completion->mutex);
  while (!completion->done) {
    completion->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (!completion->done && stop && stop->load()) return;
  }
}

}  // namespace vorlune::publisher
