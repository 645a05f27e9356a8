#pragma once
// The capture thread's own runtime: it only drives the audio source's asynchronous chunk
// operation to completion, blocking the thread meanwhile.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "vorlune/media/sources.hpp"
#include "vorlune/media/stop_flag.hpp"

namespace vorlune::publisher {

class ChunkRuntime {
 public:
  // Hands `chunk` to `source` and waits until the source completes the operation. A source that
  // never completes is given up on once `stop` is set, so the thread can still end; its late
  // completion then touches only state it shares.
  void run(media::AudioSource& source, media::AudioChunk chunk, const media::StopFlag& stop);

 private:
  struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
};

}  // namespace vorlune::publisher
