/*
 * Stands in for the application handle in session tests. Snapshot events are recorded with their
 * emission times under a mutex, and each emit wakes the waiters, so a test can block until a given
 * text or count appears. State objects are kept by type in a map. Runtime work runs on an asio
 * thread pool that is joined on destruction, and main-thread work runs inline on the caller.
 */
#pragma once
// An application handle for session tests: records emitted events and runs the runtime on a pool.

#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "vorlune/shell/shell.hpp"

namespace vorlune::session::testing {

class FakeApp : public shell::AppHandle {
 public:
  explicit FakeApp(std::size_t workers = 4) : pool_(workers) {}
  // The join waits for queued pool work before the members it may touch are destroyed.
  ~FakeApp() override { pool_.join(); }

  template <typename T>
  void put_state(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
  }

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    // Only snapshot events are recorded. Any other event still wakes the waiters.
    if (event == "publisher://snapshot") {
      snapshots_.push_back(std::move(payload));
      emitted_at_.push_back(std::chrono::steady_clock::now());
    }
    changed_.notify_all();
  }
  std::shared_ptr<shell::Window> window(std::string_view) const override { return nullptr; }
  boost::asio::any_io_executor runtime() const override { return pool_.get_executor(); }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

  std::vector<std::string> snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
  }
  // Waits until a snapshot containing `needle` has been emitted; returns its index or -1.
  int wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    int found = -1;
    // Each wake scans the whole record from the start, so the index found is that of the first
    // match, possibly one emitted before this call.
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = 0; i < snapshots_.size(); ++i)
        if (snapshots_[i].find(needle) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  // When each snapshot of snapshots() was emitted.
  std::vector<std::chrono::steady_clock::time_point> emitted_at() const {
    std::lock_guard lock(mutex_);
    return emitted_at_;
  }
  // Waits until `n` snapshots containing `needle` have been emitted.
  bool wait_for_count(const std::string& needle, std::size_t n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Counts matching snapshots over the whole record, earlier ones included. Returns false when
    // the limit passes first.
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& s : snapshots_) seen += s.find(needle) != std::string::npos;
      return seen >= n;
    });
  }
  void join() { pool_.join(); }

 protected:
  // A state is found only under the exact type given to put_state; the name argument is ignored. A
  // type that was never put gives null.
  void* state_ptr(std::type_index type, const char*) const override {
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second.get();
  }

 private:
  mutable boost::asio::thread_pool pool_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> snapshots_;
  std::vector<std::chrono::steady_clock::time_point> emitted_at_;
};

}  // namespace vorlune::session::testing
