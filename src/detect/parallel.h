// Runs independent pieces of work on several threads of the standard library.
#ifndef OSTRABEL_DETECT_PARALLEL_H_
#define OSTRABEL_DETECT_PARALLEL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrabel {

// Calls work(i, worker) once for every i below `count`, on up to `threads` threads, the
// caller's among them, and returns when every call has returned. `worker`, below `threads`,
// tells the thread that makes the call, so that each thread can have scratch space of its own.
// The calls may run in any order and at once, so each must touch only what no other call
// touches. When no further thread can be started, the ones there are do all the work.
template <typename Work>
void ParallelFor(size_t count, uint32_t threads, const Work& work) {
  std::atomic<size_t> next{0};
  auto run = [&](uint32_t worker) {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i, worker);
  };
  std::vector<std::thread> helpers;
  size_t wanted = std::min<size_t>(threads, count);
  for (size_t t = 1; t < wanted; ++t) {
    try {
      helpers.emplace_back(run, static_cast<uint32_t>(t));
    } catch (const std::system_error&) {
      break;
    }
  }
  run(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_PARALLEL_H_
