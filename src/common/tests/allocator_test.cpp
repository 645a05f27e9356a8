// Memory freed on short-lived threads, as capture threads of one switch after another free their
// frames, does not stay with the allocator.

#include "vorlune/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

// Resident memory of this process (KiB).
std::size_t resident_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long size = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

TEST(Allocator, FreeMemoryAThreadLeftInTheMiddleOfItsArenaGoesBackOnRelease) {
  vorlune::return_large_blocks_to_system();
  constexpr std::size_t kBlocks = 400, kBlock = 64 * 1024;  // 25 MiB of blocks below the mapping size
  void* pin = nullptr;
  std::thread([&pin] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);  // nothing small freed before the pin, which would take its place
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 1, kBlock);
    }
    pin = std::malloc(64);  // above them: the arena's top cannot shrink past it
    for (auto* b : blocks) std::free(b);
  }).join();
  const std::size_t before = resident_kib();
  vorlune::release_free_memory();
  const std::size_t after = resident_kib();
  std::free(pin);
  EXPECT_GT(before, after + 20 * 1024) << "resident KiB " << before << " before, " << after << " after";
}

}  // namespace
