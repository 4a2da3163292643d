#include "detect/size_chains.h"

#include <algorithm>
#include <utility>

#include "detect/digest.h"

namespace ostrabel {
namespace {

// Files of one size that are paired by comparing their keys each with each; a larger group
// sorts the hashes of its keys first.
constexpr size_t kFewEnoughToPair = 8;

}  // namespace

SizeChains::SizeChains(const LookFacts& facts) : count_(facts.count()) {
  int64_t largest = 0;
  for (size_t i = 0; i < count_; ++i) {
    largest = std::max(largest, facts.Record(static_cast<uint32_t>(i)).size);
  }
  nextOfSize_.assign(count_, kEnd);
  // One sort by size for every chain and the split: each looks only within a size. Where every
  // size fits in half a word, a size and a position share one, half the memory of a pair.
  const size_t count = count_;
  if (largest <= static_cast<int64_t>(UINT32_MAX)) {
    std::vector<uint64_t> sized(count);
    for (size_t i = 0; i < count; ++i) {
      sized[i] = static_cast<uint64_t>(facts.Record(static_cast<uint32_t>(i)).size) << 32 | i;
    }
    std::sort(sized.begin(), sized.end());
    GroupBySize(
        count, [&sized](size_t k) { return static_cast<int64_t>(sized[k] >> 32); },
        [&sized](size_t k) { return static_cast<uint32_t>(sized[k]); });
  } else {
    std::vector<std::pair<int64_t, uint32_t>> sized(count);
    for (size_t i = 0; i < count; ++i) {
      sized[i] = {facts.Record(static_cast<uint32_t>(i)).size, static_cast<uint32_t>(i)};
    }
    std::sort(sized.begin(), sized.end());
    GroupBySize(
        count, [&sized](size_t k) { return sized[k].first; },
        [&sized](size_t k) { return sized[k].second; });
  }
}

template <typename SizeAt, typename PositionAt>
void SizeChains::GroupBySize(size_t count, const SizeAt& sizeAt, const PositionAt& positionAt) {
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
  groupEnds_.reserve(groups);
  for (size_t run = 0; run < count;) {
    size_t end = run + 1;
    while (end < count && sizeAt(end) == sizeAt(run)) ++end;
    // A file alone in its size is never compared, and no chain reaches it.
    if (end - run > 1) {
      for (size_t k = run; k < end; ++k) {
        if (k + 1 < end) nextOfSize_[positionAt(k)] = positionAt(k + 1);
        bySize_.push_back(positionAt(k));
      }
      groupEnds_.push_back(static_cast<uint32_t>(bySize_.size()));
    }
    run = end;
  }
}

template <typename HasKey, typename HashOf, typename Same>
std::vector<uint32_t> SizeChains::ChainBySizeAndKey(const HasKey& hasKey, const HashOf& hashOf,
                                                    const Same& same) const {
  std::vector<uint32_t> next(count_, kEnd);
  bool linked = false;
  // Sorted by hash, then by position: far less memory than a hash table of the keys.
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  size_t begin = 0;
  for (uint32_t end : groupEnds_) {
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

void SizeChains::Link(const LookFacts& facts) {
  const size_t count = count_;
  bool allKnown = true;
  for (uint32_t position : bySize_) allKnown = allKnown && facts.Known(position);
  if (!allKnown) {
    nextUnknown_.assign(count, kEnd);
    for (size_t i = count; i-- > 0;) {
      uint32_t next = nextOfSize_[i];
      if (next != kEnd) nextUnknown_[i] = facts.Known(next) ? nextUnknown_[next] : next;
    }
  }
  // Each chain stays within a size, so its keys leave the size out.
  auto always = [](uint32_t) { return true; };
  auto isKnown = [&facts](uint32_t i) { return facts.Known(i); };
  PathString path;
  nextSamePath_ = ChainBySizeAndKey(
      always,
      [&facts, &path](uint32_t i) {
        facts.Record(i).AssignPath(&path);
        return Digest64(path.data(), path.size() * sizeof(PathChar), 0);
      },
      [&facts](uint32_t a, uint32_t b) { return facts.Record(a).SamePath(facts.Record(b)); });
  nextSameFile_ = ChainBySizeAndKey(
      isKnown,
      [&facts](uint32_t i) {
        const FileIdentity& identity = facts.Listed(i).identity;
        return MixDigest(identity.volume, identity.index);
      },
      [&facts](uint32_t a, uint32_t b) {
        return facts.Listed(a).identity == facts.Listed(b).identity;
      });
  nextSameDigest_ = ChainBySizeAndKey(
      isKnown, [&facts](uint32_t i) { return facts.Digest(i); },
      [&facts](uint32_t a, uint32_t b) { return facts.Digest(a) == facts.Digest(b); });
  if (facts.compare().matchAttributes || facts.compare().matchTimes) {
    nextOtherStop_.assign(count, kEnd);
    for (size_t i = count; i-- > 0;) {
      uint32_t next = nextOfSize_[i];
      if (next == kEnd) continue;
      nextOtherStop_[i] =
          facts.StopKeysDiffer(static_cast<uint32_t>(i), next) ? next : nextOtherStop_[next];
    }
  }
}

void SizeChains::Release() {
  std::vector<uint32_t>().swap(bySize_);
  std::vector<uint32_t>().swap(groupEnds_);
}

}  // namespace ostrabel
