#include "signal_watch.hpp"

#include <glib-unix.h>

namespace vorlune::shell {

struct SignalWatch::Source {
  SignalWatch* watch;
  int signal;
};

SignalWatch::SignalWatch(std::function<void(int)> on_first)
    : on_first_(std::move(on_first)), context_(g_main_context_new()) {
  // The handlers are in place once the sources exist, before the thread runs.
  for (int signal : signals) {
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    earlier_.push_back({signal, before});
    GSource* source = g_unix_signal_source_new(signal);
    auto* binding = new Source{this, signal};
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* binding = static_cast<Source*>(data);
          SignalWatch* watch = binding->watch;
          if (!watch->fired_) {
            watch->fired_ = true;
            watch->on_first_(binding->signal);
          }
          return G_SOURCE_CONTINUE;
        },
        binding, [](gpointer data) { delete static_cast<Source*>(data); });
    g_source_attach(source, context_);
    sources_.push_back(source);
  }
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    while (!stopping_.load()) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
  });
}

SignalWatch::~SignalWatch() {
  stopping_.store(true);
  g_main_context_wakeup(context_);
  if (thread_.joinable()) thread_.join();
  // The last source of a signal gone, GLib sets the default action; the one from before is put
  // back right after.
  for (GSource* source : sources_) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  for (const Earlier& earlier : earlier_) ::sigaction(earlier.signal, &earlier.action, nullptr);
  g_main_context_unref(context_);
}

}  // namespace vorlune::shell
