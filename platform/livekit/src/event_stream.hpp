/*
 * Hands room events from producer threads to a reader under one mutex. push appends and wakes
 * waiters, end marks the queue finished, and next waits up to its timeout. After end, push
 * discards new events, but next still returns those already queued before it reports ended.
 */
#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>

#include "vorlune/livekit/livekit.hpp"

namespace vorlune::livekit {

// Unbounded queue of room events; end() lets the reader drain what is left, then reports ended.
class EventQueue : public EventStream {
 public:
  void push(RoomEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      events_.push_back(std::move(event));
    }
    ready_.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ready_.notify_all();
  }
  Next next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !events_.empty() || ended_; })) {
      return {Status::timeout, std::nullopt};
    }
    // Reached with an empty queue only once ended_ is set, because the wait predicate held.
    if (events_.empty()) return {Status::ended, std::nullopt};
    RoomEvent e = std::move(events_.front());
    events_.pop_front();
    return {Status::event, std::move(e)};
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<RoomEvent> events_;
  bool ended_ = false;
};

}  // namespace vorlune::livekit
