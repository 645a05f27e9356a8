#pragma once
// A process-wide pool of worker threads for data-parallel loops (such as the row copy of the
// frame read-back). The calling thread takes part in the work and returns once every index is done.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlune::media {

class WorkerPool {
 public:
  // `workers` threads besides the caller; 0 runs every loop on the calling thread.
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t worker_count() const { return threads_.size(); }

  // Calls body(begin, end) over disjoint ranges that together cover [0, count), each index once,
  // and returns when all are done. Allocates nothing. While another caller's loop is running the
  // loop runs on the calling thread alone, so callers never wait for each other.
  template <typename Body>
  void parallel_for(std::size_t count, Body&& body) {
    using Fn = std::remove_reference_t<Body>;
    run(count, [](void* ctx, std::size_t b, std::size_t e) { (*static_cast<Fn*>(ctx))(b, e); },
        const_cast<void*>(static_cast<const void*>(&body)));
  }

 private:
  using RangeFn = void (*)(void* ctx, std::size_t begin, std::size_t end);
  void run(std::size_t count, RangeFn fn, void* ctx);
  void worker_main();
  // Takes chunks of the current job until none is left.
  void drain();

  std::vector<std::thread> threads_;
  std::mutex submit_;  // one loop at a time uses the workers

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;
  bool quit_ = false;

  // The job being run, valid while a loop is in progress.
  RangeFn fn_ = nullptr;
  void* ctx_ = nullptr;
  std::size_t count_ = 0;
  std::size_t chunk_ = 1;
  std::atomic<std::size_t> next_{0};
  std::size_t acked_ = 0;  // workers that finished with the current job
};

// The process-wide pool, created on first use with one thread per core beyond the first (at most 7).
WorkerPool& shared_worker_pool();

}  // namespace vorlune::media
