#include "detect/comparisons_ahead.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "detect/file_reads.h"

namespace ostrabel {
namespace {

constexpr uint32_t kEnd = LookFacts::kEnd;

// Threads that compare files ahead, at most, each holding two read buffers of up to
// kSameContentChunk: from a cold cache, more reads in flight read the disk faster (16 against 4
// took a third less time over 1.5 GB of pairs on XFS); out of a warm cache they copy no slower.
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

using Found = ComparisonsAhead::Found;
using EqualPair = ComparisonsAhead::EqualPair;

}  // namespace

// One run of the comparisons: the pairs to compare, how they are taken in runs and blocks, and
// the threads' scratch space.
class ComparisonsAhead::Round {
 public:
  Round(FileSystem& fileSystem, const LookFacts& facts, const SizeChains& chains,
        ReadThreads& threads, Reporter& reporter)
      : fileSystem_(fileSystem),
        facts_(facts),
        chains_(chains),
        threads_(threads),
        reporter_(reporter) {}

  // Keeps of `pairs` the ones that the comparisons would have compared: each file with the next
  // later one of its digests.
  void KeepCompared(std::vector<EqualPair>* pairs) const;
  // Chooses, in list order, the files to compare with the next later one of their digests: all
  // but those of `settled`, which the looks answered.
  void Choose(const std::vector<Found>& settled);
  // Compares the chosen files; returns what it found of each, in their order.
  std::vector<Found> Compare();

 private:
  // Takes the chosen pairs in runs: where a pair's later file is the earlier file of the next
  // pair, the run of them is compared along, in parts of kFilesAlong files (each part's last file
  // is the next one's first); every other pair on its own. Then the parts in blocks of
  // neighbours.
  void PlanRuns();
  void PlanBlocks();
  // The pairs of one block, on the thread `worker`, into `compared`.
  void CompareBlock(size_t block, uint32_t worker, std::vector<Found>* compared,
                    std::atomic<int32_t>* started) const;
  // Compares the file at `file` ahead with the later files of its digests, with `firstPart` by
  // its first part alone, which ConfirmLaterParts goes on from; `scratch` holds
  // 2 * SameContentBuffer(n) bytes, n at least the file's size, for the caller's thread alone.
  Found ConfirmOne(uint32_t file, uint8_t* scratch, bool firstPart = false) const;
  // As ConfirmOne for each of `count` files of `files` with the one after it there, its next
  // later file of its digests, reading each file once; fills `found` with count - 1 answers.
  void ConfirmAlong(const uint32_t* files, size_t count, Found* found, uint8_t* scratch) const;
  // Compares the bytes after the first part of each pair of `compared` longer than splitAbove_
  // and found equal so far, on up to `threads` threads; a pair found unequal, or whose files
  // changed, is no longer equal there.
  void ConfirmLaterParts(std::vector<Found>* compared, uint32_t threads);

  FileSystem& fileSystem_;
  const LookFacts& facts_;
  const SizeChains& chains_;
  ReadThreads& threads_;
  Reporter& reporter_;
  // The chosen files, in list order, the largest and their bytes, and above what size a pair
  // is compared in parts, with how many later parts there are.
  std::vector<uint32_t> pairs_;
  int64_t largest_ = 0;
  int64_t splitAbove_ = 0;
  size_t laterParts_ = 0;
  uint32_t processors_ = 1;
  // The pairs by part, in list order of each part's first; where each part ends in runs_, and
  // where each block of parts ends.
  std::vector<uint32_t> runs_;
  std::vector<size_t> partEnds_;
  std::vector<size_t> blockEnds_;
  // One block for all threads, each its own `scratchSize_` bytes by its number.
  std::unique_ptr<uint8_t[]> scratch_;
  size_t scratchSize_ = 0;
};

void ComparisonsAhead::Run(FileSystem& fileSystem, const LookFacts& facts, const SizeChains& chains,
                           ReadThreads& threads, Reporter& reporter,
                           std::vector<EqualPair> lookedEqual, std::vector<EqualPair> sharedPairs) {
  Round round(fileSystem, facts, chains, threads, reporter);
  // A look compared its file with the latest earlier one of its digests looked at before it,
  // which files looked at later on other threads may have come between; a size's files proved
  // to share one place are each the next of its digests, but for other names of one file and
  // files the options keep apart.
  round.KeepCompared(&lookedEqual);
  round.KeepCompared(&sharedPairs);
  // The pairs compared at their looks and those their places proved, in list order, and no file
  // in both: the files of the looks read whole are never placed.
  std::vector<Found> settled;
  settled.reserve(lookedEqual.size() + sharedPairs.size());
  for (const EqualPair& pair : lookedEqual)
    settled.push_back(Found{pair.first, pair.second, 0, false});
  for (const EqualPair& pair : sharedPairs)
    settled.push_back(Found{pair.first, pair.second, 0, true});
  std::sort(settled.begin(), settled.end(),
            [](const Found& a, const Found& b) { return a.file < b.file; });
  std::vector<EqualPair>().swap(lookedEqual);
  std::vector<EqualPair>().swap(sharedPairs);
  round.Choose(settled);
  const std::vector<Found> compared = round.Compare();
  // Both in list order, and no file in both.
  auto answers = [](const Found& one) { return one.equalAt != kEnd || one.differentBefore != 0; };
  size_t kept = settled.size();
  for (const Found& one : compared) kept += answers(one);
  found_.reserve(kept);
  auto next = compared.begin();
  for (const Found& one : settled) {
    for (; next != compared.end() && next->file < one.file; ++next) {
      if (answers(*next)) found_.push_back(*next);
    }
    found_.push_back(one);
  }
  for (; next != compared.end(); ++next) {
    if (answers(*next)) found_.push_back(*next);
  }
}

const ComparisonsAhead::Found* ComparisonsAhead::FoundOf(uint32_t file) const {
  auto at = std::lower_bound(found_.begin(), found_.end(), file,
                             [](const Found& found, uint32_t f) { return found.file < f; });
  return at != found_.end() && at->file == file ? &*at : nullptr;
}

bool ComparisonsAhead::SharesData(uint32_t file, uint32_t candidate) const {
  const Found* found = FoundOf(file);
  return found != nullptr && found->equalAt == candidate && found->sharesData;
}

void ComparisonsAhead::Round::KeepCompared(std::vector<EqualPair>* pairs) const {
  std::vector<EqualPair> kept;
  for (const EqualPair& pair : *pairs) {
    if (chains_.NextSameDigest(pair.first) == pair.second &&
        facts_.LooksEqual(pair.first, pair.second)) {
      kept.push_back(pair);
    }
  }
  std::sort(kept.begin(), kept.end());
  pairs->swap(kept);
}

void ComparisonsAhead::Round::Choose(const std::vector<Found>& settled) {
  int64_t pairBytes = 0;
  auto known = settled.begin();
  for (size_t i = 0; i < facts_.count(); ++i) {
    const uint32_t file = static_cast<uint32_t>(i);
    uint32_t candidate = chains_.NextSameDigest(file);
    if (candidate == kEnd || !facts_.LooksEqual(file, candidate)) continue;
    while (known != settled.end() && known->file < file) ++known;
    if (known != settled.end() && known->file == file) continue;
    pairs_.push_back(file);
    largest_ = std::max(largest_, facts_.Record(file).size);
    pairBytes += facts_.Record(file).size;
  }
  processors_ = std::min(fileSystem_.ProcessorCount(), kConfirmThreads);
  splitAbove_ = std::max(kPartBytes, pairBytes / processors_);
  for (uint32_t file : pairs_) {
    const int64_t size = facts_.Record(file).size;
    if (size > splitAbove_) laterParts_ += static_cast<size_t>((size - 1) / kPartBytes);
  }
}

std::vector<Found> ComparisonsAhead::Round::Compare() {
  PlanRuns();
  PlanBlocks();
  std::vector<Found> compared(pairs_.size());
  const size_t blocks = blockEnds_.size();
  // No more threads than blocks, or than the later parts of large pairs, each with buffers no
  // larger than the largest pair needs.
  const uint32_t threads = static_cast<uint32_t>(std::min<size_t>(processors_, blocks));
  const uint32_t partThreads = static_cast<uint32_t>(std::min<size_t>(processors_, laterParts_));
  scratchSize_ = 2 * static_cast<size_t>(SameContentBuffer(largest_));
  // One block for all threads, taken on the caller's, as the split's buffers are. Not zeroed:
  // the reads fill what is compared.
  scratch_.reset(new uint8_t[scratchSize_ * std::max<uint32_t>({threads, partThreads, 1})]);
  std::atomic<int32_t> started{0};
  threads_.Run(blocks, threads, [&](size_t block, uint32_t worker) {
    CompareBlock(block, worker, &compared, &started);
  });
  ConfirmLaterParts(&compared, partThreads);
  scratch_.reset();
  std::vector<uint32_t>().swap(pairs_);
  return compared;
}

void ComparisonsAhead::Round::PlanRuns() {
  std::vector<uint32_t> following(pairs_.size(), kEnd);
  std::vector<uint8_t> followsOne(pairs_.size());
  for (size_t p = 0; p < pairs_.size(); ++p) {
    if (facts_.Record(pairs_[p]).size > kLargestAlong) continue;
    const uint32_t candidate = chains_.NextSameDigest(pairs_[p]);
    auto at = std::lower_bound(pairs_.begin(), pairs_.end(), candidate);
    if (at != pairs_.end() && *at == candidate) {
      following[p] = static_cast<uint32_t>(at - pairs_.begin());
      followsOne[following[p]] = 1;
    }
  }
  runs_.reserve(pairs_.size());
  for (size_t p = 0; p < pairs_.size(); ++p) {
    if (followsOne[p]) continue;
    size_t inPart = 0;
    for (uint32_t q = static_cast<uint32_t>(p); q != kEnd; q = following[q]) {
      runs_.push_back(q);
      if (++inPart == kFilesAlong - 1) {
        partEnds_.push_back(runs_.size());
        inPart = 0;
      }
    }
    if (inPart > 0) partEnds_.push_back(runs_.size());
  }
}

void ComparisonsAhead::Round::PlanBlocks() {
  // Blocks of neighbouring parts, as the looks take them: the first files of a block mostly
  // share a folder. A block of large files ends sooner, so that their reads spread over the
  // threads: a block of pairs of gigabytes would keep one thread reading while the others wait.
  for (size_t part = 0, inBlock = 0, bytes = 0; part < partEnds_.size(); ++part) {
    const size_t first = part == 0 ? 0 : partEnds_[part - 1];
    inBlock += partEnds_[part] - first;
    bytes += (partEnds_[part] - first + 1) *
             static_cast<size_t>(facts_.Record(pairs_[runs_[first]]).size);
    if (inBlock >= kPairsPerBlock || bytes >= kBytesPerBlock || part + 1 == partEnds_.size()) {
      blockEnds_.push_back(part + 1);
      inBlock = 0;
      bytes = 0;
    }
  }
}

void ComparisonsAhead::Round::CompareBlock(size_t block, uint32_t worker,
                                           std::vector<Found>* compared,
                                           std::atomic<int32_t>* started) const {
  uint8_t* const buffers = scratch_.get() + worker * scratchSize_;
  const int32_t count = static_cast<int32_t>(pairs_.size());
  uint32_t files[kFilesAlong];
  Found found[kFilesAlong - 1];
  for (size_t part = block == 0 ? 0 : blockEnds_[block - 1]; part < blockEnds_[block]; ++part) {
    const size_t first = part == 0 ? 0 : partEnds_[part - 1];
    const size_t inPart = partEnds_[part] - first;
    int32_t done = *started += static_cast<int32_t>(inPart);
    if (worker == 0) reporter_.Progress("Comparing ahead: %i of %i files", done, count);
    if (inPart == 1) {
      const uint32_t file = pairs_[runs_[first]];
      (*compared)[runs_[first]] = ConfirmOne(file, buffers, facts_.Record(file).size > splitAbove_);
      continue;
    }
    for (size_t k = 0; k < inPart; ++k) files[k] = pairs_[runs_[first + k]];
    files[inPart] = chains_.NextSameDigest(files[inPart - 1]);
    ConfirmAlong(files, inPart + 1, found, buffers);
    for (size_t k = 0; k < inPart; ++k) (*compared)[runs_[first + k]] = found[k];
  }
}

void ComparisonsAhead::Round::ConfirmLaterParts(std::vector<Found>* compared, uint32_t threads) {
  const int64_t splitAbove = splitAbove_;
  uint8_t* const scratch = scratch_.get();
  const size_t scratchSize = scratchSize_;
  std::vector<Found*> large;
  for (Found& one : *compared) {
    if (one.equalAt != kEnd && !one.sharesData && facts_.Record(one.file).size > splitAbove) {
      large.push_back(&one);
    }
  }
  if (large.empty()) return;
  // Each later part of each pair, pair after pair.
  std::vector<std::pair<uint32_t, uint32_t>> parts;
  for (size_t p = 0; p < large.size(); ++p) {
    const int64_t count = (facts_.Record(large[p]->file).size - 1) / kPartBytes + 1;
    for (int64_t part = 1; part < count; ++part) {
      parts.emplace_back(static_cast<uint32_t>(p), static_cast<uint32_t>(part));
    }
  }
  auto stopped = std::make_unique<std::atomic<bool>[]>(large.size());
  // Set by the part that stopped a pair, for the pairs it found to differ.
  std::vector<uint8_t> differ(large.size());
  threads_.Run(parts.size(), threads, [&](size_t k, uint32_t worker) {
    const uint32_t p = parts[k].first;
    if (stopped[p].load(std::memory_order_relaxed)) return;
    const uint32_t file = large[p]->file;
    const uint32_t candidate = large[p]->equalAt;
    const int64_t size = facts_.Record(file).size;
    const int64_t begin = parts[k].second * kPartBytes;
    FileInformation infoA;
    FileInformation infoB;
    const FileIdentity expected[] = {facts_.Listed(file).identity,
                                     facts_.Listed(candidate).identity};
    ContentMatch match =
        SameContentPart(fileSystem_, facts_.Record(file), facts_.Record(candidate), size, begin,
                        std::min(size, begin + kPartBytes), stopped[p], &infoA, &infoB,
                        scratch + worker * scratchSize, expected);
    const bool asSeen = facts_.AsSeen(infoA, file) && facts_.AsSeen(infoB, candidate);
    if (match == ContentMatch::kEqual && asSeen) return;
    // A part stopped by another answers nothing of its own.
    if (!stopped[p].exchange(true)) differ[p] = match == ContentMatch::kDifferent && asSeen;
  });
  for (size_t p = 0; p < large.size(); ++p) {
    if (!stopped[p].load()) continue;
    // Unequal, or unknown: the search compares the file with the later ones itself.
    if (differ[p]) large[p]->differentBefore = chains_.NextSameDigest(large[p]->equalAt);
    large[p]->equalAt = kEnd;
  }
}

Found ComparisonsAhead::Round::ConfirmOne(uint32_t file, uint8_t* scratch, bool firstPart) const {
  Found found;
  found.file = file;
  const std::atomic<bool> never{false};
  // Along the later files of equal digests until one is equal: files that differ only where
  // no digest looks would otherwise each be compared by the search.
  uint32_t candidate = chains_.NextSameDigest(file);
  for (int tries = 0; tries < kConfirmTries && facts_.LooksEqual(file, candidate); ++tries) {
    FileInformation infoA;
    FileInformation infoB;
    const int64_t size = facts_.Record(file).size;
    const FileIdentity expected[] = {facts_.Listed(file).identity,
                                     facts_.Listed(candidate).identity};
    ContentMatch match =
        SameContentPart(fileSystem_, facts_.Record(file), facts_.Record(candidate), size, 0,
                        firstPart ? kPartBytes : size, never, &infoA, &infoB, scratch, expected);
    if (match == ContentMatch::kUnknown || !facts_.AsSeen(infoA, file) ||
        !facts_.AsSeen(infoB, candidate)) {
      return found;
    }
    if (match == ContentMatch::kEqual || match == ContentMatch::kShared) {
      found.equalAt = candidate;
      found.sharesData = match == ContentMatch::kShared;
      return found;
    }
    candidate = chains_.NextSameDigest(candidate);
    found.differentBefore = candidate;
    if (candidate == kEnd) return found;
  }
  return found;
}

void ComparisonsAhead::Round::ConfirmAlong(const uint32_t* files, size_t count, Found* found,
                                           uint8_t* scratch) const {
  const FileRecord* entries[kFilesAlong];
  FileIdentity expected[kFilesAlong];
  FileInformation infos[kFilesAlong];
  ContentMatch matches[kFilesAlong - 1];
  for (size_t k = 0; k < count; ++k) {
    entries[k] = &facts_.Record(files[k]);
    expected[k] = facts_.Listed(files[k]).identity;
  }
  SameContentAlong(fileSystem_, entries, count, facts_.Record(files[0]).size, infos, matches,
                   scratch, expected);
  for (size_t k = 0; k + 1 < count; ++k) {
    found[k] = Found();
    found[k].file = files[k];
    if (!facts_.AsSeen(infos[k], files[k]) || !facts_.AsSeen(infos[k + 1], files[k + 1])) continue;
    if (matches[k] == ContentMatch::kEqual || matches[k] == ContentMatch::kShared) {
      found[k].equalAt = files[k + 1];
      found[k].sharesData = matches[k] == ContentMatch::kShared;
    } else if (matches[k] == ContentMatch::kDifferent) {
      // Equal digests but other bytes, which only a digest that collides or a changed file
      // gives: the file goes on to its later candidates as it would alone.
      found[k] = ConfirmOne(files[k], scratch);
    }
  }
}

}  // namespace ostrabel
