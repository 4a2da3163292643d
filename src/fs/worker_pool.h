// Threads of the standard library, started once and kept for the work of many rounds and jobs.
#ifndef OSTRABEL_FS_WORKER_POOL_H_
#define OSTRABEL_FS_WORKER_POOL_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrabel {

// Threads started once for many rounds of work and jobs, so that what a thread gathers for itself
// (its scratch space, what the file system holds open for it) serves every round. Only the thread
// that made the pool may run rounds, one at a time. Where the system has signal masks, its
// threads start with the mask of the thread that made it.
class WorkerPool {
 public:
  // Up to `threads` threads, the caller's among them; fewer when no more can be started.
  explicit WorkerPool(uint32_t threads);
  // Lets the threads end once every job handed on has returned, and waits for them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts threads until the pool has `threads`, the caller's among them, or no more can be
  // started; never ends one. Called by one thread at a time and never during a round; the
  // pool's threads may go on with their jobs meanwhile, and hand on more.
  void Grow(uint32_t threads);

  // The threads of the pool, the caller's included.
  uint32_t size() const { return helperCount_.load() + 1; }

  // Calls work(i, worker) once for every i below `count`, on up to `threads` of the pool's
  // threads, the caller's among them, and returns when every call has returned. `worker`, below
  // `threads`, tells the thread that makes the call; the caller's is 0, and each other number
  // stands for one thread of the pool in every round. The calls may run in any order and at
  // once, so each must touch only what no other call touches. A thread busy with a job joins
  // the round once the job has returned.
  template <typename Work>
  void Run(size_t count, uint32_t threads, const Work& work) {
    const std::function<void(size_t, uint32_t)> call = [&work](size_t i, uint32_t worker) {
      work(i, worker);
    };
    size_t wanted = std::min<size_t>({threads, count, size()});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = &call;
      count_ = count;
      next_ = 0;
      lastWorker_ = wanted > 0 ? static_cast<uint32_t>(wanted - 1) : 0;
      pending_ = lastWorker_;
      ++round_;
    }
    wake_.notify_all();
    Take(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    work_ = nullptr;
  }

  // Hands `job` on, to be called once on one of the pool's threads other than its maker's, and
  // returns at once. Jobs start in the order they were handed on, each when a thread is free;
  // one that waits long keeps its thread from the others and from the rounds. Any thread may
  // hand on a job, a job included. False, and `job` never called, when the pool has no thread
  // but its maker's.
  bool Start(std::function<void()> job);

 private:
  void Take(uint32_t worker);
  void Serve(uint32_t worker);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The round being run: its work, its count, the highest worker taking part, and how many of
  // the pool's threads have yet to finish it.
  const std::function<void(size_t, uint32_t)>* work_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  uint32_t lastWorker_ = 0;
  uint32_t pending_ = 0;
  uint64_t round_ = 0;
  // Jobs handed on and not yet started, in the order they were handed on.
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Changed only by Grow; the count, which any thread may read, once each has started.
  std::vector<std::thread> helpers_;
  std::atomic<uint32_t> helperCount_{0};
};

}  // namespace ostrabel

#endif  // OSTRABEL_FS_WORKER_POOL_H_
