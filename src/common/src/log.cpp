/*
 * Keeps one process-wide sink as a shared pointer behind a mutex. write copies the pointer under
 * the lock and calls the sink outside it, so a sink replaced meanwhile stays alive until that call
 * returns.
 */
#include "vorlune/log.hpp"

#include <memory>
#include <mutex>

namespace vorlune::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Sink>& current_sink() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  current_sink() = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) (*sink)(level, target, message);
}

}  // namespace vorlune::log
