#include "detect/look_ahead.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "detect/parallel.h"

namespace ostrabel {
namespace {

// Bytes of the first and of the last part of a file that its facts keep a digest of. A look
// reads no more than these, so that it costs a file no more than a page or two from the disk.
constexpr uint32_t kHeadSize = 4096;
constexpr uint32_t kTailSize = 4096;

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

// Hashes a tuple of keys, each with its own std::hash.
struct TupleHash {
  template <typename... Keys>
  size_t operator()(const std::tuple<Keys...>& keys) const {
    uint64_t hash = 0;
    std::apply([&hash](const auto&... key) {
      ((hash = Mix(hash, std::hash<std::decay_t<decltype(key)>>()(key))), ...);
    }, keys);
    return static_cast<size_t>(hash);
  }
};

// For each position, the next later position with an equal key, or kEnd. Positions for which
// keyOf gives no key are left out of every chain.
template <typename Key, typename KeyOf>
std::vector<uint32_t> ChainByKey(size_t count, const KeyOf& keyOf) {
  std::vector<uint32_t> next(count, LookAhead::kEnd);
  std::unordered_map<Key, uint32_t, TupleHash> later;
  later.reserve(count);
  for (size_t i = count; i-- > 0;) {
    std::optional<Key> key = keyOf(i);
    if (!key) continue;
    auto [it, inserted] = later.try_emplace(*key, static_cast<uint32_t>(i));
    if (!inserted) {
      next[i] = it->second;
      it->second = static_cast<uint32_t>(i);
    }
  }
  return next;
}

// The facts still describe the file that `info` describes, as it was when they were taken.
bool AsSeen(const FileInformation& info, const KeptFacts& facts) {
  return info.identity == facts.identity && info.lastWriteTime == facts.lastWriteTime &&
         info.attributes == facts.attributes && info.permissions == facts.permissions &&
         info.owner == facts.owner && info.group == facts.group;
}

}  // namespace

LookAhead::LookAhead(FileSystem& fileSystem, const FileList& fileList, const Options& options)
    : options_(options) {
  Index(fileList);
  Gather(fileSystem);
  Chain();
  confirmed_.assign(entries_.size(), ContentMatch::kUnknown);
  if (options_.confirmPairs) Confirm(fileSystem);
}

void LookAhead::Index(const FileList& fileList) {
  for (const ListNode* node = fileList.nodes().head(); node != nullptr; node = node->next) {
    entries_.push_back(static_cast<const FileEntry*>(node->item));
  }
  nextOfSize_ = ChainByKey<std::tuple<int64_t>>(entries_.size(), [this](size_t i) {
    return std::make_optional(std::make_tuple(entries_[i]->size));
  });
}

void LookAhead::Gather(FileSystem& fileSystem) {
  facts_.assign(entries_.size(), KeptFacts());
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
    facts.attributes = sample.info.attributes;
    facts.permissions = sample.info.permissions;
    facts.owner = sample.info.owner;
    facts.group = sample.info.group;
    facts.headDigest = Digest(head, sample.headCount);
    facts.tailDigest = Digest(tail, sample.tailCount);
    facts.known = true;
  });
}

void LookAhead::Chain() {
  const size_t count = entries_.size();
  nextUnknown_.assign(count, kEnd);
  for (size_t i = count; i-- > 0;) {
    uint32_t next = nextOfSize_[i];
    if (next != kEnd) nextUnknown_[i] = facts_[next].known ? nextUnknown_[next] : next;
  }
  using PathView = std::basic_string_view<PathChar>;
  nextSamePath_ = ChainByKey<std::tuple<int64_t, PathView>>(count, [this](size_t i) {
    return std::make_optional(std::make_tuple(entries_[i]->size, PathView(entries_[i]->path)));
  });
  using Numbers = std::tuple<int64_t, uint64_t, uint64_t>;
  nextSameFile_ = ChainByKey<Numbers>(count, [this](size_t i) -> std::optional<Numbers> {
    const KeptFacts& facts = facts_[i];
    if (!facts.known) return std::nullopt;
    return Numbers(entries_[i]->size, facts.identity.volume, facts.identity.index);
  });
  nextSameDigest_ = ChainByKey<Numbers>(count, [this](size_t i) -> std::optional<Numbers> {
    const KeptFacts& facts = facts_[i];
    if (!facts.known) return std::nullopt;
    return Numbers(entries_[i]->size, facts.headDigest, facts.tailDigest);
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
  uint32_t threads = pairs.size() < 2 ? 1 : fileSystem.ProcessorCount();
  ParallelFor(pairs.size(), threads, [&](size_t p) {
    uint32_t file = pairs[p];
    uint32_t candidate = nextSameDigest_[file];
    FileInformation infoA;
    FileInformation infoB;
    ContentMatch match = fileSystem.SameContent(entries_[file]->path, entries_[candidate]->path,
                                                entries_[file]->size, &infoA, &infoB);
    if (match != ContentMatch::kUnknown && AsSeen(infoA, facts_[file]) &&
        AsSeen(infoB, facts_[candidate])) {
      confirmed_[file] = match;
    }
  });
}

bool LookAhead::StopKeysDiffer(uint32_t a, uint32_t b) const {
  const KeptFacts& x = facts_[a];
  const KeptFacts& y = facts_[b];
  if (!x.known || !y.known) return true;
  bool attributesDiffer = x.attributes != y.attributes || x.permissions != y.permissions ||
                          x.owner != y.owner || x.group != y.group;
  return (options_.matchAttributes && attributesDiffer) ||
         (options_.matchTimes && x.lastWriteTime != y.lastWriteTime);
}

bool LookAhead::LooksEqual(uint32_t file, uint32_t candidate) const {
  const KeptFacts& a = facts_[file];
  const KeptFacts& b = facts_[candidate];
  return a.known && b.known && entries_[file]->path != entries_[candidate]->path &&
         a.identity != b.identity && !StopKeysDiffer(file, candidate) &&
         a.headDigest == b.headDigest && a.tailDigest == b.tailDigest;
}

Verdict LookAhead::Judge(uint32_t file, const PathString& path, uint32_t candidate) const {
  const KeptFacts& a = facts_[file];
  const KeptFacts& b = facts_[candidate];
  // One path twice is the comparison's own first rule, and it reads nothing.
  if (!a.known || !b.known || path == entries_[candidate]->path) {
    return Verdict::kUnsure;
  }
  // In the comparison's own order of rules.
  if (a.identity == b.identity) return Verdict::kSameFile;
  if (options_.matchAttributes &&
      (a.attributes != b.attributes || a.permissions != b.permissions || a.owner != b.owner ||
       a.group != b.group)) {
    return Verdict::kAttributesDiffer;
  }
  if (options_.matchTimes && a.lastWriteTime != b.lastWriteTime) return Verdict::kTimesDiffer;
  if (a.headDigest != b.headDigest || a.tailDigest != b.tailDigest) {
    return Verdict::kContentDiffers;
  }
  if (candidate == nextSameDigest_[file]) {
    if (confirmed_[file] == ContentMatch::kEqual) return Verdict::kContentEqual;
    if (confirmed_[file] == ContentMatch::kDifferent) return Verdict::kContentDiffers;
  }
  return Verdict::kUnsure;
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
  if (next == kEnd || !l.facts_[file_].known) return next;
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
