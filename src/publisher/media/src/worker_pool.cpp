#include "vorlune/media/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace vorlune::media {

WorkerPool::WorkerPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { worker_main(); });
    // A thread starts with its creator's name, and the pool may be created on a capture thread.
    pthread_setname_np(threads_.back().native_handle(), "frame-rows");
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::drain() {
  for (;;) {
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    const std::size_t begin = index * chunk_;
    if (begin >= count_) return;
    fn_(ctx_, begin, std::min(count_, begin + chunk_));
  }
}

void WorkerPool::worker_main() {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    lock.unlock();
    drain();
    lock.lock();
    if (++acked_ == threads_.size()) done_.notify_all();
  }
}

void WorkerPool::run(std::size_t count, RangeFn fn, void* ctx) {
  if (count == 0) return;
  std::unique_lock submit(submit_, std::try_to_lock);
  if (threads_.empty() || count == 1 || !submit.owns_lock()) {
    fn(ctx, 0, count);
    return;
  }
  const std::size_t parts = threads_.size() + 1;
  {
    std::lock_guard lock(mutex_);
    fn_ = fn;
    ctx_ = ctx;
    count_ = count;
    // A few chunks per thread keeps the load even when one thread is slow to wake.
    chunk_ = std::max<std::size_t>(1, count / (parts * 4));
    next_.store(0, std::memory_order_relaxed);
    acked_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  drain();
  std::unique_lock lock(mutex_);
  // Every worker has finished with this job, so none still reads it when the next one is set.
  done_.wait(lock, [&] { return acked_ == threads_.size(); });
}

WorkerPool& shared_worker_pool() {
  // Never destroyed: detached capture threads may still use it while the process exits.
  static WorkerPool* pool = new WorkerPool([] {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<std::size_t>(std::clamp(cores, 1u, 8u) - 1);
  }());
  return *pool;
}

}  // namespace vorlune::media
