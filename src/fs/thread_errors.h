// The last error of a file-system layer, kept for each thread apart. Used by the layers and by
// the test doubles that stand in for them.
#ifndef OSTRABEL_FS_THREAD_ERRORS_H_
#define OSTRABEL_FS_THREAD_ERRORS_H_

#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ostrabel {

// One code for each thread: what a thread sets is what that thread reads back, whatever other
// threads set meanwhile. Any thread may use it.
class ThreadErrors {
 public:
  // Sets the calling thread's code.
  void Set(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_[std::this_thread::get_id()] = code;
  }
  // The code the calling thread set last; 0 where it set none. A thread that started after
  // another ended may be given its number, and then reads that thread's code until it sets one.
  uint32_t Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = codes_.find(std::this_thread::get_id());
    return found == codes_.end() ? 0 : found->second;
  }

 private:
  // By thread rather than in thread-local storage: a layer's codes live and end with the layer,
  // and the threads of MinGW's static runtime run no destructors of thread-local objects safely
  // (docs/windows.md).
  mutable std::mutex mutex_;
  std::unordered_map<std::thread::id, uint32_t> codes_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_FS_THREAD_ERRORS_H_
