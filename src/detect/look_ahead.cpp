#include "detect/look_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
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

// Later files of equal digests that one file is compared with ahead, at most. Files of one class
// hold equal bytes but where a digest collides or a file changed, so one try nearly always does.
constexpr int kConfirmTries = 4;

// Reads of the split into classes: the first of each file this long, each later one twice the
// one before, up to the largest. Threads of the split, each holding a buffer of the largest.
constexpr uint32_t kFirstSplitRead = 65536;
constexpr size_t kFewEnoughToCompare = kConfirmTries;
constexpr uint32_t kLargestSplitRead = 1048576;
constexpr uint32_t kSplitThreads = 4;

// Below this many files the looks run on the calling thread alone.
constexpr size_t kLooksPerThread = 64;
// Neighbouring files that one thread looks at in a row.
constexpr size_t kLooksPerBlock = 32;

// Files of one size that are paired by comparing their keys each with each; a larger group
// sorts the hashes of its keys first.
constexpr size_t kFewEnoughToPair = 8;

// A hash of `value` that goes on from `hash`.
uint64_t Mix(uint64_t hash, uint64_t value) { return Digest64(&value, sizeof value, hash); }

// A digest that two equal byte strings always share, going on from `start`; different ones
// rarely do.
uint64_t Digest(const uint8_t* data, size_t count, uint64_t start = 0) {
  return Digest64(data, count, start);
}

// The path of `file`, as FileName::Path builds it, into `path`, whose memory it reuses.
void AssignPath(const FileName& file, PathString* path) {
  if (!file.folder) {
    *path = file.name;
    return;
  }
  path->assign(file.folder->path);
  *path += kPathSeparator;
  *path += file.name;
}

}  // namespace

template <typename HasKey, typename HashOf, typename Same>
std::vector<uint32_t> LookAhead::ChainBySizeAndKey(const HasKey& hasKey, const HashOf& hashOf,
                                                   const Same& same) const {
  std::vector<uint32_t> next(entries_.size(), kEnd);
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
            break;
          }
        }
      }
      run = runEnd;
    }
    begin = end;
  }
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
  differentBefore_.assign(entries_.size(), 0);
  equalAt_.assign(entries_.size(), kEnd);
  if (options_.confirmPairs) Confirm(fileSystem);
  pool_.reset();
}

void LookAhead::Index(const FileList& fileList) {
  entries_.reserve(static_cast<size_t>(fileList.Count()));
  for (const FileEntry& entry : fileList.entries()) entries_.push_back(&entry);
  // One sort by size for every chain and the split: each looks only within a size.
  std::vector<std::pair<int64_t, uint32_t>> sized;
  sized.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    sized.emplace_back(entries_[i]->size, static_cast<uint32_t>(i));
  }
  std::sort(sized.begin(), sized.end());
  nextOfSize_.assign(entries_.size(), kEnd);
  for (size_t run = 0; run < sized.size();) {
    size_t end = run + 1;
    while (end < sized.size() && sized[end].first == sized[run].first) ++end;
    // A file alone in its size is never compared, and no chain reaches it.
    if (end - run > 1) {
      for (size_t k = run; k < end; ++k) {
        if (k + 1 < end) nextOfSize_[sized[k].second] = sized[k + 1].second;
        bySize_.push_back(sized[k].second);
      }
      sizeGroupEnds_.push_back(static_cast<uint32_t>(bySize_.size()));
    }
    run = end;
  }
}

void LookAhead::Gather(FileSystem& fileSystem, std::deque<ListedFile> listings) {
  known_.assign(entries_.size(), 0);
  digests_.assign(entries_.size(), 0);
  if (options_.compare.matchAttributes) attributes_.assign(entries_.size(), FileAttributes());
  // The scan's description stands for the look's own, but for what /a compares, which a
  // listing does not hold.
  const bool describe = listings.empty() || options_.compare.matchAttributes;
  if (describe) {
    facts_.assign(entries_.size(), ListedFile());
  } else {
    facts_ = std::move(listings);
  }
  std::deque<ListedFile>().swap(listings);
  // Only a file that shares its size with another is ever compared.
  std::vector<uint32_t> wanted;
  wanted.reserve(bySize_.size());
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
  std::atomic<int32_t> looked{0};
  const int32_t looks = static_cast<int32_t>(wanted.size());
  // Each thread takes a run of neighbours in list order at a time: they mostly share a folder,
  // which a thread then reaches once for all of them.
  const size_t blocks = (wanted.size() + kLooksPerBlock - 1) / kLooksPerBlock;
  if (options_.placesFirst) {
    placed_.assign(entries_.size(), 0);
    places_.assign(entries_.size(), 0);
  }
  RunParallel(fileSystem, blocks, threads, [&](size_t block, uint32_t worker) {
    const size_t end = std::min(wanted.size(), (block + 1) * kLooksPerBlock);
    for (size_t w = block * kLooksPerBlock; w < end; ++w) {
      Look(fileSystem, wanted[w], describe, options_.placesFirst);
    }
    // The live line belongs to the caller's thread, which is worker 0.
    int32_t done = looked += static_cast<int32_t>(end - block * kLooksPerBlock);
    if (worker == 0) reporter_.Progress("Reading ahead: %i of %i files", done, looks);
  });
  if (options_.placesFirst) Settle(fileSystem, describe);
}

void LookAhead::Settle(FileSystem& fileSystem, bool describe) {
  settledSizes_.assign(sizeGroupEnds_.size(), 0);
  std::vector<uint32_t> unsettled;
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
      // sure that the files keep their bytes in one place before they call them equal.
      for (size_t k = begin; k < end; ++k) digests_[bySize_[k]] = places_[first];
      settledSizes_[group] = 1;
    } else {
      for (size_t k = begin; k < end; ++k) {
        if (placed_[bySize_[k]]) unsettled.push_back(bySize_[k]);
      }
    }
    begin = end;
  }
  // Looked at again, a file is known only if that look succeeds.
  for (uint32_t position : unsettled) known_[position] = 0;
  const uint32_t threads = unsettled.size() < kLooksPerThread ? 1 : fileSystem.ProcessorCount();
  RunParallel(fileSystem, unsettled.size(), threads,
              [&](size_t u, uint32_t) { Look(fileSystem, unsettled[u], describe, false); });
  std::vector<uint8_t>().swap(placed_);
  std::vector<uint64_t>().swap(places_);
}

void LookAhead::Look(FileSystem& fileSystem, uint32_t position, bool describe, bool askPlace) {
  const FileEntry& entry = *entries_[position];
  const bool whole = entry.size <= static_cast<int64_t>(kWholeSize);
  const uint32_t headSize = whole ? kWholeSize : kHeadSize;
  const uint32_t tailSize = whole ? 0 : kTailSize;
  uint8_t buffer[kWholeSize + 1];
  const uint8_t* head = buffer;
  const uint8_t* tail = buffer + headSize;
  FileSample sample;
  // A hint would cost a call for a file that its place may spare every read.
  ReadingFile file(fileSystem, entry.folder.get(), entry.name,
                   askPlace ? ReadPattern::kWhole : SamplePattern(entry.size, headSize, tailSize),
                   describe ? &sample.info : nullptr);
  if (describe && file.opened() && sample.info.size != entry.size) return;
  uint64_t place = 0;
  const bool placed = askPlace && file.DataPlace(entry.size, &place);
  if (placed) {
    placed_[position] = 1;
    places_[position] = place;
  } else if (!ReadOpenSample(file, entry, describe, buffer, headSize, tailSize, &sample)) {
    return;
  }
  ListedFile& facts = facts_[position];
  if (describe) {
    facts.identity = sample.info.identity;
    facts.lastWriteTime = sample.info.lastWriteTime;
    facts.changeTime = sample.info.changeTime;
  }
  if (!placed) {
    digests_[position] = Digest(tail, sample.tailCount, Digest(head, sample.headCount));
    if (askPlace) placed_[position] = 0;
  }
  if (describe && options_.compare.matchAttributes)
    attributes_[position] = AttributesOf(sample.info);
  known_[position] = 1;
}

void LookAhead::Split(FileSystem& fileSystem) {
  // Files of one size whose samples agree, where the samples leave bytes unread: only reading
  // those tells them apart. Each group is split into classes by a digest that goes on chunk by
  // chunk, every member read once, and a member alone in its class is read no further; so the
  // reads grow with the bytes of a group, not with the square of its files.
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  std::vector<uint32_t> live;
  // Kept from one group to the next; each is written before it is read.
  std::vector<std::unique_ptr<uint8_t[]>> buffers(kSplitThreads);
  size_t begin = 0;
  for (size_t group = 0; group < sizeGroupEnds_.size(); ++group) {
    const size_t groupBegin = begin;
    const size_t groupEnd = sizeGroupEnds_[group];
    begin = groupEnd;
    // A group that shares one place holds one set of bytes already, and a file whose sample
    // is all of it has no bytes left to read.
    if ((!settledSizes_.empty() && settledSizes_[group]) ||
        entries_[bySize_[groupBegin]]->size <= static_cast<int64_t>(kWholeSize)) {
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
                           std::vector<std::unique_ptr<uint8_t[]>>* buffers) {
  std::vector<uint32_t>& live = *members;
  const int64_t size = entries_[live.front()]->size;
  // The middle of the files: the sample holds their first and last bytes already.
  const int64_t end = size - kTailSize;
  uint32_t read = kFirstSplitRead;
  std::vector<std::pair<uint64_t, uint32_t>> byDigest;
  byDigest.reserve(live.size());
  for (int64_t offset = kHeadSize; offset < end && live.size() > 1;) {
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(read, end - offset));
    uint32_t threads = std::min<uint32_t>(std::min(fileSystem.ProcessorCount(), kSplitThreads),
                                          static_cast<uint32_t>(live.size()));
    RunParallel(fileSystem, live.size(), threads, [&](size_t m, uint32_t worker) {
      if (worker == 0)
        reporter_.Progress("Reading ahead: %I64i MB of files of one size", MegabytesRead());
      uint32_t position = live[m];
      std::unique_ptr<uint8_t[]>& buffer = (*buffers)[worker];
      // Not zeroed: the read fills what the digest takes.
      if (!buffer) buffer.reset(new uint8_t[kLargestSplitRead]);
      FileInformation info;
      const FileEntry& entry = *entries_[position];
      ReadingFile file(fileSystem, entry.folder.get(), entry.name, ReadPattern::kWhole, &info);
      // A file that is no longer as its facts describe it is left to the comparison.
      if (!file.opened() || !AsSeen(info, position) ||
          file.ReadAt(offset, buffer.get(), count) != count) {
        known_[position] = 0;
        return;
      }
      digests_[position] = Digest(buffer.get(), count, digests_[position]);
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
  const size_t count = entries_.size();
  nextUnknown_.assign(count, kEnd);
  for (size_t i = count; i-- > 0;) {
    uint32_t next = nextOfSize_[i];
    if (next != kEnd) nextUnknown_[i] = known_[next] ? nextUnknown_[next] : next;
  }
  // Each chain stays within a size, so its keys leave the size out.
  auto always = [](uint32_t) { return true; };
  auto isKnown = [this](uint32_t i) { return known_[i] != 0; };
  PathString path;
  nextSamePath_ = ChainBySizeAndKey(
      always,
      [this, &path](uint32_t i) {
        AssignPath(*entries_[i], &path);
        return Digest64(path.data(), path.size() * sizeof(PathChar), 0);
      },
      [this](uint32_t a, uint32_t b) { return entries_[a]->SamePath(*entries_[b]); });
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

void LookAhead::Confirm(FileSystem& fileSystem) {
  std::vector<uint32_t> pairs;
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint32_t candidate = nextSameDigest_[i];
    if (candidate != kEnd && LooksEqual(static_cast<uint32_t>(i), candidate)) {
      pairs.push_back(static_cast<uint32_t>(i));
    }
  }
  uint32_t threads = pairs.size() < 2 ? 1 : std::min(fileSystem.ProcessorCount(), kConfirmThreads);
  std::vector<std::unique_ptr<uint8_t[]>> scratch(threads);
  std::atomic<int32_t> started{0};
  const int32_t count = static_cast<int32_t>(pairs.size());
  // Runs of neighbours, as the looks take them: the first files of a run mostly share a folder.
  const size_t blocks = (pairs.size() + kLooksPerBlock - 1) / kLooksPerBlock;
  RunParallel(fileSystem, blocks, threads, [&](size_t block, uint32_t worker) {
    const size_t end = std::min(pairs.size(), (block + 1) * kLooksPerBlock);
    if (!scratch[worker]) scratch[worker] = std::make_unique<uint8_t[]>(2 * kSameContentChunk);
    for (size_t p = block * kLooksPerBlock; p < end; ++p) {
      int32_t done = ++started;
      if (worker == 0) reporter_.Progress("Comparing ahead: %i of %i files", done, count);
      ConfirmOne(fileSystem, pairs[p], scratch[worker].get());
    }
  });
}

void LookAhead::ConfirmOne(FileSystem& fileSystem, uint32_t file, uint8_t* scratch) {
  // Along the later files of equal digests until one is equal: files that differ only where
  // no digest looks would otherwise each be compared by the search.
  uint32_t candidate = nextSameDigest_[file];
  for (int tries = 0; tries < kConfirmTries && LooksEqual(file, candidate); ++tries) {
    FileInformation infoA;
    FileInformation infoB;
    ContentMatch match = SameContent(fileSystem, *entries_[file], *entries_[candidate],
                                     entries_[file]->size, &infoA, &infoB, scratch);
    if (match == ContentMatch::kUnknown || !AsSeen(infoA, file) || !AsSeen(infoB, candidate)) {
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
  return known_[file] && known_[candidate] && !entries_[file]->SamePath(*entries_[candidate]) &&
         JudgeFacts(FactsAt(file), FactsAt(candidate), options_.compare) == Verdict::kUnsure &&
         digests_[file] == digests_[candidate];
}

Verdict LookAhead::Judge(uint32_t file, const FileName& name, uint32_t candidate) const {
  // One path twice is the comparison's own first rule, and it reads nothing.
  if (!known_[file] || !known_[candidate] || entries_[candidate]->SamePath(name)) {
    return Verdict::kUnsure;
  }
  Verdict verdict = JudgeFacts(FactsAt(file), FactsAt(candidate), options_.compare);
  if (verdict != Verdict::kUnsure) return verdict;
  if (digests_[file] != digests_[candidate]) return Verdict::kContentDiffers;
  if (candidate < differentBefore_[file]) return Verdict::kContentDiffers;
  if (candidate == equalAt_[file]) return Verdict::kContentEqual;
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
