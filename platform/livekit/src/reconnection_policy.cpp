/*
 * Steps a lost session through resumption attempts, then full reconnections, then giving up.
 * current_ holds the last attempt handed out, and after_failure derives the next one from it, with
 * a pause from backoff.
 */
#include "reconnection_policy.hpp"

#include <algorithm>

namespace vorlune::livekit {

std::chrono::milliseconds ReconnectionPolicy::backoff(int attempt) {
  static constexpr int steps[] = {300, 700, 1500, 2500, 4000};
  // Attempt 1 waits 300 ms, 3 waits 1500 ms, and 5 or more waits 4000 ms; 0 or less clamps to 300
  // ms.
  return std::chrono::milliseconds(steps[std::clamp(attempt - 1, 0, 4)]);
}

ReconnectionPolicy::Attempt ReconnectionPolicy::begin() { return current_ = resume(1, {}); }

ReconnectionPolicy::Attempt ReconnectionPolicy::begin_full_reconnect() { return current_ = full_reconnect(1, {}); }

ReconnectionPolicy::Attempt ReconnectionPolicy::after_failure(bool resume_refused) {
  // The pause is indexed by the failed attempt's number, so the attempt after the first failure
  // waits 300 ms.
  const auto delay = backoff(current_.number);
  switch (current_.step) {
    case Step::resume:
      // A refused resumption jumps to full reconnection 1 and keeps the pause.
      current_ = resume_refused ? full_reconnect(1, delay) : resume(current_.number + 1, delay);
      break;
    case Step::full_reconnect:
      current_ = full_reconnect(current_.number + 1, delay);
      break;
    // give_up is final: further failures return it unchanged.
    case Step::give_up:
      break;
  }
  return current_;
}

ReconnectionPolicy::Attempt ReconnectionPolicy::resume(int number, std::chrono::milliseconds delay) const {
  // Past resume_attempts_ falls through to full reconnection 1; with both limits 0, begin() yields
  // give_up at once.
  if (number > resume_attempts_) return full_reconnect(1, delay);
  return {.step = Step::resume, .number = number, .delay = delay};
}

ReconnectionPolicy::Attempt ReconnectionPolicy::full_reconnect(int number, std::chrono::milliseconds delay) const {
  if (number > reconnect_attempts_) return {.step = Step::give_up, .number = number, .delay = delay};
  return {.step = Step::full_reconnect, .number = number, .delay = delay};
}

}  // namespace vorlune::livekit
