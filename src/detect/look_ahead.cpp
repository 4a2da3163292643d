#include "detect/look_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "detect/digest.h"
#include "detect/file_reads.h"
#include "fs/worker_pool.h"

namespace ostrabel {
namespace {

// Bytes of the first and of the last part of a file that its facts keep a digest of. A look
// reads no more than these, so that it costs a file no more than a page or two from the disk.
constexpr uint32_t kHeadSize = 4096;
constexpr uint32_t kTailSize = 4096;
// A file no longer than this is read whole for its sample, in one call: as few bytes as the
// read-ahead of a first read brings from the disk anyway, and the digest then covers all of it.
constexpr uint32_t kWholeSize = 16384;
static_assert(kWholeSize >= kHeadSize + kTailSize, "a larger file's sample fits the buffer");

// Threads that compare files ahead, at most, each holding two read buffers of kSameContentChunk:
// from a cold cache, more reads in flight read the disk faster (16 against 4 took a third less
// time over 1.5 GB of pairs on XFS); out of a warm cache they copy no slower.
constexpr uint32_t kConfirmThreads = 16;
// Pairs that one thread compares ahead in a row: the earlier files of neighbouring pairs mostly
// share a folder, which the thread then reaches once for all of them.
constexpr size_t kPairsPerBlock = 32;
// Bytes that the files of one block of the comparisons ahead hold, at most, but for the block's
// last pair.
constexpr size_t kBytesPerBlock = 8 * 1048576;
// A pair of files longer than this, and longer than its share of the threads' work, is compared
// ahead in parts of this many bytes: the first part in the pair's block, the rest of each pair
// found equal so far on every thread at once, so that a few large pairs do not keep a thread each
// reading while the others wait. Parts are taken in order and a pair found unequal stops its
// other parts, so that no more than a part a thread is read past where a pair differs. From a
// cold disk, pairs read in parts were read no faster than read whole (a tenth slower on two
// threads, over 60 pairs of 20 to 55 MiB), so pairs that keep the threads busy are read whole.
constexpr int64_t kPartBytes = 16 * 1048576;
// Files of a run of pairs, each file paired with the next, that one thread compares side by side,
// each read once instead of once for each of its pairs; and the largest that are: larger files
// read side by side would have a disk seek from one to the next.
constexpr size_t kFilesAlong = 8;
constexpr int64_t kLargestAlong = 1048576;

// Later files of equal digests that one file is compared with ahead, at most. Files of one class
// hold equal bytes but where a digest collides or a file changed, so one try nearly always does.
constexpr int kConfirmTries = 4;

// Reads of the split into classes: the first of each file this long, each later one twice the
// one before, up to the largest; each open of a file makes one of them. Threads of the split,
// each holding a buffer of the largest read its groups need, up to a piece: a larger read is
// made in pieces into it, which out of the cache copy as fast, so that four threads hold
// 256 KiB between them, not 4 MiB.
constexpr uint32_t kFirstSplitRead = 65536;
constexpr size_t kFewEnoughToCompare = kConfirmTries;
constexpr uint32_t kLargestSplitRead = 1048576;
constexpr uint32_t kSplitPiece = 65536;
constexpr uint32_t kSplitThreads = 4;

// Looks that each thread of the looks is given at least: below this many files they run on the
// calling thread alone, and a tree of a few hundred keeps no more threads than it needs.
constexpr size_t kLooksPerThread = 64;
// Neighbouring files that one thread looks at in a row.
constexpr size_t kLooksPerBlock = 32;
// Files of one size, at most, that are looked at together, at the look of the first of them:
// each is opened once and sampled, and those whose samples agree with another's are described
// and read on while still open, and compared with each other from memory. Apart, a later copy of
// a file read whole for its sample is compared at its look with the earlier one, which is opened
// and read again (five calls), and a larger copy is opened and read again for the comparisons
// ahead (four calls or more); together, a file that differs from the others takes the calls of
// its look alone, and a copy one call more, and a read more where it is larger than a sample.
// Each thread holds the bytes of the files it looks at together, up to kTogetherBytes, which on
// all processors adds at most 2 MB to a run on 15 threads; so no file of more than half of it is
// looked at together.
constexpr size_t kLookedTogether = 64;
constexpr size_t kTogetherBytes = 131072;

// Files of one size that are paired by comparing their keys each with each; a larger group
// sorts the hashes of its keys first.
constexpr size_t kFewEnoughToPair = 8;

// Whether the files of a size that `files` files have, of `size` bytes each, are sampled by
// their last bytes alone (LookAhead::kTailOnly).
bool TailOnly(size_t files, int64_t size) {
  return files == 2 && size > static_cast<int64_t>(kWholeSize);
}

// Whether the `files` files of a size of `size` bytes each are looked at together
// (LookAhead::LookTogether), each held in memory.
bool LookedAtTogether(size_t files, int64_t size) {
  return files <= kLookedTogether && files * static_cast<size_t>(size) <= kTogetherBytes;
}

// The threads for `looks` looks on a machine of `processors`: one for each kLooksPerThread of them.
uint32_t LookThreads(size_t looks, uint32_t processors) {
  return static_cast<uint32_t>(
      std::min<size_t>(processors, (looks + kLooksPerThread - 1) / kLooksPerThread));
}

// A hash of `value` that goes on from `hash`.
uint64_t Mix(uint64_t hash, uint64_t value) { return Digest64(&value, sizeof value, hash); }

// A digest that two equal byte strings always share, going on from `start`; different ones
// rarely do. Half a word is enough: a digest only ever proves that files differ, so one that
// collides costs a comparison, never a verdict.
uint32_t Digest(const uint8_t* data, size_t count, uint32_t start = 0) {
  return static_cast<uint32_t>(Digest64(data, count, start));
}

// The longest read the split makes of a file of `size` bytes: its middle, between the sample's
// first and last bytes, read in growing parts.
uint32_t LargestSplitRead(int64_t size) {
  const int64_t end = size - kTailSize;
  uint32_t largest = 0;
  uint32_t read = kFirstSplitRead;
  for (int64_t offset = kHeadSize; offset < end && largest < kLargestSplitRead;) {
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(read, end - offset));
    largest = std::max(largest, count);
    offset += count;
    read = std::min(read * 2, kLargestSplitRead);
  }
  return largest;
}

}  // namespace

// A read buffer that a thread keeps from one group to the next, grown as the groups need.
struct SplitBuffer {
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
};

// The files read whole at their looks so far, by their size and digests, for a later file of
// equal ones to find the one before it, and how often the looks that asked found one. Any look
// thread may enter files: the table is in shards, each under a lock of its own, so that threads
// seldom wait for each other. Each slot holds a position alone, whose key the caller tells.
class LookedFiles {
 public:
  // Room for about `files` files before a shard grows, and for as many pairs found equal, at
  // most. The shards start in one block, which goes back to the system as a whole when the
  // table goes.
  explicit LookedFiles(size_t files) : shards_(kShards) {
    size_t slots = 16;
    while (slots < files / kShards * 2) slots *= 2;
    start_.assign(slots * kShards, LookAhead::kEnd);
    for (size_t s = 0; s < kShards; ++s) {
      shards_[s].slots = start_.data() + s * slots;
      shards_[s].size = slots;
    }
    // Not zeroed: only the pairs found are written, and read.
    equal_.reset(new Pair[files]);
  }

  // Keeps that the look of `later` found it equal to `earlier`, which Enter gave it.
  void Equal(uint32_t earlier, uint32_t later) {
    equal_[equalCount_.fetch_add(1, std::memory_order_relaxed)] = Pair{earlier, later};
  }
  // The pairs kept so far, by their earlier files, once no look adds any.
  std::vector<std::pair<uint32_t, uint32_t>> TakeEqual() {
    std::vector<std::pair<uint32_t, uint32_t>> pairs(equalCount_.load());
    for (size_t k = 0; k < pairs.size(); ++k) pairs[k] = {equal_[k].earlier, equal_[k].later};
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }

  // Whether the next look that may find an earlier copy is to describe its file, where its
  // listing described it already: a description costs a call, while a copy found at its look
  // spares the four of opening, describing, reading and closing it again for Confirm. So only
  // while enough of the recent such looks found one; and now and then all the same, so that
  // copies are noticed where they begin, as in the second half of a tree and its copy.
  bool WorthDescribing() {
    const uint32_t tried = tried_.load(std::memory_order_relaxed);
    if (tried < kFirstTries || found_.load(std::memory_order_relaxed) * kCallsSpared >= tried) {
      return true;
    }
    return asked_.fetch_add(1, std::memory_order_relaxed) % kTryEvery == 0;
  }
  // Tells that a look described its file for a comparison, which found it `equal`.
  void Tried(bool equal) {
    if (equal) found_.fetch_add(1, std::memory_order_relaxed);
    // The recent looks count most: the counts are halved as they grow. Threads that halve at
    // once only make the odds a little rougher.
    if (tried_.fetch_add(1, std::memory_order_relaxed) + 1 >= kRecentTries) {
      tried_.store(kRecentTries / 2, std::memory_order_relaxed);
      found_.store(found_.load(std::memory_order_relaxed) / 2, std::memory_order_relaxed);
    }
  }

  // Enters the file at `position`, whose key hashes to `hash`, in the place of the file of its
  // key entered before, which it returns; kEnd when no file of its key is entered yet or the
  // one entered lies after `position`, which then keeps its place. So each file is returned to
  // one caller at most. `sameKey(p)` tells whether the file at p, entered before, has the key of
  // the one at `position`, and `hashOf(p)` gives the hash of its key.
  template <typename SameKey, typename HashOf>
  uint32_t Enter(uint64_t hash, uint32_t position, const SameKey& sameKey, const HashOf& hashOf) {
    Shard& shard = shards_[hash % kShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    uint32_t* slot = Find(shard, hash, sameKey);
    if (*slot == LookAhead::kEnd) {
      *slot = position;
      if (++shard.used * 4 > shard.size * 3) Grow(&shard, hashOf);
      return LookAhead::kEnd;
    }
    if (*slot > position) return LookAhead::kEnd;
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
      if (slot == LookAhead::kEnd || sameKey(slot)) return &slot;
    }
  }

  template <typename HashOf>
  static void Grow(Shard* shard, const HashOf& hashOf) {
    std::vector<uint32_t> grown(shard->size * 2, LookAhead::kEnd);
    const size_t mask = grown.size() - 1;
    for (size_t k = 0; k < shard->size; ++k) {
      const uint32_t position = shard->slots[k];
      if (position == LookAhead::kEnd) continue;
      size_t at = (hashOf(position) / kShards) & mask;
      while (grown[at] != LookAhead::kEnd) at = (at + 1) & mask;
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

template <typename HasKey, typename HashOf, typename Same>
std::vector<uint32_t> LookAhead::ChainBySizeAndKey(const HasKey& hasKey, const HashOf& hashOf,
                                                   const Same& same) const {
  std::vector<uint32_t> next(indexed_, kEnd);
  bool linked = false;
  // Sorted by hash, then by position: far less memory than a hash table of the keys.
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  size_t begin = 0;
  for (uint32_t end : sizeGroupEnds_) {
    // Each group lists its files in list order, so the first later one of equal key is the
    // next of its chain.
    if (end - begin <= kFewEnoughToPair) {
      for (size_t a = begin; a < end; ++a) {
        const uint32_t first = bySize_[a];
        if (!hasKey(first)) continue;
        for (size_t b = a + 1; b < end; ++b) {
          if (hasKey(bySize_[b]) && same(first, bySize_[b])) {
            next[first] = bySize_[b];
            linked = true;
            break;
          }
        }
      }
      begin = end;
      continue;
    }
    keyed.clear();
    for (size_t k = begin; k < end; ++k) {
      if (hasKey(bySize_[k])) keyed.emplace_back(hashOf(bySize_[k]), bySize_[k]);
    }
    std::sort(keyed.begin(), keyed.end());
    for (size_t run = 0; run < keyed.size();) {
      size_t runEnd = run + 1;
      while (runEnd < keyed.size() && keyed[runEnd].first == keyed[run].first) ++runEnd;
      for (size_t a = run; a < runEnd; ++a) {
        for (size_t b = a + 1; b < runEnd; ++b) {
          if (same(keyed[a].second, keyed[b].second)) {
            next[keyed[a].second] = keyed[b].second;
            linked = true;
            break;
          }
        }
      }
      run = runEnd;
    }
    begin = end;
  }
  if (!linked) std::vector<uint32_t>().swap(next);
  return next;
}

LookAhead::LookAhead(FileSystem& fileSystem, FileList& fileList, const Options& options,
                     Reporter& reporter)
    : options_(options), reporter_(reporter) {
  Index(fileList);
  Gather(fileSystem, fileList.TakeListings());
  Split(fileSystem);
  std::vector<uint8_t>().swap(settledSizes_);
  Chain();
  std::vector<uint32_t>().swap(bySize_);
  std::vector<uint32_t>().swap(sizeGroupEnds_);
  if (options_.confirmPairs) {
    KeepLookedPairs();
    Confirm(fileSystem);
  }
  pool_.reset();
}

void LookAhead::Index(const FileList& fileList) {
  files_ = &fileList;
  indexed_ = static_cast<size_t>(fileList.Count());
  int64_t largest = 0;
  for (const FileRecord& entry : fileList.entries()) largest = std::max(largest, entry.size);
  nextOfSize_.assign(indexed_, kEnd);
  // One sort by size for every chain and the split: each looks only within a size. Where every
  // size fits in half a word, a size and a position share one, half the memory of a pair.
  const size_t count = indexed_;
  if (largest <= static_cast<int64_t>(UINT32_MAX)) {
    std::vector<uint64_t> sized(count);
    for (size_t i = 0; i < count; ++i) {
      sized[i] = static_cast<uint64_t>(Record(i).size) << 32 | i;
    }
    std::sort(sized.begin(), sized.end());
    GroupBySize(
        count, [&sized](size_t k) { return static_cast<int64_t>(sized[k] >> 32); },
        [&sized](size_t k) { return static_cast<uint32_t>(sized[k]); });
  } else {
    std::vector<std::pair<int64_t, uint32_t>> sized(count);
    for (size_t i = 0; i < count; ++i) sized[i] = {Record(i).size, static_cast<uint32_t>(i)};
    std::sort(sized.begin(), sized.end());
    GroupBySize(
        count, [&sized](size_t k) { return sized[k].first; },
        [&sized](size_t k) { return sized[k].second; });
  }
}

template <typename SizeAt, typename PositionAt>
void LookAhead::GroupBySize(size_t count, const SizeAt& sizeAt, const PositionAt& positionAt) {
  // Counted first, so that the lists take no more memory than they hold.
  size_t grouped = 0;
  size_t groups = 0;
  for (size_t run = 0; run < count;) {
    size_t end = run + 1;
    while (end < count && sizeAt(end) == sizeAt(run)) ++end;
    if (end - run > 1) {
      grouped += end - run;
      ++groups;
    }
    run = end;
  }
  bySize_.reserve(grouped);
  sizeGroupEnds_.reserve(groups);
  for (size_t run = 0; run < count;) {
    size_t end = run + 1;
    while (end < count && sizeAt(end) == sizeAt(run)) ++end;
    // A file alone in its size is never compared, and no chain reaches it.
    if (end - run > 1) {
      for (size_t k = run; k < end; ++k) {
        if (k + 1 < end) nextOfSize_[positionAt(k)] = positionAt(k + 1);
        bySize_.push_back(positionAt(k));
      }
      sizeGroupEnds_.push_back(static_cast<uint32_t>(bySize_.size()));
    }
    run = end;
  }
}

void LookAhead::Gather(FileSystem& fileSystem, std::deque<ListedFile> listings) {
  const size_t count = indexed_;
  known_.assign(count, 0);
  digests_.assign(count, 0);
  if (options_.compare.matchAttributes) attributes_.assign(count, FileAttributes());
  // The scan's description stands for the look's own, but for what /a compares, which a
  // listing does not hold.
  const bool describe = listings.empty() || options_.compare.matchAttributes;
  if (describe) {
    facts_.assign(count, ListedFile());
  } else {
    facts_ = std::move(listings);
  }
  std::deque<ListedFile>().swap(listings);
  // Only a file that shares its size with another is ever compared; and only one that a file of
  // its size comes before can be compared at its look.
  for (size_t i = 0; i < count; ++i) {
    const uint32_t next = nextOfSize_[i];
    if (next == kEnd) continue;
    const bool first = known_[i] == 0;
    if (first) known_[i] = kToLook;
    known_[next] = kToLookAfterOthers;
    if (first && nextOfSize_[next] == kEnd && TailOnly(2, Record(i).size)) {
      known_[i] |= kTailOnly;
      known_[next] |= kTailOnly;
    }
  }
  int32_t looks = 0;
  size_t wholeLooks = 0;
  for (size_t i = 0; i < count; ++i) {
    if (known_[i] == 0) continue;
    ++looks;
    if (Record(i).size <= static_cast<int64_t>(kWholeSize)) ++wholeLooks;
  }
  const uint32_t threads = LookThreads(static_cast<size_t>(looks), fileSystem.ProcessorCount());
  // The later files of a size looked at together, each at the look of the first file of its
  // size: read-only while the looks run, so that their own blocks skip them. Those sizes need no
  // split: the files whose samples agree were read whole.
  std::vector<bool> withFirst;
  size_t togetherBytes = 0;
  // Files larger than a look reads whole that may be paired at their looks all the same.
  size_t largerTogether = 0;
  if (options_.confirmPairs && !options_.placesFirst) {
    size_t begin = 0;
    for (size_t group = 0; group < sizeGroupEnds_.size(); ++group) {
      const size_t end = sizeGroupEnds_[group];
      const int64_t size = Record(bySize_[begin]).size;
      if (LookedAtTogether(end - begin, size)) {
        if (withFirst.empty()) {
          withFirst.assign(count, false);
          settledSizes_.assign(sizeGroupEnds_.size(), 0);
        }
        known_[bySize_[begin]] |= kFirstOfTogether;
        for (size_t k = begin + 1; k < end; ++k) withFirst[bySize_[k]] = true;
        settledSizes_[group] = 1;
        togetherBytes = std::max(togetherBytes, (end - begin) * static_cast<size_t>(size + 1));
        if (size > static_cast<int64_t>(kWholeSize)) largerTogether += end - begin;
      }
      begin = end;
    }
  }
  // The comparisons ahead start at the looks for the files read whole, whose bytes are at hand
  // then: the later file of a pair is not read again.
  std::unique_ptr<LookedFiles> looked;
  if (options_.confirmPairs && (wholeLooks > 1 || togetherBytes > 0)) {
    looked = std::make_unique<LookedFiles>(wholeLooks + largerTogether);
  }
  // One block for all threads, taken on the caller's, as the split's buffers are. Not zeroed:
  // only the bytes read are compared.
  std::unique_ptr<uint8_t[]> together(new uint8_t[togetherBytes * std::max<uint32_t>(threads, 1)]);
  std::atomic<int32_t> lookedAt{0};
  // Each thread takes a run of neighbours in list order at a time: they mostly share a folder,
  // which a thread then reaches once for all of them.
  const size_t blocks = (count + kLooksPerBlock - 1) / kLooksPerBlock;
  if (options_.placesFirst) {
    placed_.assign(count, 0);
    places_.assign(count, 0);
  }
  RunParallel(blocks, threads, [&](size_t block, uint32_t worker) {
    const size_t end = std::min(count, (block + 1) * kLooksPerBlock);
    int32_t inBlock = 0;
    for (size_t i = block * kLooksPerBlock; i < end; ++i) {
      // Before known_[i], which the first file's look writes.
      if (!withFirst.empty() && withFirst[i]) continue;
      const uint8_t mark = known_[i];
      if (mark == 0) continue;
      if ((mark & kFirstOfTogether) != 0) {
        inBlock += static_cast<int32_t>(LookTogether(fileSystem, static_cast<uint32_t>(i), describe,
                                                     looked.get(),
                                                     together.get() + worker * togetherBytes));
        continue;
      }
      ++inBlock;
      Look(fileSystem, static_cast<uint32_t>(i), describe, options_.placesFirst, looked.get(),
           (mark & ~kTailOnly) == kToLookAfterOthers, (mark & kTailOnly) != 0);
    }
    // The live line belongs to the caller's thread, which is worker 0.
    int32_t done = lookedAt += inBlock;
    if (worker == 0 && inBlock > 0)
      reporter_.Progress("Reading ahead: %i of %i files", done, looks);
  });
  if (options_.placesFirst) Settle(fileSystem, describe, looked.get());
  if (looked) lookedEqual_ = looked->TakeEqual();
}

void LookAhead::Settle(FileSystem& fileSystem, bool describe, LookedFiles* looked) {
  settledSizes_.assign(sizeGroupEnds_.size(), 0);
  std::vector<uint32_t> unsettled;
  // Each sampled as the other file of its size was, where it has one only.
  std::vector<uint8_t> tailOnly;
  size_t begin = 0;
  for (size_t group = 0; group < sizeGroupEnds_.size(); ++group) {
    const size_t end = sizeGroupEnds_[group];
    const uint32_t first = bySize_[begin];
    bool onePlace = true;
    for (size_t k = begin; k < end && onePlace; ++k) {
      const uint32_t position = bySize_[k];
      onePlace = placed_[position] && places_[position] == places_[first];
    }
    if (onePlace) {
      // Equal digests that only say "not known to differ": the comparisons ahead still make
      // sure that the files keep their bytes in one place before they call them equal, but
      // where the place is exact and the files lie on one volume, which proves it already.
      const uint32_t digest = static_cast<uint32_t>(Mix(places_[first], 0));
      for (size_t k = begin; k < end; ++k) digests_[bySize_[k]] = digest;
      settledSizes_[group] = 1;
      bool proven = options_.confirmPairs && (places_[first] & kExactPlace) != 0;
      for (size_t k = begin; k < end && proven; ++k) {
        proven = facts_[bySize_[k]].identity.volume == facts_[first].identity.volume;
      }
      for (size_t k = begin; proven && k + 1 < end; ++k) {
        sharedPairs_.emplace_back(bySize_[k], bySize_[k + 1]);
      }
    } else {
      const bool pair = TailOnly(end - begin, Record(first).size);
      for (size_t k = begin; k < end; ++k) {
        if (!placed_[bySize_[k]]) continue;
        unsettled.push_back(bySize_[k]);
        tailOnly.push_back(pair ? 1 : 0);
      }
    }
    begin = end;
  }
  const uint32_t threads = LookThreads(unsettled.size(), fileSystem.ProcessorCount());
  RunParallel(unsettled.size(), threads, [&](size_t u, uint32_t) {
    Look(fileSystem, unsettled[u], describe, false, looked, true, tailOnly[u] != 0);
  });
  std::vector<uint8_t>().swap(placed_);
  std::vector<uint64_t>().swap(places_);
}

void LookAhead::Look(FileSystem& fileSystem, uint32_t position, bool describe, bool askPlace,
                     LookedFiles* looked, bool mayMatch, bool tailOnly) {
  const FileRecord& entry = Record(position);
  known_[position] = 0;
  const bool whole = entry.size <= static_cast<int64_t>(kWholeSize);
  const uint32_t headSize = whole ? kWholeSize : tailOnly ? 0 : kHeadSize;
  const uint32_t tailSize = whole ? 0 : kTailSize;
  // Where a comparison may follow, the look describes the file even where its listing did:
  // a comparison counts only for files as their facts describe them.
  const bool compare =
      looked != nullptr && whole && mayMatch && (describe || looked->WorthDescribing());
  uint8_t buffer[kWholeSize + 1];
  const uint8_t* head = buffer;
  const uint8_t* tail = buffer + headSize;
  FileSample sample;
  // A file asked for its place is described too: an exact place proves a pair only of files
  // as their facts describe them.
  const bool described = describe || compare || askPlace;
  // A hint would cost a call for a file that its place may spare every read.
  ReadingFile file(fileSystem, entry.Folder(), entry.Name(),
                   askPlace ? ReadPattern::kWhole : SamplePattern(entry.size, headSize, tailSize),
                   described ? &sample.info : nullptr);
  if (described && file.opened() && sample.info.size != entry.size) return;
  uint64_t place = 0;
  const bool placed = askPlace && file.DataPlace(entry.size, &place);
  if (placed) {
    if (!describe && !AsSeen(sample.info, position)) place &= ~kExactPlace;
    placed_[position] = 1;
    places_[position] = place;
  } else if (!ReadOpenSample(file, entry, describe, buffer, headSize, tailSize, &sample)) {
    return;
  }
  if (describe) TakeFacts(position, sample.info);
  if (!placed) digests_[position] = Digest(tail, sample.tailCount, Digest(head, sample.headCount));
  known_[position] = 1;
  if (looked == nullptr || !whole || placed) return;
  const int64_t size = entry.size;
  const uint32_t digest = digests_[position];
  auto keyOf = [this](uint32_t p) {
    return Mix(digests_[p], static_cast<uint64_t>(Record(p).size));
  };
  const uint32_t earlier = looked->Enter(
      keyOf(position), position,
      [this, size, digest](uint32_t p) { return Record(p).size == size && digests_[p] == digest; },
      keyOf);
  if (!compare) return;
  const bool equal = earlier != kEnd && SameAsEarlier(fileSystem, earlier, position, sample.info,
                                                      buffer, sample.headCount);
  if (equal) looked->Equal(earlier, position);
  if (!describe) looked->Tried(equal);
}

size_t LookAhead::LookTogether(FileSystem& fileSystem, uint32_t first, bool describe,
                               LookedFiles* looked, uint8_t* buffer) {
  uint32_t members[kLookedTogether];
  size_t count = 0;
  for (uint32_t m = first; m != kEnd && count < kLookedTogether; m = nextOfSize_[m]) {
    members[count++] = m;
  }
  const int64_t size = Record(first).size;
  // The byte past each file's end, which only a file that grew gives.
  const size_t stride = static_cast<size_t>(size) + 1;
  // A larger file is sampled as its look would sample it, and read on only where its sample
  // agrees with another's; its bytes then lie in `buffer` where they lie in the file.
  const bool whole = size <= static_cast<int64_t>(kWholeSize);
  const uint32_t headSize = whole                   ? static_cast<uint32_t>(size)
                            : TailOnly(count, size) ? 0
                                                    : kHeadSize;
  const uint32_t tailSize = whole ? 0 : kTailSize;
  const int64_t tailAt = size - tailSize;
  const ReadPattern pattern = SamplePattern(size, headSize, tailSize);
  std::optional<ReadingFile> files[kLookedTogether];
  bool read[kLookedTogether];
  for (size_t k = 0; k < count; ++k) {
    const uint32_t position = members[k];
    const FileRecord& entry = Record(position);
    uint8_t* bytes = buffer + k * stride;
    known_[position] = 0;
    read[k] = false;
    FileInformation info;
    // A file is described where it may be paired: a comparison counts only for files as their
    // facts describe them. Where the scan's listing gave those, that is only where its bytes
    // agree with another file's, and it is checked to be the file listed then; a file that
    // differs from the others needs no facts.
    ReadingFile& file = describe ? files[k].emplace(fileSystem, entry.Folder(), entry.Name(),
                                                    pattern, nullptr, &info)
                                 : files[k].emplace(fileSystem, entry.Folder(), entry.Name(),
                                                    pattern, ReadingFile::Unchecked{});
    if (!file.opened() || (describe && info.size != size) ||
        !(whole ? file.ReadAt(0, bytes, headSize + 1) == headSize
                : (headSize == 0 || file.ReadAt(0, bytes, headSize) == headSize) &&
                      file.ReadAt(tailAt, bytes + tailAt, tailSize + 1) == tailSize)) {
      files[k].reset();
      continue;
    }
    if (describe) TakeFacts(position, info);
    digests_[position] = Digest(bytes + tailAt, tailSize, Digest(bytes, headSize));
    known_[position] = 1;
    read[k] = true;
  }
  // The files whose bytes agree with another's, each read whole in the end; the others have no
  // copy among them.
  bool all[kLookedTogether] = {};
  for (size_t k = 0; k < count; ++k) {
    for (size_t l = k + 1; read[k] && l < count; ++l) {
      if (read[l] && digests_[members[l]] == digests_[members[k]]) all[k] = all[l] = true;
    }
  }
  const int64_t middle = tailAt - headSize;
  for (size_t k = 0; k < count; ++k) {
    if (all[k]) {
      const uint32_t position = members[k];
      uint8_t* bytes = buffer + k * stride;
      FileInformation info;
      const bool asListed = describe || (files[k]->Describe(Record(position).Name(), &info) &&
                                         info.size == size && AsSeen(info, position));
      if (!asListed || (!whole && files[k]->ReadAt(headSize, bytes + headSize,
                                                   static_cast<uint32_t>(middle)) != middle)) {
        known_[position] = 0;
        read[k] = all[k] = false;
      } else if (!whole) {
        // As the digest of a file read whole: files whose samples agree are told apart by all
        // their bytes, as the split would tell them apart.
        digests_[position] = Digest(bytes + size, 0, Digest(bytes, static_cast<size_t>(size)));
      }
    }
    files[k].reset();
  }
  // Each file with the next later one of its digests, as the comparisons ahead pair them.
  for (size_t k = 0; k < count; ++k) {
    if (!all[k]) continue;
    for (size_t l = k + 1; l < count; ++l) {
      if (!read[l] || digests_[members[l]] != digests_[members[k]]) continue;
      if (all[l] &&
          std::memcmp(buffer + k * stride, buffer + l * stride, static_cast<size_t>(size)) == 0 &&
          LooksEqual(members[k], members[l])) {
        looked->Equal(members[k], members[l]);
      }
      break;
    }
  }
  return count;
}

bool LookAhead::SameAsEarlier(FileSystem& fileSystem, uint32_t earlier, uint32_t later,
                              const FileInformation& seen, const uint8_t* bytes,
                              uint32_t count) const {
  // What Confirm asks of a pair before it compares it, and of both files as it opens them.
  if (!AsSeen(seen, later) || !LooksEqual(earlier, later)) return false;
  const FileRecord& entry = Record(earlier);
  FileInformation info;
  ReadingFile file(fileSystem, entry.Folder(), entry.Name(), ReadPattern::kWhole,
                   &facts_[earlier].identity, &info);
  if (!file.opened() || info.size != static_cast<int64_t>(count) || !AsSeen(info, earlier)) {
    return false;
  }
  uint8_t other[kWholeSize + 1];
  // The read asks for one byte more, which only a file that grew gives.
  return file.ReadAt(0, other, count + 1) == static_cast<int64_t>(count) &&
         std::memcmp(other, bytes, count) == 0;
}

void LookAhead::Split(FileSystem& fileSystem) {
  // Files of one size whose samples agree, where the samples leave bytes unread: only reading
  // those tells them apart. Each group is split into classes by a digest that goes on chunk by
  // chunk, every member read once, and a member alone in its class is read no further; so the
  // reads grow with the bytes of a group, not with the square of its files.
  std::vector<std::pair<uint32_t, uint32_t>> keyed;
  std::vector<uint32_t> live;
  // Kept from one group to the next; each is written before it is read.
  std::vector<SplitBuffer> buffers(kSplitThreads);
  size_t begin = 0;
  for (size_t group = 0; group < sizeGroupEnds_.size(); ++group) {
    const size_t groupBegin = begin;
    const size_t groupEnd = sizeGroupEnds_[group];
    begin = groupEnd;
    // A group that shares one place holds one set of bytes already, one looked at together had
    // each file read whole whose sample agreed with another's, and a file whose sample is all
    // of it has no bytes left to read.
    if ((!settledSizes_.empty() && settledSizes_[group]) ||
        Record(bySize_[groupBegin]).size <= static_cast<int64_t>(kWholeSize)) {
      continue;
    }
    keyed.clear();
    for (size_t k = groupBegin; k < groupEnd; ++k) {
      if (known_[bySize_[k]]) keyed.emplace_back(digests_[bySize_[k]], bySize_[k]);
    }
    std::sort(keyed.begin(), keyed.end());
    for (size_t run = 0; run < keyed.size();) {
      size_t end = run + 1;
      while (end < keyed.size() && keyed[end].first == keyed[run].first) ++end;
      // A few files of one sample are compared with each other ahead and by the search at no
      // more than a few comparisons each; reading them for classes would only add a read.
      if (end - run > kFewEnoughToCompare) {
        live.clear();
        for (size_t k = run; k < end; ++k) live.push_back(keyed[k].second);
        // Each group is read on its own: the files of one size share their reads' bounds.
        SplitGroup(fileSystem, &live, &buffers);
      }
      run = end;
    }
  }
}

void LookAhead::SplitGroup(FileSystem& fileSystem, std::vector<uint32_t>* members,
                           std::vector<SplitBuffer>* buffers) {
  std::vector<uint32_t>& live = *members;
  const int64_t size = Record(live.front()).size;
  const uint32_t bufferSize = std::min(LargestSplitRead(size), kSplitPiece);
  // The middle of the files: the sample holds their first and last bytes already.
  const int64_t end = size - kTailSize;
  uint32_t read = kFirstSplitRead;
  std::vector<std::pair<uint32_t, uint32_t>> byDigest;
  byDigest.reserve(live.size());
  auto threadsFor = [&fileSystem](size_t members) {
    return std::min<uint32_t>(std::min(fileSystem.ProcessorCount(), kSplitThreads),
                              static_cast<uint32_t>(members));
  };
  // Grown here, on the caller's thread: where the system keeps a heap for each thread, memory
  // taken on another would stay with that thread after the look-ahead, out of reach of the phases
  // after it.
  for (uint32_t worker = 0; worker < threadsFor(live.size()); ++worker) {
    SplitBuffer& buffer = (*buffers)[worker];
    if (buffer.size < bufferSize) {
      // Not zeroed: the read fills what the digest takes.
      buffer.data.reset();
      buffer.data.reset(new uint8_t[bufferSize]);
      buffer.size = bufferSize;
    }
  }
  for (int64_t offset = kHeadSize; offset < end && live.size() > 1;) {
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(read, end - offset));
    RunParallel(live.size(), threadsFor(live.size()), [&](size_t m, uint32_t worker) {
      if (worker == 0)
        reporter_.Progress("Reading ahead: %I64i MB of files of one size", MegabytesRead());
      uint32_t position = live[m];
      SplitBuffer& buffer = (*buffers)[worker];
      FileInformation info;
      const FileRecord& entry = Record(position);
      ReadingFile file(fileSystem, entry.Folder(), entry.Name(), ReadPattern::kWhole,
                       &facts_[position].identity, &info);
      // A file that is no longer as its facts describe it is left to the comparison.
      if (!file.opened() || !AsSeen(info, position)) {
        known_[position] = 0;
        return;
      }
      // Every file of the group is read in the same pieces, so equal bytes still give equal
      // digests.
      uint32_t digest = digests_[position];
      for (uint32_t done = 0; done < count;) {
        const uint32_t piece = std::min(count - done, bufferSize);
        if (file.ReadAt(offset + done, buffer.data.get(), piece) != piece) {
          known_[position] = 0;
          return;
        }
        digest = Digest(buffer.data.get(), piece, digest);
        done += piece;
      }
      digests_[position] = digest;
      bytesRead_ += count;
    });
    // A member alone in its class, or no longer known, is read no further.
    byDigest.clear();
    for (uint32_t position : live) {
      if (known_[position]) byDigest.emplace_back(digests_[position], position);
    }
    std::sort(byDigest.begin(), byDigest.end());
    live.clear();
    for (size_t k = 0; k < byDigest.size(); ++k) {
      bool alone = (k == 0 || byDigest[k - 1].first != byDigest[k].first) &&
                   (k + 1 == byDigest.size() || byDigest[k + 1].first != byDigest[k].first);
      if (!alone) live.push_back(byDigest[k].second);
    }
    offset += count;
    read = std::min(read * 2, kLargestSplitRead);
  }
}

void LookAhead::Chain() {
  const size_t count = indexed_;
  bool allKnown = true;
  for (uint32_t position : bySize_) allKnown = allKnown && known_[position] != 0;
  if (!allKnown) {
    nextUnknown_.assign(count, kEnd);
    for (size_t i = count; i-- > 0;) {
      uint32_t next = nextOfSize_[i];
      if (next != kEnd) nextUnknown_[i] = known_[next] ? nextUnknown_[next] : next;
    }
  }
  // Each chain stays within a size, so its keys leave the size out.
  auto always = [](uint32_t) { return true; };
  auto isKnown = [this](uint32_t i) { return known_[i] != 0; };
  PathString path;
  nextSamePath_ = ChainBySizeAndKey(
      always,
      [this, &path](uint32_t i) {
        Record(i).AssignPath(&path);
        return Digest64(path.data(), path.size() * sizeof(PathChar), 0);
      },
      [this](uint32_t a, uint32_t b) { return Record(a).SamePath(Record(b)); });
  nextSameFile_ = ChainBySizeAndKey(
      isKnown,
      [this](uint32_t i) {
        const FileIdentity& identity = facts_[i].identity;
        return Mix(identity.volume, identity.index);
      },
      [this](uint32_t a, uint32_t b) { return facts_[a].identity == facts_[b].identity; });
  nextSameDigest_ = ChainBySizeAndKey(
      isKnown, [this](uint32_t i) { return digests_[i]; },
      [this](uint32_t a, uint32_t b) { return digests_[a] == digests_[b]; });
  if (options_.compare.matchAttributes || options_.compare.matchTimes) {
    nextOtherStop_.assign(count, kEnd);
    for (size_t i = count; i-- > 0;) {
      uint32_t next = nextOfSize_[i];
      if (next == kEnd) continue;
      nextOtherStop_[i] =
          StopKeysDiffer(static_cast<uint32_t>(i), next) ? next : nextOtherStop_[next];
    }
  }
}

void LookAhead::KeepLookedPairs() {
  // A look compared its file with the latest earlier one of its digests looked at before it,
  // which files looked at later on other threads may have come between; a size's files proved
  // to share one place are each the next of its digests, but for other names of one file and
  // files the options keep apart.
  for (std::vector<EqualPair>* pairs : {&lookedEqual_, &sharedPairs_}) {
    std::vector<EqualPair> kept;
    for (const EqualPair& pair : *pairs) {
      if (At(nextSameDigest_, pair.first) == pair.second && LooksEqual(pair.first, pair.second)) {
        kept.push_back(pair);
      }
    }
    std::sort(kept.begin(), kept.end());
    pairs->swap(kept);
  }
}

void LookAhead::Confirm(FileSystem& fileSystem) {
  // The pairs compared at their looks and those their places proved, in list order, and no file
  // in both: the files of the looks read whole are never placed.
  std::vector<Found> settled;
  settled.reserve(lookedEqual_.size() + sharedPairs_.size());
  for (const EqualPair& pair : lookedEqual_)
    settled.push_back(Found{pair.first, pair.second, 0, false});
  for (const EqualPair& pair : sharedPairs_)
    settled.push_back(Found{pair.first, pair.second, 0, true});
  std::sort(settled.begin(), settled.end(),
            [](const Found& a, const Found& b) { return a.file < b.file; });
  std::vector<EqualPair>().swap(lookedEqual_);
  std::vector<EqualPair>().swap(sharedPairs_);
  std::vector<uint32_t> pairs;
  int64_t largest = 0;
  int64_t pairBytes = 0;
  auto known = settled.begin();
  for (size_t i = 0; i < indexed_; ++i) {
    const uint32_t file = static_cast<uint32_t>(i);
    uint32_t candidate = At(nextSameDigest_, file);
    if (candidate == kEnd || !LooksEqual(file, candidate)) continue;
    while (known != settled.end() && known->file < file) ++known;
    if (known != settled.end() && known->file == file) continue;
    pairs.push_back(file);
    largest = std::max(largest, Record(i).size);
    pairBytes += Record(i).size;
  }
  const uint32_t processors = std::min(fileSystem.ProcessorCount(), kConfirmThreads);
  const int64_t splitAbove = std::max(kPartBytes, pairBytes / processors);
  size_t laterParts = 0;
  for (uint32_t file : pairs) {
    const int64_t size = Record(file).size;
    if (size > splitAbove) laterParts += static_cast<size_t>((size - 1) / kPartBytes);
  }
  // Where a pair's later file is the earlier file of the next pair, the run of them is compared
  // along, in parts of kFilesAlong files (each part's last file is the next one's first); every
  // other pair on its own. `runs` holds the pairs by part, in list order of each part's first.
  std::vector<uint32_t> following(pairs.size(), kEnd);
  std::vector<uint8_t> followsOne(pairs.size());
  for (size_t p = 0; p < pairs.size(); ++p) {
    if (Record(pairs[p]).size > kLargestAlong) continue;
    const uint32_t candidate = At(nextSameDigest_, pairs[p]);
    auto at = std::lower_bound(pairs.begin(), pairs.end(), candidate);
    if (at != pairs.end() && *at == candidate) {
      following[p] = static_cast<uint32_t>(at - pairs.begin());
      followsOne[following[p]] = 1;
    }
  }
  std::vector<uint32_t> runs;
  std::vector<size_t> partEnds;
  runs.reserve(pairs.size());
  for (size_t p = 0; p < pairs.size(); ++p) {
    if (followsOne[p]) continue;
    size_t inPart = 0;
    for (uint32_t q = static_cast<uint32_t>(p); q != kEnd; q = following[q]) {
      runs.push_back(q);
      if (++inPart == kFilesAlong - 1) {
        partEnds.push_back(runs.size());
        inPart = 0;
      }
    }
    if (inPart > 0) partEnds.push_back(runs.size());
  }
  std::vector<uint8_t>().swap(followsOne);
  std::vector<uint32_t>().swap(following);
  // Blocks of neighbouring parts, as the looks take them: the first files of a block mostly
  // share a folder. A block of large files ends sooner, so that their reads spread over the
  // threads: a block of pairs of gigabytes would keep one thread reading while the others wait.
  std::vector<size_t> blockEnds;
  for (size_t part = 0, inBlock = 0, bytes = 0; part < partEnds.size(); ++part) {
    const size_t first = part == 0 ? 0 : partEnds[part - 1];
    inBlock += partEnds[part] - first;
    bytes += (partEnds[part] - first + 1) * static_cast<size_t>(Record(pairs[runs[first]]).size);
    if (inBlock >= kPairsPerBlock || bytes >= kBytesPerBlock || part + 1 == partEnds.size()) {
      blockEnds.push_back(part + 1);
      inBlock = 0;
      bytes = 0;
    }
  }
  std::vector<Found> compared(pairs.size());
  const size_t blocks = blockEnds.size();
  // No more threads than blocks, or than the later parts of large pairs, each with buffers no
  // larger than the largest pair needs.
  const uint32_t threads = static_cast<uint32_t>(std::min<size_t>(processors, blocks));
  const uint32_t partThreads = static_cast<uint32_t>(std::min<size_t>(processors, laterParts));
  const size_t scratchSize = 2 * static_cast<size_t>(SameContentBuffer(largest));
  // One block for all threads, taken on the caller's, as the split's buffers are. Not zeroed:
  // the reads fill what is compared.
  std::unique_ptr<uint8_t[]> scratch(
      new uint8_t[scratchSize * std::max<uint32_t>({threads, partThreads, 1})]);
  std::atomic<int32_t> started{0};
  const int32_t count = static_cast<int32_t>(pairs.size());
  RunParallel(blocks, threads, [&](size_t block, uint32_t worker) {
    uint8_t* const buffers = scratch.get() + worker * scratchSize;
    uint32_t files[kFilesAlong];
    Found found[kFilesAlong - 1];
    for (size_t part = block == 0 ? 0 : blockEnds[block - 1]; part < blockEnds[block]; ++part) {
      const size_t first = part == 0 ? 0 : partEnds[part - 1];
      const size_t inPart = partEnds[part] - first;
      int32_t done = started += static_cast<int32_t>(inPart);
      if (worker == 0) reporter_.Progress("Comparing ahead: %i of %i files", done, count);
      if (inPart == 1) {
        const uint32_t file = pairs[runs[first]];
        compared[runs[first]] =
            ConfirmOne(fileSystem, file, buffers, Record(file).size > splitAbove);
        continue;
      }
      for (size_t k = 0; k < inPart; ++k) files[k] = pairs[runs[first + k]];
      files[inPart] = At(nextSameDigest_, files[inPart - 1]);
      ConfirmAlong(fileSystem, files, inPart + 1, found, buffers);
      for (size_t k = 0; k < inPart; ++k) compared[runs[first + k]] = found[k];
    }
  });
  ConfirmLaterParts(fileSystem, &compared, splitAbove, partThreads, scratch.get(), scratchSize);
  scratch.reset();
  std::vector<uint32_t>().swap(pairs);
  // Both in list order, and no file in both.
  size_t kept = settled.size();
  for (const Found& one : compared) kept += one.equalAt != kEnd || one.differentBefore != 0;
  found_.reserve(kept);
  auto next = compared.begin();
  for (const Found& one : settled) {
    for (; next != compared.end() && next->file < one.file; ++next) {
      if (next->equalAt != kEnd || next->differentBefore != 0) found_.push_back(*next);
    }
    found_.push_back(one);
  }
  for (; next != compared.end(); ++next) {
    if (next->equalAt != kEnd || next->differentBefore != 0) found_.push_back(*next);
  }
}

void LookAhead::ConfirmLaterParts(FileSystem& fileSystem, std::vector<Found>* compared,
                                  int64_t splitAbove, uint32_t threads, uint8_t* scratch,
                                  size_t scratchSize) {
  std::vector<Found*> large;
  for (Found& one : *compared) {
    if (one.equalAt != kEnd && !one.sharesData && Record(one.file).size > splitAbove) {
      large.push_back(&one);
    }
  }
  if (large.empty()) return;
  // Each later part of each pair, pair after pair.
  std::vector<std::pair<uint32_t, uint32_t>> parts;
  for (size_t p = 0; p < large.size(); ++p) {
    const int64_t count = (Record(large[p]->file).size - 1) / kPartBytes + 1;
    for (int64_t part = 1; part < count; ++part) {
      parts.emplace_back(static_cast<uint32_t>(p), static_cast<uint32_t>(part));
    }
  }
  auto stopped = std::make_unique<std::atomic<bool>[]>(large.size());
  // Set by the part that stopped a pair, for the pairs it found to differ.
  std::vector<uint8_t> differ(large.size());
  RunParallel(parts.size(), threads, [&](size_t k, uint32_t worker) {
    const uint32_t p = parts[k].first;
    if (stopped[p].load(std::memory_order_relaxed)) return;
    const uint32_t file = large[p]->file;
    const uint32_t candidate = large[p]->equalAt;
    const int64_t size = Record(file).size;
    const int64_t begin = parts[k].second * kPartBytes;
    FileInformation infoA;
    FileInformation infoB;
    const FileIdentity expected[] = {facts_[file].identity, facts_[candidate].identity};
    ContentMatch match = SameContentPart(fileSystem, Record(file), Record(candidate), size, begin,
                                         std::min(size, begin + kPartBytes), stopped[p], &infoA,
                                         &infoB, scratch + worker * scratchSize, expected);
    const bool asSeen = AsSeen(infoA, file) && AsSeen(infoB, candidate);
    if (match == ContentMatch::kEqual && asSeen) return;
    // A part stopped by another answers nothing of its own.
    if (!stopped[p].exchange(true)) differ[p] = match == ContentMatch::kDifferent && asSeen;
  });
  for (size_t p = 0; p < large.size(); ++p) {
    if (!stopped[p].load()) continue;
    // Unequal, or unknown: the search compares the file with the later ones itself.
    if (differ[p]) large[p]->differentBefore = At(nextSameDigest_, large[p]->equalAt);
    large[p]->equalAt = kEnd;
  }
}

LookAhead::Found LookAhead::ConfirmOne(FileSystem& fileSystem, uint32_t file, uint8_t* scratch,
                                       bool firstPart) const {
  Found found;
  found.file = file;
  const std::atomic<bool> never{false};
  // Along the later files of equal digests until one is equal: files that differ only where
  // no digest looks would otherwise each be compared by the search.
  uint32_t candidate = At(nextSameDigest_, file);
  for (int tries = 0; tries < kConfirmTries && LooksEqual(file, candidate); ++tries) {
    FileInformation infoA;
    FileInformation infoB;
    const int64_t size = Record(file).size;
    const FileIdentity expected[] = {facts_[file].identity, facts_[candidate].identity};
    ContentMatch match =
        SameContentPart(fileSystem, Record(file), Record(candidate), size, 0,
                        firstPart ? kPartBytes : size, never, &infoA, &infoB, scratch, expected);
    if (match == ContentMatch::kUnknown || !AsSeen(infoA, file) || !AsSeen(infoB, candidate)) {
      return found;
    }
    if (match == ContentMatch::kEqual || match == ContentMatch::kShared) {
      found.equalAt = candidate;
      found.sharesData = match == ContentMatch::kShared;
      return found;
    }
    candidate = At(nextSameDigest_, candidate);
    found.differentBefore = candidate;
    if (candidate == kEnd) return found;
  }
  return found;
}

void LookAhead::ConfirmAlong(FileSystem& fileSystem, const uint32_t* files, size_t count,
                             Found* found, uint8_t* scratch) const {
  const FileRecord* entries[kFilesAlong];
  FileIdentity expected[kFilesAlong];
  FileInformation infos[kFilesAlong];
  ContentMatch matches[kFilesAlong - 1];
  for (size_t k = 0; k < count; ++k) {
    entries[k] = &Record(files[k]);
    expected[k] = facts_[files[k]].identity;
  }
  SameContentAlong(fileSystem, entries, count, Record(files[0]).size, infos, matches, scratch,
                   expected);
  for (size_t k = 0; k + 1 < count; ++k) {
    found[k] = Found();
    found[k].file = files[k];
    if (!AsSeen(infos[k], files[k]) || !AsSeen(infos[k + 1], files[k + 1])) continue;
    if (matches[k] == ContentMatch::kEqual || matches[k] == ContentMatch::kShared) {
      found[k].equalAt = files[k + 1];
      found[k].sharesData = matches[k] == ContentMatch::kShared;
    } else if (matches[k] == ContentMatch::kDifferent) {
      // Equal digests but other bytes, which only a digest that collides or a changed file
      // gives: the file goes on to its later candidates as it would alone.
      found[k] = ConfirmOne(fileSystem, files[k], scratch);
    }
  }
}

bool LookAhead::SharesData(uint32_t file, uint32_t candidate) const {
  const Found* found = FoundOf(file);
  return found != nullptr && found->equalAt == candidate && found->sharesData;
}

const LookAhead::Found* LookAhead::FoundOf(uint32_t file) const {
  auto at = std::lower_bound(found_.begin(), found_.end(), file,
                             [](const Found& found, uint32_t f) { return found.file < f; });
  return at != found_.end() && at->file == file ? &*at : nullptr;
}

void LookAhead::TakeFacts(uint32_t position, const FileInformation& info) {
  ListedFile& facts = facts_[position];
  facts.identity = info.identity;
  facts.lastWriteTime = info.lastWriteTime;
  facts.changeTime = info.changeTime;
  if (options_.compare.matchAttributes) attributes_[position] = AttributesOf(info);
}

bool LookAhead::AsSeen(const FileInformation& info, uint32_t position) const {
  const ListedFile& facts = facts_[position];
  return info.identity == facts.identity && info.lastWriteTime == facts.lastWriteTime &&
         info.changeTime == facts.changeTime &&
         (!options_.compare.matchAttributes || AttributesOf(info) == attributes_[position]);
}

FileFacts LookAhead::FactsAt(uint32_t position) const {
  FileFacts facts;
  facts.identity = facts_[position].identity;
  facts.lastWriteTime = facts_[position].lastWriteTime;
  if (!attributes_.empty()) facts.attributes = attributes_[position];
  return facts;
}

bool LookAhead::StopKeysDiffer(uint32_t a, uint32_t b) const {
  if (!known_[a] || !known_[b]) return true;
  return JudgeAsAsked(FactsAt(a), FactsAt(b), options_.compare) != Verdict::kUnsure;
}

bool LookAhead::LooksEqual(uint32_t file, uint32_t candidate) const {
  return known_[file] && known_[candidate] && !Record(file).SamePath(Record(candidate)) &&
         JudgeFacts(FactsAt(file), FactsAt(candidate), options_.compare) == Verdict::kUnsure &&
         digests_[file] == digests_[candidate];
}

Verdict LookAhead::Judge(uint32_t file, const FileName& name, uint32_t candidate) const {
  // One path twice is the comparison's own first rule, and it reads nothing.
  if (!known_[file] || !known_[candidate] || Record(candidate).SamePath(name)) {
    return Verdict::kUnsure;
  }
  Verdict verdict = JudgeFacts(FactsAt(file), FactsAt(candidate), options_.compare);
  if (verdict != Verdict::kUnsure) return verdict;
  if (digests_[file] != digests_[candidate]) return Verdict::kContentDiffers;
  const Found* found = FoundOf(file);
  if (found == nullptr) return Verdict::kUnsure;
  if (candidate < found->differentBefore) return Verdict::kContentDiffers;
  if (candidate == found->equalAt) return Verdict::kContentEqual;
  return Verdict::kUnsure;
}

PairStamps LookAhead::Stamps(uint32_t file, uint32_t candidate, int64_t size) const {
  // The comparison ahead counts only when it saw the files as their facts describe them.
  const ListedFile& a = facts_[file];
  const ListedFile& b = facts_[candidate];
  return PairStamps{FileStamp{a.identity, size, a.lastWriteTime, a.changeTime},
                    FileStamp{b.identity, size, b.lastWriteTime, b.changeTime}};
}

LookAhead::Walk::Walk(const LookAhead& lookAhead, uint32_t file)
    : lookAhead_(lookAhead),
      file_(file),
      samePath_(At(lookAhead.nextSamePath_, file)),
      sameIdentity_(At(lookAhead.nextSameFile_, file)),
      sameContent_(At(lookAhead.nextSameDigest_, file)) {}

uint32_t LookAhead::Walk::Past(const std::vector<uint32_t>& chain, uint32_t* cursor,
                               uint32_t after) const {
  while (*cursor != kEnd && *cursor <= after) *cursor = At(chain, *cursor);
  return *cursor;
}

uint32_t LookAhead::Walk::Next(uint32_t after) {
  const LookAhead& l = lookAhead_;
  uint32_t next = l.nextOfSize_[after];
  if (next == kEnd || !l.known_[file_]) return next;
  uint32_t best = At(l.nextUnknown_, after);
  best = std::min(best, Past(l.nextSamePath_, &samePath_, after));
  best = std::min(best, Past(l.nextSameFile_, &sameIdentity_, after));
  best = std::min(best, Past(l.nextSameDigest_, &sameContent_, after));
  if (!l.nextOtherStop_.empty()) {
    best = std::min(best, l.StopKeysDiffer(file_, next) ? next : l.nextOtherStop_[next]);
  }
  return best;
}

}  // namespace ostrabel
