#include "detect/looks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>

#include "detect/comparisons_ahead.h"
#include "detect/digest.h"
#include "detect/file_reads.h"
#include "fs/handles.h"

namespace ostrabel {
namespace {

// Looks that each thread of the looks is given at least: below this many files they run on the
// calling thread alone, and a tree of a few hundred keeps no more threads than it needs.
constexpr size_t kLooksPerThread = 64;

// The bytes of a file of `size` bytes that its look's sample covers: all of a file read whole,
// else its first bytes alone. Its last bytes, read later where its first agree with another's,
// are never kept: each run reads them again, so that a sample from the cache is always one that
// a look of the same bytes gives.
CachedDigests SampleShape(int64_t size) {
  CachedDigests shape;
  shape.headBytes =
      size <= static_cast<int64_t>(kWholeSize) ? static_cast<uint32_t>(size) : kHeadSize;
  return shape;
}

// The threads for `looks` looks on a machine of `processors`: one for each kLooksPerThread of them.
uint32_t LookThreads(size_t looks, uint32_t processors) {
  return static_cast<uint32_t>(
      std::min<size_t>(processors, (looks + kLooksPerThread - 1) / kLooksPerThread));
}

}  // namespace

bool Looks::LookedAtTogether(size_t files, int64_t size) {
  return files <= kLookedTogether && files * static_cast<size_t>(size) <= kTogetherBytes;
}

Looks::Looks(FileSystem& fileSystem, LookFacts& facts, const SizeChains& chains,
             ReadThreads& threads, Reporter& reporter, bool confirmPairs, bool placesFirst,
             DigestCache* cache)
    : fileSystem_(fileSystem),
      facts_(facts),
      chains_(chains),
      threads_(threads),
      reporter_(reporter),
      confirmPairs_(confirmPairs),
      placesFirst_(placesFirst),
      cache_(cache) {}

void Looks::Run(std::deque<ListedFile> listings) {
  const size_t count = facts_.count();
  // The scan's description stands for the look's own, but for what /a compares, which a
  // listing does not hold.
  describe_ = facts_.Start(std::move(listings));
  size_t wholeLooks = 0;
  const int32_t looks = MarkLooks(&wholeLooks);
  const uint32_t threads = LookThreads(static_cast<size_t>(looks), fileSystem_.ProcessorCount());
  // The later files of a size looked at together, each at the look of the first file of its
  // size: read-only while the looks run, so that their own blocks skip them. Those sizes need no
  // split: each was read whole.
  std::vector<bool> withFirst;
  const size_t togetherBytes = MarkTogether(&withFirst);
  // The comparisons ahead start at the looks for the files read whole, whose bytes are at hand
  // then: the later file of a pair is not read again.
  if (confirmPairs_ && (wholeLooks > 1 || togetherBytes > 0)) {
    looked_ = std::make_unique<LookedFiles>(wholeLooks);
  }
  // One block for all threads, taken on the caller's, as the split's buffers are. Not zeroed:
  // only the bytes read are compared.
  std::unique_ptr<uint8_t[]> together(new uint8_t[togetherBytes * std::max<uint32_t>(threads, 1)]);
  std::atomic<int32_t> lookedAt{0};
  // Each thread takes a run of neighbours in list order at a time: they mostly share a folder,
  // which a thread then reaches once for all of them.
  const size_t blocks = (count + kLooksPerBlock - 1) / kLooksPerBlock;
  if (placesFirst_) {
    placed_.assign(count, 0);
    places_.assign(count, 0);
  }
  // And one for the looks of each thread's block.
  std::unique_ptr<uint8_t[]> lookBuffers(
      new uint8_t[kThreadLookBytes * std::max<uint32_t>(threads, 1)]);
  threads_.Run(blocks, threads, [&](size_t block, uint32_t worker) {
    const size_t end = std::min(count, (block + 1) * kLooksPerBlock);
    int32_t inBlock = 0;
    Asked asked[kLooksPerBlock] = {};
    size_t plain = 0;
    for (size_t i = block * kLooksPerBlock; i < end; ++i) {
      const uint32_t position = static_cast<uint32_t>(i);
      // Before the file's mark, which the first file's look writes.
      if (!withFirst.empty() && withFirst[i]) continue;
      const uint8_t mark = facts_.Mark(position);
      if (mark == 0) continue;
      if ((mark & kFirstOfTogether) != 0) {
        inBlock +=
            static_cast<int32_t>(LookTogether(position, together.get() + worker * togetherBytes));
        continue;
      }
      ++inBlock;
      // A file whose place is asked first needs no digest where its place settles it.
      if (!placesFirst_ && FromCache(position)) continue;
      asked[plain++] = Asked{position, placesFirst_, mark == kToLookAfterOthers};
    }
    LookInBatches(asked, plain, lookBuffers.get() + worker * kThreadLookBytes);
    // The live line belongs to the caller's thread, which is worker 0.
    int32_t done = lookedAt += inBlock;
    if (worker == 0 && inBlock > 0)
      reporter_.Progress("Reading ahead: %i of %i files", done, looks);
  });
  if (placesFirst_) {
    Settle();
  } else {
    ReadTails(std::vector<bool>());
  }
  if (looked_) lookedEqual_ = looked_->TakeEqual();
  looked_.reset();
}

void Looks::DiskOrder(const uint32_t* positions, size_t count, size_t* order) const {
  for (size_t k = 0; k < count; ++k) order[k] = k;
  // Without the listing's identities the files are described only as they are opened.
  if (describe_) return;
  std::stable_sort(order, order + count, [&](size_t a, size_t b) {
    const FileIdentity& one = facts_.Listed(positions[a]).identity;
    const FileIdentity& other = facts_.Listed(positions[b]).identity;
    return one.volume != other.volume ? one.volume < other.volume : one.index < other.index;
  });
}

FileStamp Looks::ListedStamp(uint32_t position) const {
  const ListedFile& listed = facts_.Listed(position);
  return FileStamp{listed.identity, facts_.Record(position).size, listed.lastWriteTime,
                   listed.changeTime};
}

const CachedDigests* Looks::Cached(uint32_t position) const {
  if (cache_ == nullptr || describe_) return nullptr;
  const CachedDigests* found = cache_->Find(ListedStamp(position));
  if (found == nullptr || !found->hasSample) return nullptr;
  const CachedDigests shape = SampleShape(facts_.Record(position).size);
  if (found->headBytes != shape.headBytes || found->tailBytes != shape.tailBytes) return nullptr;
  return found;
}

bool Looks::FromCache(uint32_t position) {
  const CachedDigests* found = Cached(position);
  if (found == nullptr) return false;
  // The value a look of the same bytes gives: equal to another file's, it only sends the two to
  // their comparison, which reads them; different, it tells them apart as a look would.
  facts_.Digest(position) = static_cast<uint32_t>(found->sample);
  facts_.Mark(position) = 1;
  return true;
}

void Looks::Remember(uint32_t position, const FileInformation& info, const CachedDigests& digests,
                     Learned* learned) const {
  if (cache_ == nullptr) return;
  // What was read must be of the file the stamp names, which the listing alone does not show of
  // a file opened by its name.
  if (!describe_ && !facts_.Shows(info, position)) return;
  learned->stamps[learned->count] = ListedStamp(position);
  learned->digests[learned->count++] = digests;
}

void Looks::Keep(const Learned& learned) {
  static_assert(kLookedTogether <= kMostLearned && kLooksPerBlock <= kMostLearned,
                "what one batch learns fits");
  if (learned.count > 0) cache_->Record(learned.stamps, learned.digests, learned.count);
}

int32_t Looks::MarkLooks(size_t* wholeLooks) {
  const size_t count = facts_.count();
  // Only a file that shares its size with another is ever compared; and only one that a file of
  // its size comes before can be compared at its look.
  for (size_t i = 0; i < count; ++i) {
    const uint32_t position = static_cast<uint32_t>(i);
    const uint32_t next = chains_.NextOfSize(position);
    if (next == LookFacts::kEnd) continue;
    if (facts_.Mark(position) == 0) facts_.Mark(position) = kToLook;
    facts_.Mark(next) = kToLookAfterOthers;
  }
  int32_t looks = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t position = static_cast<uint32_t>(i);
    if (facts_.Mark(position) == 0) continue;
    ++looks;
    if (facts_.Record(position).size <= static_cast<int64_t>(kWholeSize)) ++*wholeLooks;
  }
  return looks;
}

size_t Looks::MarkTogether(std::vector<bool>* withFirst) {
  size_t togetherBytes = 0;
  if (!confirmPairs_ || placesFirst_) return togetherBytes;
  for (size_t group = 0; group < chains_.groups(); ++group) {
    const size_t begin = chains_.GroupBegin(group);
    const size_t end = chains_.GroupEnd(group);
    const int64_t size = facts_.Record(chains_.Member(begin)).size;
    if (!LookedAtTogether(end - begin, size)) continue;
    if (withFirst->empty()) {
      withFirst->assign(facts_.count(), false);
      settledSizes_.assign(chains_.groups(), 0);
    }
    facts_.Mark(chains_.Member(begin)) |= kFirstOfTogether;
    for (size_t k = begin + 1; k < end; ++k) (*withFirst)[chains_.Member(k)] = true;
    settledSizes_[group] = 1;
    togetherBytes = std::max(togetherBytes, (end - begin) * static_cast<size_t>(size + 1));
  }
  return togetherBytes;
}

void Looks::Settle() {
  settledSizes_.assign(chains_.groups(), 0);
  std::vector<uint32_t> unsettled;
  // A file that keeps its data exactly where an earlier file of its size and volume does: the
  // first such file, the one before it, and itself.
  struct Follower {
    uint32_t first;
    uint32_t previous;
    uint32_t position;
  };
  std::vector<Follower> followers;
  // Of one size group: the last file of each exact place on each volume, by place and volume.
  std::map<std::pair<uint64_t, uint64_t>, Follower> classes;
  for (size_t group = 0; group < chains_.groups(); ++group) {
    const size_t begin = chains_.GroupBegin(group);
    classes.clear();
    const size_t end = chains_.GroupEnd(group);
    const uint32_t first = chains_.Member(begin);
    bool onePlace = true;
    for (size_t k = begin; k < end && onePlace; ++k) {
      const uint32_t position = chains_.Member(k);
      onePlace = placed_[position] && places_[position] == places_[first];
    }
    if (onePlace) {
      // Equal digests that only say "not known to differ": the comparisons ahead still make
      // sure that the files keep their bytes in one place before they call them equal, but
      // where the place is exact and the files lie on one volume, which proves it already.
      const uint32_t digest = static_cast<uint32_t>(MixDigest(places_[first], 0));
      for (size_t k = begin; k < end; ++k) facts_.Digest(chains_.Member(k)) = digest;
      settledSizes_[group] = 1;
      bool proven = confirmPairs_ && (places_[first] & kExactPlace) != 0;
      for (size_t k = begin; k < end && proven; ++k) {
        proven = facts_.Listed(chains_.Member(k)).identity.volume ==
                 facts_.Listed(first).identity.volume;
      }
      for (size_t k = begin; proven && k + 1 < end; ++k) {
        sharedPairs_.emplace_back(chains_.Member(k), chains_.Member(k + 1));
      }
    } else {
      for (size_t k = begin; k < end; ++k) {
        const uint32_t position = chains_.Member(k);
        if (!placed_[position]) continue;
        // The files that keep their data exactly where an earlier one of their size does, on
        // its volume, hold its bytes: only the first of them is read for its sample, and the
        // others take its digests and are each paired with the next.
        if ((places_[position] & kExactPlace) != 0) {
          auto at = classes.emplace(
              std::make_pair(places_[position], facts_.Listed(position).identity.volume),
              Follower{position, position, position});
          if (!at.second) {
            Follower& last = at.first->second;
            followers.push_back(Follower{last.first, last.position, position});
            last.position = position;
            continue;
          }
        }
        unsettled.push_back(position);
      }
    }
  }
  const uint32_t threads = LookThreads(unsettled.size(), fileSystem_.ProcessorCount());
  std::unique_ptr<uint8_t[]> lookBuffers(
      new uint8_t[kThreadLookBytes * std::max<uint32_t>(threads, 1)]);
  const size_t blocks = (unsettled.size() + kLooksPerBlock - 1) / kLooksPerBlock;
  threads_.Run(blocks, threads, [&](size_t block, uint32_t worker) {
    const size_t end = std::min(unsettled.size(), (block + 1) * kLooksPerBlock);
    Asked asked[kLooksPerBlock] = {};
    size_t count = 0;
    for (size_t u = block * kLooksPerBlock; u < end; ++u) {
      asked[count++] = Asked{unsettled[u], false, true};
    }
    LookInBatches(asked, count, lookBuffers.get() + worker * kThreadLookBytes);
  });
  // Before the later files of a place take the digests of its first file, which its last bytes
  // may still change.
  std::vector<bool> followed(followers.empty() ? 0 : facts_.count());
  for (const Follower& follower : followers) followed[follower.position] = true;
  ReadTails(followed);
  // In list order of the later files, so that each takes what its first one was given.
  for (const Follower& follower : followers) {
    // A file whose first one could not be read is left to the comparison.
    if (!facts_.Known(follower.first) || !facts_.Known(follower.previous)) {
      facts_.Mark(follower.position) = 0;
      continue;
    }
    facts_.Digest(follower.position) = facts_.Digest(follower.first);
    if (confirmPairs_) sharedPairs_.emplace_back(follower.previous, follower.position);
  }
  std::vector<uint8_t>().swap(placed_);
  std::vector<uint64_t>().swap(places_);
}

size_t Looks::SampleBytes(int64_t size) {
  // The byte past the end, which only a file that grew gives.
  return size <= static_cast<int64_t>(kWholeSize) ? static_cast<size_t>(size) + 1 : kHeadSize;
}

void Looks::LookInBatches(const Asked* asked, size_t count, uint8_t* buffer) {
  size_t begin = 0;
  size_t bytes = 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t more = SampleBytes(facts_.Record(asked[k].position).size);
    if (bytes + more > kBatchBytes) {
      Look(asked + begin, k - begin, buffer);
      begin = k;
      bytes = 0;
    }
    bytes += more;
  }
  Look(asked + begin, count - begin, buffer);
}

void Looks::ReadTails(const std::vector<bool>& leftOut) {
  std::vector<uint32_t> tails;
  std::vector<std::pair<uint32_t, uint32_t>> keyed;
  for (size_t group = 0; group < chains_.groups(); ++group) {
    const size_t begin = chains_.GroupBegin(group);
    const size_t end = chains_.GroupEnd(group);
    if (Settled(group) ||
        facts_.Record(chains_.Member(begin)).size <= static_cast<int64_t>(kWholeSize)) {
      continue;
    }
    keyed.clear();
    for (size_t k = begin; k < end; ++k) {
      const uint32_t position = chains_.Member(k);
      if (facts_.Known(position) && (leftOut.empty() || !leftOut[position])) {
        keyed.emplace_back(facts_.Digest(position), position);
      }
    }
    std::sort(keyed.begin(), keyed.end());
    for (size_t run = 0; run < keyed.size();) {
      size_t last = run + 1;
      bool others = false;
      for (; last < keyed.size() && keyed[last].first == keyed[run].first; ++last) {
        others = others || !(facts_.Listed(keyed[last].second).identity ==
                             facts_.Listed(keyed[run].second).identity);
      }
      // Names of one file hold its bytes: only another file's first bytes call for the last.
      // More files than the comparisons take a few at a time are read on by the split, which
      // reads their last bytes with their middles, in the open it makes of each anyway.
      const bool split = last - run > static_cast<size_t>(kConfirmTries);
      for (size_t k = run; others && !split && k < last; ++k) tails.push_back(keyed[k].second);
      run = last;
    }
  }
  if (tails.empty()) return;
  // In list order, as the looks ran, so that a batch holds neighbours.
  std::sort(tails.begin(), tails.end());
  const uint32_t threads = LookThreads(tails.size(), fileSystem_.ProcessorCount());
  constexpr size_t kTailBytes = kTailSize + 1;
  std::unique_ptr<uint8_t[]> tailBuffers(
      new uint8_t[kLooksPerBlock * kTailBytes * std::max<uint32_t>(threads, 1)]);
  const size_t blocks = (tails.size() + kLooksPerBlock - 1) / kLooksPerBlock;
  threads_.Run(blocks, threads, [&](size_t block, uint32_t worker) {
    const size_t first = block * kLooksPerBlock;
    const size_t count = std::min(tails.size(), first + kLooksPerBlock) - first;
    const uint32_t* positions = tails.data() + first;
    uint8_t* buffer = tailBuffers.get() + worker * kLooksPerBlock * kTailBytes;
    // Each file opened as the one its facts describe, its last bytes read, and the byte past
    // them, which only a file that grew gives.
    ReadRequest requests[kLooksPerBlock * 3];
    ReadAnswer answers[kLooksPerBlock * 3];
    PathString names[kLooksPerBlock];
    size_t order[kLooksPerBlock];
    DiskOrder(positions, count, order);
    for (size_t at = 0; at < count; ++at) {
      const size_t k = order[at];
      const FileRecord& entry = facts_.Record(positions[k]);
      names[k] = entry.Name();
      ReadRequest* steps = requests + 3 * at;
      steps[0] = ReadRequest();
      steps[0].step = ReadStep::kOpen;
      steps[0].folder = entry.Folder();
      steps[0].name = &names[k];
      steps[0].expected = &facts_.Listed(positions[k]).identity;
      steps[1] = ReadRequest();
      steps[1].offset = entry.size - kTailSize;
      steps[1].buffer = buffer + k * kTailBytes;
      steps[1].count = kTailBytes;
      steps[2] = ReadRequest();
      steps[2].step = ReadStep::kClose;
    }
    fileSystem_.ReadBatch(requests, answers, 3 * count);
    for (size_t at = 0; at < count; ++at) {
      const size_t k = order[at];
      const uint32_t position = positions[k];
      const ReadAnswer* steps = answers + 3 * at;
      if (steps[0].error != 0 || !facts_.AsSeen(steps[0].info, position) || steps[1].error != 0 ||
          steps[1].count != kTailSize) {
        facts_.Mark(position) = 0;
        continue;
      }
      facts_.Digest(position) =
          ShortDigest(buffer + k * kTailBytes, kTailSize, facts_.Digest(position));
    }
  });
}

bool Looks::TogetherFromCache(const uint32_t* members, size_t count) {
  if (cache_ == nullptr || describe_) return false;
  const CachedDigests* found[kLookedTogether];
  for (size_t k = 0; k < count; ++k) {
    found[k] = Cached(members[k]);
    if (found[k] == nullptr) return false;
  }
  // The digest each file is given: of all its bytes where those are known, as a file read whole
  // here is given; two files of equal digests go on to their comparison, which reads them.
  auto digestOf = [&](size_t k) {
    return static_cast<uint32_t>(found[k]->hasWhole ? found[k]->whole : found[k]->sample);
  };
  for (size_t k = 0; k < count; ++k) {
    for (size_t l = k + 1; l < count; ++l) {
      if (facts_.Listed(members[k]).identity == facts_.Listed(members[l]).identity) continue;
      // Every two that may hold the same bytes are read, and compared from memory.
      if (!ProveDifferent(*found[k], *found[l]) || digestOf(k) == digestOf(l)) return false;
    }
  }
  for (size_t k = 0; k < count; ++k) {
    facts_.Digest(members[k]) = digestOf(k);
    facts_.Mark(members[k]) = 1;
  }
  return true;
}

bool Looks::SameAsEarlier(uint32_t earlier, uint32_t later, ReadingHandle laterFile,
                          const uint8_t* bytes, uint32_t count, uint8_t* other) const {
  // What the comparisons ahead ask of a pair before they compare it.
  if (!facts_.LooksEqual(earlier, later)) return false;
  const FileRecord& entry = facts_.Record(earlier);
  const PathString name = entry.Name();
  const PathString laterName = facts_.Record(later).Name();
  ReadRequest requests[4];
  ReadAnswer answers[4];
  // The later file described again: its bytes were read at its look, and count only while it
  // is still as its facts describe it.
  requests[0].step = ReadStep::kDescribe;
  requests[0].file = laterFile;
  requests[0].name = &laterName;
  requests[1].step = ReadStep::kOpen;
  requests[1].folder = entry.Folder();
  requests[1].name = &name;
  requests[1].expected = &facts_.Listed(earlier).identity;
  // The read asks for one byte more, which only a file that grew gives.
  requests[2].buffer = other;
  requests[2].count = count + 1;
  requests[3].step = ReadStep::kClose;
  fileSystem_.ReadBatch(requests, answers, 4);
  const FileInformation& info = answers[1].info;
  return answers[0].error == 0 && facts_.AsSeen(answers[0].info, later) && answers[1].error == 0 &&
         info.size == static_cast<int64_t>(count) && facts_.AsSeen(info, earlier) &&
         answers[2].error == 0 && answers[2].count == static_cast<int64_t>(count) &&
         std::memcmp(other, bytes, count) == 0;
}

}  // namespace ostrabel
