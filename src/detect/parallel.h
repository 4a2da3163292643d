// Runs independent pieces of work on several threads of the standard library.
#ifndef OSTRABEL_DETECT_PARALLEL_H_
#define OSTRABEL_DETECT_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrabel {

// Threads started once for many rounds of work, so that what a thread gathers for itself (its
// scratch space, what the file system holds open for it) serves every round. Only the thread
// that made the pool may run rounds, one at a time.
class WorkerPool {
 public:
  // Up to `threads` threads, the caller's among them; fewer when no more can be started.
  explicit WorkerPool(uint32_t threads) {
    for (uint32_t worker = 1; worker < threads; ++worker) {
      try {
        helpers_.emplace_back([this, worker] { Serve(worker); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  // Lets the threads end and waits for them.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads of the pool, the caller's included.
  uint32_t size() const { return static_cast<uint32_t>(helpers_.size()) + 1; }

  // Calls work(i, worker) once for every i below `count`, on up to `threads` of the pool's
  // threads, the caller's among them, and returns when every call has returned. `worker`, below
  // `threads`, tells the thread that makes the call; the caller's is 0, and each other number
  // stands for one thread of the pool in every round. The calls may run in any order and at
  // once, so each must touch only what no other call touches.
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

 private:
  void Take(uint32_t worker) {
    for (size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*work_)(i, worker);
  }

  void Serve(uint32_t worker) {
    uint64_t served = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] {
          return stopping_ || (round_ != served && worker <= lastWorker_);
        });
        if (stopping_) return;
        served = round_;
      }
      Take(worker);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }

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
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_PARALLEL_H_
