// Large blocks freed on short-lived threads, as capture threads of one switch after another free
// their frames, leave the allocator holding nothing.

#include "vorlune/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Free memory the allocator keeps, over all its arenas.
std::size_t free_held() { return mallinfo2().fordblks; }

// One thread after another, each with a few frame-sized blocks alive at once.
void frames_on_threads(int threads, std::size_t block) {
  for (int t = 0; t < threads; ++t) {
    std::thread([block] {
      void* blocks[4];
      for (auto& b : blocks) {
        b = std::malloc(block);
        std::memset(b, 1, block);
      }
      for (auto* b : blocks) std::free(b);
    }).join();
  }
}

TEST(Allocator, FrameSizedBlocksFreedOnShortLivedThreadsAreNotKept) {
  vorlune::return_large_blocks_to_system();
  // A screen-sized block freed first: by glibc's default, from then on blocks up to its size come
  // from the arenas, which keep up to twice that free.
  frames_on_threads(1, 15 * 1024 * 1024);
  const std::size_t before = free_held();
  frames_on_threads(12, 3 * 1024 * 1024);  // a 1080p I420 frame
  frames_on_threads(12, 300 * 1024);
  EXPECT_LT(free_held(), before + 2 * 1024 * 1024) << "free bytes kept: " << before << " before, " << free_held() << " after";
}

}  // namespace
