// The reconnection policy's sequence of attempts and pauses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reconnection_policy.hpp"

namespace lk = vorlune::livekit;

namespace {

using Step = lk::ReconnectionPolicy::Step;

// "resume 2 after 300 ms", "full 1 after 0 ms", "give up after 4000 ms".
std::string line(const lk::ReconnectionPolicy::Attempt& a) {
  // Prints delay.count() followed by "ms", so the text reads right only while the policy's delay
  // counts milliseconds.
  const std::string after = " after " + std::to_string(a.delay.count()) + " ms";
  switch (a.step) {
    case Step::resume: return "resume " + std::to_string(a.number) + after;
    case Step::full_reconnect: return "full " + std::to_string(a.number) + after;
    case Step::give_up: return "give up" + after;
  }
  // Reached only if step holds a value outside the three handled cases.
  return "?";
}

// The first attempt and then one after each failure, until the policy gives up.
std::vector<std::string> run(lk::ReconnectionPolicy& policy, lk::ReconnectionPolicy::Attempt first) {
  std::vector<std::string> out{line(first)};
  // The first attempt only seeds the loop condition. The cap of 50 lines ends the run for a policy
  // that never gives up.
  for (auto a = first; a.step != Step::give_up && out.size() < 50;) {
    // Every failure here is an ordinary one, never a refused resumption.
    a = policy.after_failure(false);
    out.push_back(line(a));
  }
  return out;
}

TEST(LiveKitReconnectionPolicy, ResumptionsThenFullReconnectionsWithGrowingPausesThenGivingUp) {
  // Three resumptions and six full reconnections. Pauses run 0, 300, 700, 1500 across the switch
  // to full reconnection. The full count then restarts at 300 and grows to 4000, and giving up
  // reuses that last pause.
  lk::ReconnectionPolicy policy(3, 6);
  EXPECT_EQ(run(policy, policy.begin()),
            (std::vector<std::string>{"resume 1 after 0 ms", "resume 2 after 300 ms", "resume 3 after 700 ms",
                                      "full 1 after 1500 ms", "full 2 after 300 ms", "full 3 after 700 ms",
                                      "full 4 after 1500 ms", "full 5 after 2500 ms", "full 6 after 4000 ms",
                                      "give up after 4000 ms"}));
}

TEST(LiveKitReconnectionPolicy, ARefusedResumptionGoesStraightToAFullReconnection) {
  lk::ReconnectionPolicy policy(3, 8);
  (void)policy.begin();
  EXPECT_EQ(line(policy.after_failure(false)), "resume 2 after 300 ms");
  // A refused resumption skips the one remaining resumption, but the pause keeps growing from 300
  // to 700.
  EXPECT_EQ(line(policy.after_failure(true)), "full 1 after 700 ms");
  // Once reconnecting in full, a refusal changes nothing.
  EXPECT_EQ(line(policy.after_failure(true)), "full 2 after 300 ms");
}

TEST(LiveKitReconnectionPolicy, TheServersRequestStartsAFullReconnectionAtOnceAndCountsAfresh) {
  // Two full reconnections are allowed, so the run from begin_full_reconnect is full 1, full 2,
  // then give up.
  lk::ReconnectionPolicy policy(3, 2);
  (void)policy.begin();
  (void)policy.after_failure(false);
  // begin_full_reconnect drops the resumption already under way and starts the full count at 1
  // with no pause.
  EXPECT_EQ(run(policy, policy.begin_full_reconnect()),
            (std::vector<std::string>{"full 1 after 0 ms", "full 2 after 300 ms", "give up after 700 ms"}));
  // A later loss starts over with resumptions.
  EXPECT_EQ(line(policy.begin()), "resume 1 after 0 ms");
}

TEST(LiveKitReconnectionPolicy, NoAttemptsAllowedSkipsTheirStep) {
  lk::ReconnectionPolicy no_resume(0, 1);
  // Zero resumptions go straight to full 1 with no pause. Zero of both gives up at once from
  // either entry point.
  EXPECT_EQ(line(no_resume.begin()), "full 1 after 0 ms");
  lk::ReconnectionPolicy nothing(0, 0);
  EXPECT_EQ(line(nothing.begin()), "give up after 0 ms");
  EXPECT_EQ(line(nothing.begin_full_reconnect()), "give up after 0 ms");
}

}  // namespace
