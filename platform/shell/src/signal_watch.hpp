#pragma once
// SIGINT, SIGTERM and SIGHUP, watched on a thread of its own: a main loop that is busy (page calls
// queued by the thousand) cannot hold back the news that the application is to end. The first
// signal calls `on_first` on the watching thread; later ones change nothing. While the watch
// lives the signals have no default action, so a second Ctrl-C cannot cut the exit short; once it
// is destroyed they have their default actions again.

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

#include <glib.h>

namespace vorlune::shell {

class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int signal)> on_first);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};

 private:
  struct Source;
  std::function<void(int)> on_first_;
  bool fired_ = false;  // the watching thread only
  std::atomic<bool> stopping_{false};
  GMainContext* context_;
  std::vector<GSource*> sources_;
  std::thread thread_;
};

}  // namespace vorlune::shell
