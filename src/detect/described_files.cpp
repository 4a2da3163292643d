#include "detect/described_files.h"

namespace ostrabel {

void DescribedFiles::Start(size_t count) {
  count_ = count;
  const size_t blocks = (count + kBlockFiles - 1) / kBlockFiles;
  blocks_ = std::make_unique<std::atomic<Block*>[]>(blocks);
  for (size_t i = 0; i < blocks; ++i) blocks_[i].store(nullptr, std::memory_order_relaxed);
  owned_.clear();
}

DescribedFiles::Block* DescribedFiles::BlockOf(uint32_t position, bool make) {
  std::atomic<Block*>& slot = blocks_[position / kBlockFiles];
  Block* block = slot.load(std::memory_order_acquire);
  if (block != nullptr || !make) return block;
  std::lock_guard<std::mutex> lock(ownedMutex_);
  block = slot.load(std::memory_order_acquire);
  if (block != nullptr) return block;
  owned_.push_back(std::make_unique<Block>());
  block = owned_.back().get();
  slot.store(block, std::memory_order_release);
  return block;
}

void DescribedFiles::Take(uint32_t position, const FileInformation& info) {
  if (position >= count_) return;
  Block* block = BlockOf(position, true);
  const uint32_t at = position % kBlockFiles;
  uint8_t state = kNone;
  if (!block->states[at].compare_exchange_strong(state, kTaking, std::memory_order_acquire)) {
    return;
  }
  Description& description = block->descriptions[at];
  description.changeTime = info.changeTime;
  description.allocated = info.allocated;
  description.owner = info.owner;
  description.group = info.group;
  description.linkCount = info.linkCount;
  block->states[at].store(kTaken, std::memory_order_release);
}

const DescribedFiles::Description* DescribedFiles::Find(uint32_t position) const {
  if (position >= count_) return nullptr;
  const Block* block = blocks_[position / kBlockFiles].load(std::memory_order_acquire);
  const uint32_t at = position % kBlockFiles;
  if (block == nullptr || block->states[at].load(std::memory_order_acquire) != kTaken) {
    return nullptr;
  }
  return &block->descriptions[at];
}

}  // namespace ostrabel
