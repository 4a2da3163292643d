#include "detect/looked_files.h"

#include <algorithm>

namespace ostrabel {

LookedFiles::LookedFiles(size_t files) : shards_(kShards) {
  size_t slots = 16;
  while (slots < files / kShards * 2) slots *= 2;
  start_.assign(slots * kShards, kNone);
  for (size_t s = 0; s < kShards; ++s) {
    shards_[s].slots = start_.data() + s * slots;
    shards_[s].size = slots;
  }
  // Not zeroed: only the pairs found are written, and read.
  equal_.reset(new Pair[files]);
}

std::vector<std::pair<uint32_t, uint32_t>> LookedFiles::TakeEqual() {
  std::vector<std::pair<uint32_t, uint32_t>> pairs(equalCount_.load());
  for (size_t k = 0; k < pairs.size(); ++k) pairs[k] = {equal_[k].earlier, equal_[k].later};
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

bool LookedFiles::WorthDescribing() {
  const uint32_t tried = tried_.load(std::memory_order_relaxed);
  if (tried < kFirstTries || found_.load(std::memory_order_relaxed) * kCallsSpared >= tried) {
    return true;
  }
  return asked_.fetch_add(1, std::memory_order_relaxed) % kTryEvery == 0;
}

void LookedFiles::Tried(bool equal) {
  if (equal) found_.fetch_add(1, std::memory_order_relaxed);
  // The recent looks count most: the counts are halved as they grow. Threads that halve at
  // once only make the odds a little rougher.
  if (tried_.fetch_add(1, std::memory_order_relaxed) + 1 >= kRecentTries) {
    tried_.store(kRecentTries / 2, std::memory_order_relaxed);
    found_.store(found_.load(std::memory_order_relaxed) / 2, std::memory_order_relaxed);
  }
}

}  // namespace ostrabel
