// The files of each size that more than one file has, and the chains that walk them: for each
// file, the next later file of its size, and once the looks are done, the next later one of its
// size that has no facts, bears its path, is the same file, has its digests, or has other
// attributes or times than the options allow.
#ifndef OSTRABEL_DETECT_SIZE_CHAINS_H_
#define OSTRABEL_DETECT_SIZE_CHAINS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/look_facts.h"

namespace ostrabel {

class SizeChains {
 public:
  static constexpr uint32_t kEnd = LookFacts::kEnd;

  // Groups the files of `facts`' list by size, each group in list order.
  explicit SizeChains(const LookFacts& facts);
  SizeChains(const SizeChains&) = delete;
  SizeChains& operator=(const SizeChains&) = delete;

  // The next file after `position` in list order that has its size, or kEnd.
  uint32_t NextOfSize(uint32_t position) const { return nextOfSize_[position]; }

  // Until Release: the groups of one size, as `groups()` of them; group g holds the positions
  // Member(GroupBegin(g)) to Member(GroupEnd(g) - 1), in list order.
  size_t groups() const { return groupEnds_.size(); }
  size_t GroupBegin(size_t group) const { return group == 0 ? 0 : groupEnds_[group - 1]; }
  size_t GroupEnd(size_t group) const { return groupEnds_[group]; }
  uint32_t Member(size_t k) const { return bySize_[k]; }

  // Makes the chains from what the looks left in `facts`.
  void Link(const LookFacts& facts);
  // Lets the groups go once the chains are made.
  void Release();

  // The next later file of the same size as the file at `position` that has no facts, bears
  // its path, is the same file under another name, has its digests, or (where the options
  // compare them, else kEnd) differs in attributes or times; kEnd where none does.
  uint32_t NextUnknown(uint32_t position) const { return At(nextUnknown_, position); }
  uint32_t NextSamePath(uint32_t position) const { return At(nextSamePath_, position); }
  uint32_t NextSameFile(uint32_t position) const { return At(nextSameFile_, position); }
  uint32_t NextSameDigest(uint32_t position) const { return At(nextSameDigest_, position); }
  bool ComparesStopKeys() const { return !nextOtherStop_.empty(); }
  uint32_t NextOtherStop(uint32_t position) const { return nextOtherStop_[position]; }

 private:
  // chain[position], or kEnd where the chain links no file at all and so was not kept.
  static uint32_t At(const std::vector<uint32_t>& chain, uint32_t position) {
    return chain.empty() ? kEnd : chain[position];
  }

  // Fills nextOfSize_, bySize_ and groupEnds_ from `count` files sorted by size, then by
  // position: the k-th of them has the size sizeAt(k) and the position positionAt(k).
  template <typename SizeAt, typename PositionAt>
  void GroupBySize(size_t count, const SizeAt& sizeAt, const PositionAt& positionAt);
  // For each position, the next later position of its size whose key equals its own, or kEnd.
  // hasKey(i) tells whether position i has a key, hashOf(i) gives a hash of it that equal keys
  // share, and same(a, b) compares the keys of two positions of one size exactly.
  template <typename HasKey, typename HashOf, typename Same>
  std::vector<uint32_t> ChainBySizeAndKey(const HasKey& hasKey, const HashOf& hashOf,
                                          const Same& same) const;

  size_t count_;
  std::vector<uint32_t> nextOfSize_;
  // Until Release: the positions of each size that more than one file has, size by size and
  // each size in list order, and where in bySize_ each size's files end.
  std::vector<uint32_t> bySize_;
  std::vector<uint32_t> groupEnds_;
  // Empty, not all kEnd, where no file has one (see At), as is usual for all but the digests.
  std::vector<uint32_t> nextUnknown_;
  std::vector<uint32_t> nextSamePath_;
  std::vector<uint32_t> nextSameFile_;
  std::vector<uint32_t> nextSameDigest_;
  std::vector<uint32_t> nextOtherStop_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_SIZE_CHAINS_H_
