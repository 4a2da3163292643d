// The table of the files that the looks read whole, for a later file of equal bytes to find the
// one before it.
#ifndef OSTRABEL_DETECT_LOOKED_FILES_H_
#define OSTRABEL_DETECT_LOOKED_FILES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrabel {

// The files read whole at their looks so far, by their size and digests, for a later file of
// equal ones to find the one before it, and how often the looks that asked found one. Any look
// thread may enter files: the table is in shards, each under a lock of its own, so that threads
// seldom wait for each other. Each slot holds a position alone, whose key the caller tells.
class LookedFiles {
 public:
  // No file: what Enter returns where it gives none.
  static constexpr uint32_t kNone = UINT32_MAX;

  // Room for about `files` files before a shard grows, and for as many pairs found equal, at
  // most. The shards start in one block, which goes back to the system as a whole when the
  // table goes.
  explicit LookedFiles(size_t files);
  LookedFiles(const LookedFiles&) = delete;
  LookedFiles& operator=(const LookedFiles&) = delete;

  // Keeps that the look of `later` found it equal to `earlier`, which Enter gave it.
  void Equal(uint32_t earlier, uint32_t later) {
    equal_[equalCount_.fetch_add(1, std::memory_order_relaxed)] = Pair{earlier, later};
  }
  // The pairs kept so far, by their earlier files, once no look adds any.
  std::vector<std::pair<uint32_t, uint32_t>> TakeEqual();

  // Whether the next look that may find an earlier copy is to describe its file, where its
  // listing described it already: a description costs a call, while a copy found at its look
  // spares the four of opening, describing, reading and closing it again for the comparisons
  // ahead. So only while enough of the recent such looks found one; and now and then all the
  // same, so that copies are noticed where they begin, as in the second half of a tree and its
  // copy.
  bool WorthDescribing();
  // Tells that a look described its file for a comparison, which found it `equal`.
  void Tried(bool equal);

  // Enters the file at `position`, whose key hashes to `hash`, in the place of the file of its
  // key entered before, which it returns; kNone when no file of its key is entered yet or the
  // one entered lies after `position`, which then keeps its place. So each file is returned to
  // one caller at most. `sameKey(p)` tells whether the file at p, entered before, has the key of
  // the one at `position`, and `hashOf(p)` gives the hash of its key.
  template <typename SameKey, typename HashOf>
  uint32_t Enter(uint64_t hash, uint32_t position, const SameKey& sameKey, const HashOf& hashOf) {
    Shard& shard = shards_[hash % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    uint32_t* slot = Find(shard, hash, sameKey);
    if (*slot == kNone) {
      *slot = position;
      if (++shard.used * 4 > shard.size * 3) Grow(&shard, hashOf);
      return kNone;
    }
    if (*slot > position) return kNone;
    const uint32_t earlier = *slot;
    *slot = position;
    return earlier;
  }

 private:
  static constexpr size_t kShards = 64;
  static constexpr uint32_t kCallsSpared = 4;
  static constexpr uint32_t kFirstTries = 64;
  static constexpr uint32_t kRecentTries = 1024;
  static constexpr uint32_t kTryEvery = 16;

  struct Pair {
    uint32_t earlier;
    uint32_t later;
  };

  struct Shard {
    std::mutex mutex;
    uint32_t* slots = nullptr;  // in start_, until it grows
    size_t size = 0;
    size_t used = 0;
    std::vector<uint32_t> grown;
  };

  // The slot of the key `sameKey` tells, or the empty slot where it goes.
  template <typename SameKey>
  static uint32_t* Find(Shard& shard, uint64_t hash, const SameKey& sameKey) {
    const size_t mask = shard.size - 1;
    for (size_t at = (hash / kShards) & mask;; at = (at + 1) & mask) {
      uint32_t& slot = shard.slots[at];
      if (slot == kNone || sameKey(slot)) return &slot;
    }
  }

  template <typename HashOf>
  static void Grow(Shard* shard, const HashOf& hashOf) {
    std::vector<uint32_t> grown(shard->size * 2, kNone);
    const size_t mask = grown.size() - 1;
    for (size_t k = 0; k < shard->size; ++k) {
      const uint32_t position = shard->slots[k];
      if (position == kNone) continue;
      size_t at = (hashOf(position) / kShards) & mask;
      while (grown[at] != kNone) at = (at + 1) & mask;
      grown[at] = position;
    }
    shard->grown.swap(grown);
    shard->slots = shard->grown.data();
    shard->size = shard->grown.size();
  }

  std::vector<uint32_t> start_;
  std::vector<Shard> shards_;
  // Room for a pair for every file entered, each the later file of one pair at most.
  std::unique_ptr<Pair[]> equal_;
  std::atomic<size_t> equalCount_{0};
  std::atomic<uint32_t> tried_{0};
  std::atomic<uint32_t> found_{0};
  std::atomic<uint32_t> asked_{0};
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_LOOKED_FILES_H_
