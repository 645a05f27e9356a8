#include "vorlune/media/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorlune::media {
namespace {

// Every index is visited exactly once, for loop sizes around the chunking boundaries.
TEST(WorkerPool, VisitsEveryIndexOnce) {
  for (std::size_t workers : {0u, 1u, 3u, 7u}) {
    WorkerPool pool(workers);
    for (std::size_t count : {0u, 1u, 2u, 7u, 31u, 32u, 33u, 1080u, 1441u}) {
      std::vector<std::atomic<int>> hits(count);
      pool.parallel_for(count, [&](std::size_t b, std::size_t e) {
        ASSERT_LE(b, e);
        ASSERT_LE(e, count);
        for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << workers << " workers, index " << i << " of " << count;
    }
  }
}

// Several threads sharing one pool (several capture threads after source switches) all finish
// with complete results.
TEST(WorkerPool, ConcurrentCallersEachCompleteTheirLoops) {
  WorkerPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        std::vector<int> rows(257, 0);
        pool.parallel_for(rows.size(), [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) rows[i] += 1;
        });
        for (int v : rows) if (v != 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkerPool, SharedPoolIsOneInstance) {
  EXPECT_EQ(&shared_worker_pool(), &shared_worker_pool());
  EXPECT_LE(shared_worker_pool().worker_count(), 7u);
}

}  // namespace
}  // namespace vorlune::media
