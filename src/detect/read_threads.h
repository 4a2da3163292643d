// The threads of the reads ahead, kept from one round of reads to the next, so that each thread
// keeps the folders it reached.
#ifndef OSTRABEL_DETECT_READ_THREADS_H_
#define OSTRABEL_DETECT_READ_THREADS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fs/worker_pool.h"

namespace ostrabel {

class ReadThreads {
 public:
  ReadThreads() = default;
  ReadThreads(const ReadThreads&) = delete;
  ReadThreads& operator=(const ReadThreads&) = delete;

  // As WorkerPool::Run: work(i, worker) for each i below `count`, on up to `threads` threads,
  // worker 0 being the caller's. One thread, or one piece of work, runs on the caller's alone.
  // The pool has as many threads as the largest round so far asked for: each costs memory, and
  // a small tree keeps few of them busy.
  template <typename Work>
  void Run(size_t count, uint32_t threads, const Work& work) {
    if (threads <= 1 || count <= 1) {
      for (size_t i = 0; i < count; ++i) work(i, 0);
      return;
    }
    if (pool_) {
      pool_->Grow(threads);
    } else {
      pool_ = std::make_unique<WorkerPool>(threads);
    }
    pool_->Run(count, threads, work);
  }

 private:
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_READ_THREADS_H_
