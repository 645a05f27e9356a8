/*
 * Tests the process-tree check and the parent lookup in two ways. The first test runs
 * in_process_tree against a fixed parent map passed as a ParentLookup, so it can cover chains,
 * cycles and unreadable parents. The second test reads real parents with read_parent_pid, using a
 * forked child and grandchild. The grandchild has a name that contains parentheses.
 */
#include "vorlune/pulse/process_tree.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace vorlune::pulse {
namespace {

// Each case is built so that the map must be walked through more than one parent link, or must
// stop at a cycle or an unreadable pid.
TEST(AudioProcessTree, MembershipFollowsParentLinks) {
  // 1 <- 10 <- 20 <- 30, 1 <- 11; 40 and 41 point at each other; 50's parent is unreadable.
  const std::map<std::uint32_t, std::uint32_t> parents = {
      {10, 1}, {20, 10}, {30, 20}, {11, 1}, {40, 41}, {41, 40}, {1, 0}};
  // Answers like an unreadable process: a pid missing from the map gives nullopt, as 50 does.
  const ParentLookup lookup = [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
    const auto it = parents.find(pid);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::uint32_t candidate, root;
    bool member;
  };
  // Some cases show the edges of the rules. A candidate equal to the root is a member even when
  // its parent is unreadable, as with 50 and 50. Root 0 matches nothing. The 40↔41 cycle must end
  // as not a member instead of looping.
  const Case cases[] = {
      {10, 10, true},  {30, 10, true}, {30, 20, true}, {20, 30, false}, {11, 10, false},
      {40, 10, false}, {50, 10, false}, {50, 50, true}, {10, 0, false},
      // pid 1 is everybody's ancestor: taken as a tree it would take every program's sound.
      {30, 1, false},  {1, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(in_process_tree(c.candidate, c.root, lookup), c.member)
        << c.candidate << " in tree of " << c.root;
}

TEST(AudioProcessTree, ReadsRealParentsIncludingAGrandchild) {
  EXPECT_EQ(read_parent_pid(static_cast<std::uint32_t>(getpid())),
            static_cast<std::uint32_t>(getppid()));
  EXPECT_FALSE(read_parent_pid(0x7FFFFFF0u).has_value());

  // The pipe carries the grandchild's pid to the test. The read at 255 blocks until the grandchild
  // exists and has set its name.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      prctl(PR_SET_NAME, "odd) 1 (name");  // a name that fools a naive parse of stat
      pid_t self = getpid();
      (void)!write(ready[1], &self, sizeof self);
      // Keeps the grandchild alive, so its stat can be read, until the SIGKILL below.
      pause();
      _exit(0);
    }
    // The child stays alive as the grandchild's parent. Without this wait the grandchild would be
    // reparented, and the parent checked below would no longer be `child`.
    waitpid(grandchild, nullptr, 0);
    _exit(0);
  }
  pid_t grandchild = 0;
  ASSERT_EQ(read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  EXPECT_EQ(read_parent_pid(static_cast<std::uint32_t>(grandchild)),
            static_cast<std::uint32_t>(child));
  EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(grandchild),
                              static_cast<std::uint32_t>(getpid())));
  EXPECT_TRUE(in_process_tree(static_cast<std::uint32_t>(grandchild),
                              static_cast<std::uint32_t>(child)));
  EXPECT_FALSE(in_process_tree(static_cast<std::uint32_t>(getpid()),
                               static_cast<std::uint32_t>(child)));
  // Killing the grandchild ends the child's waitpid, so the child exits and can be reaped here.
  kill(grandchild, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace vorlune::pulse
