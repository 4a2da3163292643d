#include "fs/worker_pool.h"

#include <system_error>
#include <utility>

namespace ostrabel {

WorkerPool::WorkerPool(uint32_t threads) { Grow(threads); }

void WorkerPool::Grow(uint32_t threads) {
  // A thread started here has a number above the last worker of every round run before, so it
  // takes part in none of them, only in the rounds to come.
  for (uint32_t worker = size(); worker < threads; ++worker) {
    try {
      helpers_.emplace_back([this, worker] { Serve(worker); });
    } catch (const std::system_error&) {
      break;
    }
    ++helperCount_;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

bool WorkerPool::Start(std::function<void()> job) {
  if (helperCount_.load() == 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Take(uint32_t worker) {
  for (size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) (*work_)(i, worker);
}

void WorkerPool::Serve(uint32_t worker) {
  uint64_t served = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] {
      return stopping_ || !jobs_.empty() || (round_ != served && worker <= lastWorker_);
    });
    // The round first: its maker waits for it, while a job was promised no moment.
    if (round_ != served && worker <= lastWorker_) {
      served = round_;
      lock.unlock();
      Take(worker);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    } else if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    } else {
      return;  // stopping, with every job handed on served
    }
  }
}

}  // namespace ostrabel
