/*
 * Drives a WorkerPool through rounds, jobs and growth and checks who ran what. Work records its
 * calls in atomics or under a local mutex, since pieces and jobs run at once on several threads.
 * Run returns only when its calls have, so a round's results are read straight after it; what jobs
 * leave is read once the pool's destructor has waited for them or a later round has.
 */
#include "fs/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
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
  // A round uses the smallest of `threads`, `count` and the pool's size: {700, 9} gets six
  // threads, {3, 6} three, and {0, 6} makes no call.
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
      // emplace keeps the entry already there, so a number is tied to the first thread seen under
      // it, across all rounds.
      auto known = threadOf.emplace(worker, std::this_thread::get_id()).first;
      if (known->second != std::this_thread::get_id()) sameThreads = false;
    });
    for (size_t i = 0; i < round.count; ++i) {
      ASSERT_EQ(calls[i].load(), 1) << round.count << " " << round.threads << " " << i;
    }
    EXPECT_TRUE(workersInRange) << round.count << " " << round.threads;
  }
  EXPECT_TRUE(sameThreads);
  // Worker 0 is sure to be in the map: in {800, 1} the caller makes every call itself.
  EXPECT_EQ(threadOf.at(0), std::this_thread::get_id());
}

TEST(WorkerPoolTest, EveryJobRunsOnceInTheOrderHandedOnOffTheMakersThreadBeforeThePoolEnds) {
  struct Case {
    uint32_t threads;
    bool runs;
  } cases[] = {{1, false}, {2, true}, {5, true}};
  for (const Case& c : cases) {
    std::mutex mutex;
    std::vector<int> order;
    bool onMaker = false;
    const std::thread::id maker = std::this_thread::get_id();
    {
      WorkerPool pool(c.threads);
      for (int job = 0; job < 100; ++job) {
        bool started = pool.Start([&, job] {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(job);
          if (std::this_thread::get_id() == maker) onMaker = true;
          // A job may hand on another, which still runs before the pool ends.
          if (job == 99) {
            // Start only queues the job, so handing it on with `mutex` held cannot lock it twice
            // on one thread.
            pool.Start([&] {
              std::lock_guard<std::mutex> inner(mutex);
              order.push_back(100);
            });
          }
        });
        EXPECT_EQ(started, c.runs) << c.threads << " " << job;
      }
    }
    ASSERT_EQ(order.size(), c.runs ? 101u : 0u) << c.threads;
    EXPECT_FALSE(onMaker) << c.threads;
    // With two threads a single one serves the jobs, so they finish in the order they start; with
    // five, four threads race for `mutex` and only the sorted list is certain.
    if (c.threads == 2) {
      for (int job = 0; job <= 100; ++job) EXPECT_EQ(order[job], job) << job;
    }
    std::sort(order.begin(), order.end());
    for (size_t job = 0; job < order.size(); ++job) EXPECT_EQ(order[job], int(job)) << c.threads;
  }
}

TEST(WorkerPoolTest, ARoundRunsWhileAJobHoldsAThreadAndTheThreadJoinsItAfterwards) {
  WorkerPool pool(3);
  std::mutex mutex;
  std::condition_variable changed;
  enum { kHandedOn, kRunning, kReleased, kDone } job = kHandedOn;
  pool.Start([&] {
    std::unique_lock<std::mutex> lock(mutex);
    job = kRunning;
    changed.notify_all();
    changed.wait(lock, [&] { return job == kReleased; });
    job = kDone;
  });
  {
    // Without this wait the round could begin before the job has taken its thread.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return job == kRunning; });
  }
  std::vector<std::atomic<int>> calls(200);
  pool.Run(calls.size(), 3, [&](size_t i, uint32_t) {
    // The last piece lets the job end: until then the round runs on the other two threads.
    if (++calls[i] == 1 && i == calls.size() - 1) {
      std::lock_guard<std::mutex> lock(mutex);
      job = kReleased;
      changed.notify_all();
    }
  });
  for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << i;
  std::lock_guard<std::mutex> lock(mutex);
  // Run also waits for the held thread to finish the round, which it joins only after its job has
  // returned, so kDone is already set.
  EXPECT_EQ(job, kDone);
}

// Grows `pool`, of one thread, to two, runs a round, grows it to four and runs a round that
// needs all four at once.
void GrowBetweenRounds(WorkerPool& pool) {
  pool.Grow(2);
  ASSERT_EQ(pool.size(), 2u);
  std::vector<std::atomic<int>> before(100);
  pool.Run(before.size(), 2, [&](size_t i, uint32_t) { ++before[i]; });
  for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(before[i].load(), 1) << i;
  pool.Grow(4);
  pool.Grow(3);  // never fewer
  ASSERT_EQ(pool.size(), 4u);
  // Each piece waits until all four are running: only four threads can take them all.
  std::mutex mutex;
  std::condition_variable changed;
  std::set<uint32_t> workers;
  bool allAtOnce = true;
  pool.Run(4, 4, [&](size_t, uint32_t worker) {
    std::unique_lock<std::mutex> lock(mutex);
    workers.insert(worker);
    changed.notify_all();
    // The wait stands before `&& allAtOnce` so that it happens even after another piece has
    // failed. The time limit turns a missing thread into a failed check instead of a hang.
    allAtOnce = changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return workers.size() == 4;
    }) && allAtOnce;
  });
  EXPECT_TRUE(allAtOnce);
  EXPECT_EQ(workers, (std::set<uint32_t>{0, 1, 2, 3}));
}

TEST(WorkerPoolTest, ThreadsAddedBetweenRoundsTakePartInTheRoundsAfterAndServeJobs) {
  // Declared outside the pool's scope because the job may run as late as the pool's destructor.
  std::atomic<bool> ran{false};
  {
    WorkerPool pool(1);
    EXPECT_FALSE(pool.Start([] {}));
    GrowBetweenRounds(pool);
    EXPECT_TRUE(pool.Start([&] { ran = true; }));
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace ostrabel
