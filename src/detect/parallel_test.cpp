/*
 * Drives one pool of six threads through rounds that vary in item count and thread limit, counting
 * the calls for each index and remembering across the rounds which thread first used each worker
 * number.
 */
#include "detect/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrabel {
namespace {

TEST(WorkerPoolTest, EachRoundCallsEveryPieceOnceAndEachWorkerIsOneThreadThroughout) {
  WorkerPool pool(6);
  ASSERT_EQ(pool.size(), 6u);
  std::mutex mutex;
  std::map<uint32_t, std::thread::id> threadOf;
  bool sameThreads = true;
  struct Round {
    size_t count;
    uint32_t threads;
  } rounds[] = {{1000, 6}, {0, 6}, {1, 6}, {500, 2}, {3, 6}, {700, 9}, {800, 1}, {1000, 6}};
  for (const Round& round : rounds) {
    std::vector<std::atomic<int>> calls(round.count);
    bool workersInRange = true;
    pool.Run(round.count, round.threads, [&](size_t i, uint32_t worker) {
      ++calls[i];
      std::lock_guard<std::mutex> lock(mutex);
      if (worker >= std::max<uint32_t>(round.threads, 1) || worker >= pool.size()) {
        workersInRange = false;
      }
      // An existing entry is left alone by emplace, so `known` holds the thread first seen under
      // this number, in whichever round that was.
      auto known = threadOf.emplace(worker, std::this_thread::get_id()).first;
      if (known->second != std::this_thread::get_id()) sameThreads = false;
    });
    for (size_t i = 0; i < round.count; ++i) {
      ASSERT_EQ(calls[i].load(), 1) << round.count << " " << round.threads << " " << i;
    }
    EXPECT_TRUE(workersInRange) << round.count << " " << round.threads;
  }
  EXPECT_TRUE(sameThreads);
  // The round {800, 1} runs on the caller alone, so worker 0 is sure to be in the map; elsewhere
  // the helpers might take every index first.
  EXPECT_EQ(threadOf.at(0), std::this_thread::get_id());
}

}  // namespace
}  // namespace ostrabel
