#pragma once
// What the room tries after its signalling connection is lost: resumptions of the session first,
// then full reconnections, each failure followed by a growing pause, until the room gives up.

#include <chrono>

namespace vorlune::livekit {

class ReconnectionPolicy {
 public:
  enum class Step { resume, full_reconnect, give_up };
  struct Attempt {
    Step step = Step::resume;
    int number = 1;                     // of this step, from 1
    std::chrono::milliseconds delay{0};  // to wait before it
  };

  ReconnectionPolicy(int resume_attempts, int reconnect_attempts)
      : resume_attempts_(resume_attempts), reconnect_attempts_(reconnect_attempts) {}

  // The connection was lost: the first attempt, at once.
  Attempt begin();
  // The server asked for a new session: straight to the first full reconnection, at once.
  Attempt begin_full_reconnect();
  // The current attempt failed; `resume_refused` when the server answered a resumption with a
  // fresh join, after which only a full reconnection helps.
  Attempt after_failure(bool resume_refused);

  static std::chrono::milliseconds backoff(int attempt);

 private:
  Attempt resume(int number, std::chrono::milliseconds delay) const;
  Attempt full_reconnect(int number, std::chrono::milliseconds delay) const;

  int resume_attempts_;
  int reconnect_attempts_;
  Attempt current_;
};

}  // namespace vorlune::livekit
