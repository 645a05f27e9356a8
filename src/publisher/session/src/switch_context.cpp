/*
 * Guards the stop flag of the running capture. Once stop_capture has marked the context ended
 * under the mutex, replace_capture_stop refuses every new flag, so a switch that races the end
 * cannot leave a capture running.
 */
#include "vorlune/session/switch_context.hpp"

namespace vorlune::session {

void SwitchContext::stop_capture() {
  std::lock_guard lock(capture_stop_mutex_);
  ended_ = true;
  capture_stop_->store(true);
}

std::optional<media::StopFlag> SwitchContext::replace_capture_stop(media::StopFlag next) {
  std::lock_guard lock(capture_stop_mutex_);
  if (ended_) return std::nullopt;
  auto old = std::move(capture_stop_);
  capture_stop_ = std::move(next);
  return old;
}

media::StopFlag SwitchContext::current_capture_stop() const {
  std::lock_guard lock(capture_stop_mutex_);
  return capture_stop_;
}

}  // namespace vorlune::session
