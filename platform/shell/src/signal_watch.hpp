#pragma once
// SIGINT, SIGTERM and SIGHUP, watched on a thread of its own: a main loop that is busy (page calls
// queued by the thousand) cannot hold back the news that the application is to end. The first
// signal calls `on_first` on the watching thread; later ones change nothing. While the watch
// lives the watched signals have no default action, so a second Ctrl-C cannot cut the exit short.
// A signal that is ignored when the watch starts (nohup, a parent that ignores SIGHUP) stays
// ignored and is not watched. Once the watch is destroyed each signal has the action it had
// before the watch again.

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
  struct Earlier {
    int signal;
    struct sigaction action;
  };
  std::function<void(int)> on_first_;
  bool fired_ = false;  // the watching thread only
  std::atomic<bool> stopping_{false};
  GMainContext* context_;
  std::vector<GSource*> sources_;
  std::vector<Earlier> earlier_;  // the watched signals' actions before the watch
  std::thread thread_;
};

}  // namespace vorlune::shell
