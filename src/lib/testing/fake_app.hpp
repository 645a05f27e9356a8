/*
 * FakeApp implements AppHandle with real managed states for the publisher and switch session types
 * and a two-thread asio pool as its runtime. Its window, emit and exit calls do nothing, and
 * main-thread work runs inline on the caller. RecordingResponder keeps the first answer and counts
 * all of them, so a test can block until one arrives and also catch a second one. Tests pair one
 * of each per call.
 */
#pragma once
// An application handle with real managed state and a real async runtime, and a responder
// that records its one answer, for dispatching calls without a window.

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "vorlune/session/managed_state.hpp"
#include "vorlune/shell/shell.hpp"

namespace vorlune::lib::testing {

class FakeApp : public shell::AppHandle {
 public:
  FakeApp() : pool_(2) {
    states_[typeid(session::PublisherState)] = std::make_shared<session::PublisherState>();
    states_[typeid(session::SwitchState)] = std::make_shared<session::SwitchState>();
  }
  // Joining lets work already posted to the pool run to completion while states_ still exists,
  // because members are destroyed before this body's effects end.
  ~FakeApp() override { pool_.join(); }

  void emit(std::string_view, std::string) override {}
  std::shared_ptr<shell::Window> window(std::string_view) const override { return nullptr; }
  boost::asio::any_io_executor runtime() const override { return pool_.get_executor(); }
  // Runs fn synchronously on the calling thread.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}

 protected:
  // An unmanaged type throws logic_error naming it, instead of returning null.
  void* state_ptr(std::type_index type, const char* name) const override {
    auto it = states_.find(type);
    if (it == states_.end()) throw std::logic_error(std::string("state not managed: ") + name);
    return it->second.get();
  }

 private:
  // Mutable so that the const runtime() can hand out its executor.
  mutable boost::asio::thread_pool pool_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

struct Answer {
  bool resolved = false;
  std::string json;
};

class RecordingResponder : public shell::Responder {
 public:
  void resolve(std::string json) override { record(true, std::move(json)); }
  void reject(std::string json) override { record(false, std::move(json)); }

  // The answer, waiting up to `timeout` for one; none when nothing came.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    // The predicate covers answers that came before the wait and spurious wakeups. A timeout of 0
    // only checks whether an answer is already there.
    if (!changed_.wait_for(lock, timeout, [&] { return answers_ > 0; })) return std::nullopt;
    return answer_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void record(bool resolved, std::string json) {
    std::lock_guard lock(mutex_);
    // Only the first answer is kept. Later ones are only counted, so answers() exposes a
    // duplicate.
    if (answers_++ == 0) answer_ = Answer{resolved, std::move(json)};
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int answers_ = 0;
  Answer answer_;
};

}  // namespace vorlune::lib::testing
