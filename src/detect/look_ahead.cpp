#include "detect/look_ahead.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "detect/parallel.h"

namespace ostrabel {
namespace {

// Bytes of the first and of the last part of a file that its facts keep a digest of. A look
// reads no more than these, so that it costs a file no more than a page or two from the disk.
constexpr uint32_t kHeadSize = 4096;
constexpr uint32_t kTailSize = 4096;

// Threads that compare files ahead: more copy no faster out of the page cache, and each holds
// two read buffers.
constexpr uint32_t kConfirmThreads = 4;

// Later files of equal digests that one file is compared with ahead, at most.
constexpr int kConfirmTries = 16;

// Below this many files the looks run on the calling thread alone.
constexpr size_t kLooksPerThread = 64;

uint64_t Mix(uint64_t hash, uint64_t value) {
  hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
  hash *= 0xFF51AFD7ED558CCDull;
  return hash ^ (hash >> 33);
}

// A digest that two equal byte strings always share; different ones rarely do.
uint64_t Digest(const uint8_t* data, size_t count) {
  uint64_t hash = Mix(0x243F6A8885A308D3ull, count);
  size_t at = 0;
  for (; at + 8 <= count; at += 8) {
    uint64_t word;
    std::memcpy(&word, data + at, 8);
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
    hash ^= hash >> 31;
  }
  uint64_t last = 0;
  std::memcpy(&last, data + at, count - at);
  return Mix(hash, last);
}

// For each position, the next later position whose key equals its own, or kEnd. hashOf gives
// false for a position without a key; same compares the keys of two positions exactly.
template <typename HashOf, typename Same>
std::vector<uint32_t> ChainByKey(size_t count, const HashOf& hashOf, const Same& same) {
  std::vector<uint32_t> next(count, LookAhead::kEnd);
  // Sorted by hash, then by position: far less memory than a hash table of the keys.
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint64_t hash = 0;
    if (hashOf(i, &hash)) keyed.emplace_back(hash, static_cast<uint32_t>(i));
  }
  std::sort(keyed.begin(), keyed.end());
  for (size_t run = 0; run < keyed.size();) {
    size_t end = run + 1;
    while (end < keyed.size() && keyed[end].first == keyed[run].first) ++end;
    for (size_t a = run; a < end; ++a) {
      for (size_t b = a + 1; b < end; ++b) {
        if (same(keyed[a].second, keyed[b].second)) {
          next[keyed[a].second] = keyed[b].second;
          break;
        }
      }
    }
    run = end;
  }
  return next;
}

KeptAttributes AttributesOf(const FileInformation& info) {
  return KeptAttributes{info.attributes, info.permissions, info.owner, info.group};
}

}  // namespace

LookAhead::LookAhead(FileSystem& fileSystem, const FileList& fileList, const Options& options)
    : options_(options) {
  Index(fileList);
  Gather(fileSystem);
  Chain();
  differentBefore_.assign(entries_.size(), 0);
  equalAt_.assign(entries_.size(), kEnd);
  if (options_.confirmPairs) Confirm(fileSystem);
}

void LookAhead::Index(const FileList& fileList) {
  for (const ListNode* node = fileList.nodes().head(); node != nullptr; node = node->next) {
    entries_.push_back(static_cast<const FileEntry*>(node->item));
  }
  nextOfSize_ = ChainByKey(
      entries_.size(),
      [this](size_t i, uint64_t* hash) {
        *hash = static_cast<uint64_t>(entries_[i]->size);
        return true;
      },
      [](uint32_t, uint32_t) { return true; });
}

void LookAhead::Gather(FileSystem& fileSystem) {
  known_.assign(entries_.size(), 0);
  facts_.assign(entries_.size(), KeptFacts());
  if (options_.matchAttributes) attributes_.assign(entries_.size(), KeptAttributes());
  // Only a file that shares its size with another is ever compared.
  std::vector<uint32_t> wanted;
  std::vector<bool> paired(entries_.size(), false);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (nextOfSize_[i] == kEnd) continue;
    paired[i] = true;
    paired[nextOfSize_[i]] = true;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (paired[i]) wanted.push_back(static_cast<uint32_t>(i));
  }
  uint32_t threads = wanted.size() < kLooksPerThread ? 1 : fileSystem.ProcessorCount();
  ParallelFor(wanted.size(), threads, [&](size_t w) {
    uint32_t position = wanted[w];
    const FileEntry& entry = *entries_[position];
    uint8_t head[kHeadSize];
    uint8_t tail[kTailSize];
    FileSample sample;
    if (!fileSystem.ReadSample(entry.path, head, kHeadSize, tail, kTailSize, &sample) ||
        sample.info.size != entry.size) {
      return;
    }
    KeptFacts& facts = facts_[position];
    facts.identity = sample.info.identity;
    facts.lastWriteTime = sample.info.lastWriteTime;
    facts.changeTime = sample.info.changeTime;
    facts.digest = Mix(Digest(head, sample.headCount), Digest(tail, sample.tailCount));
    if (options_.matchAttributes) attributes_[position] = AttributesOf(sample.info);
    known_[position] = 1;
  });
}

void LookAhead::Chain() {
  const size_t count = entries_.size();
  nextUnknown_.assign(count, kEnd);
  for (size_t i = count; i-- > 0;) {
    uint32_t next = nextOfSize_[i];
    if (next != kEnd) nextUnknown_[i] = known_[next] ? nextUnknown_[next] : next;
  }
  auto sameSize = [this](uint32_t a, uint32_t b) { return entries_[a]->size == entries_[b]->size; };
  nextSamePath_ = ChainByKey(
      count,
      [this](size_t i, uint64_t* hash) {
        *hash = Mix(static_cast<uint64_t>(entries_[i]->size),
                    std::hash<PathString>()(entries_[i]->path));
        return true;
      },
      [this, sameSize](uint32_t a, uint32_t b) {
        return sameSize(a, b) && entries_[a]->path == entries_[b]->path;
      });
  nextSameFile_ = ChainByKey(
      count,
      [this](size_t i, uint64_t* hash) {
        const FileIdentity& identity = facts_[i].identity;
        *hash = Mix(Mix(static_cast<uint64_t>(entries_[i]->size), identity.volume),
                    identity.index);
        return known_[i] != 0;
      },
      [this, sameSize](uint32_t a, uint32_t b) {
        return sameSize(a, b) && facts_[a].identity == facts_[b].identity;
      });
  nextSameDigest_ = ChainByKey(
      count,
      [this](size_t i, uint64_t* hash) {
        *hash = Mix(static_cast<uint64_t>(entries_[i]->size), facts_[i].digest);
        return known_[i] != 0;
      },
      [this, sameSize](uint32_t a, uint32_t b) {
        return sameSize(a, b) && facts_[a].digest == facts_[b].digest;
      });
  if (options_.matchAttributes || options_.matchTimes) {
    nextOtherStop_.assign(count, kEnd);
    for (size_t i = count; i-- > 0;) {
      uint32_t next = nextOfSize_[i];
      if (next == kEnd) continue;
      nextOtherStop_[i] = StopKeysDiffer(static_cast<uint32_t>(i), next) ? next
                                                                          : nextOtherStop_[next];
    }
  }
}

void LookAhead::Confirm(FileSystem& fileSystem) {
  std::vector<uint32_t> pairs;
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint32_t candidate = nextSameDigest_[i];
    if (candidate != kEnd && LooksEqual(static_cast<uint32_t>(i), candidate)) {
      pairs.push_back(static_cast<uint32_t>(i));
    }
  }
  uint32_t threads = pairs.size() < 2 ? 1 : std::min(fileSystem.ProcessorCount(), kConfirmThreads);
  ParallelFor(pairs.size(), threads, [&](size_t p) {
    uint32_t file = pairs[p];
    // Along the later files of equal digests until one is equal: files that differ only where
    // no digest looks would otherwise each be compared by the search.
    uint32_t candidate = nextSameDigest_[file];
    for (int tries = 0; tries < kConfirmTries && LooksEqual(file, candidate); ++tries) {
      FileInformation infoA;
      FileInformation infoB;
      ContentMatch match = fileSystem.SameContent(entries_[file]->path,
                                                  entries_[candidate]->path,
                                                  entries_[file]->size, &infoA, &infoB);
      if (match == ContentMatch::kUnknown || !AsSeen(infoA, file) ||
          !AsSeen(infoB, candidate)) {
        return;
      }
      if (match == ContentMatch::kEqual) {
        equalAt_[file] = candidate;
        return;
      }
      candidate = nextSameDigest_[candidate];
      differentBefore_[file] = candidate;
      if (candidate == kEnd) return;
    }
  });
}

bool LookAhead::AsSeen(const FileInformation& info, uint32_t position) const {
  const KeptFacts& facts = facts_[position];
  return info.identity == facts.identity && info.lastWriteTime == facts.lastWriteTime &&
         info.changeTime == facts.changeTime &&
         (!options_.matchAttributes || !(AttributesOf(info) != attributes_[position]));
}

bool LookAhead::StopKeysDiffer(uint32_t a, uint32_t b) const {
  if (!known_[a] || !known_[b]) return true;
  return (options_.matchAttributes && attributes_[a] != attributes_[b]) ||
         (options_.matchTimes && facts_[a].lastWriteTime != facts_[b].lastWriteTime);
}

bool LookAhead::LooksEqual(uint32_t file, uint32_t candidate) const {
  return known_[file] && known_[candidate] && entries_[file]->path != entries_[candidate]->path &&
         facts_[file].identity != facts_[candidate].identity && !StopKeysDiffer(file, candidate) &&
         facts_[file].digest == facts_[candidate].digest;
}

Verdict LookAhead::Judge(uint32_t file, const PathString& path, uint32_t candidate) const {
  // One path twice is the comparison's own first rule, and it reads nothing.
  if (!known_[file] || !known_[candidate] || path == entries_[candidate]->path) {
    return Verdict::kUnsure;
  }
  const KeptFacts& a = facts_[file];
  const KeptFacts& b = facts_[candidate];
  // In the comparison's own order of rules.
  if (a.identity == b.identity) return Verdict::kSameFile;
  if (options_.matchAttributes && attributes_[file] != attributes_[candidate]) {
    return Verdict::kAttributesDiffer;
  }
  if (options_.matchTimes && a.lastWriteTime != b.lastWriteTime) return Verdict::kTimesDiffer;
  if (a.digest != b.digest) return Verdict::kContentDiffers;
  if (candidate < differentBefore_[file]) return Verdict::kContentDiffers;
  if (candidate == equalAt_[file]) return Verdict::kContentEqual;
  return Verdict::kUnsure;
}

PairStamps LookAhead::Stamps(uint32_t file, uint32_t candidate, int64_t size) const {
  // The comparison ahead counts only when it saw the files as their facts describe them.
  const KeptFacts& a = facts_[file];
  const KeptFacts& b = facts_[candidate];
  return PairStamps{FileStamp{a.identity, size, a.lastWriteTime, a.changeTime},
                    FileStamp{b.identity, size, b.lastWriteTime, b.changeTime}};
}

LookAhead::Walk::Walk(const LookAhead& lookAhead, uint32_t file)
    : lookAhead_(lookAhead),
      file_(file),
      samePath_(lookAhead.nextSamePath_[file]),
      sameIdentity_(lookAhead.nextSameFile_[file]),
      sameContent_(lookAhead.nextSameDigest_[file]) {}

uint32_t LookAhead::Walk::Past(const std::vector<uint32_t>& chain, uint32_t* cursor,
                               uint32_t after) const {
  while (*cursor != kEnd && *cursor <= after) *cursor = chain[*cursor];
  return *cursor;
}

uint32_t LookAhead::Walk::Next(uint32_t after) {
  const LookAhead& l = lookAhead_;
  uint32_t next = l.nextOfSize_[after];
  if (next == kEnd || !l.known_[file_]) return next;
  uint32_t best = l.nextUnknown_[after];
  best = std::min(best, Past(l.nextSamePath_, &samePath_, after));
  best = std::min(best, Past(l.nextSameFile_, &sameIdentity_, after));
  best = std::min(best, Past(l.nextSameDigest_, &sameContent_, after));
  if (!l.nextOtherStop_.empty()) {
    best = std::min(best, l.StopKeysDiffer(file_, next) ? next : l.nextOtherStop_[next]);
  }
  return best;
}

}  // namespace ostrabel
