#include "detect/looks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>

#include "detect/digest.h"
#include "detect/file_reads.h"
#include "fs/handles.h"

namespace ostrabel {
namespace {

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
// looked at together, and each is read whole.
constexpr size_t kLookedTogether = 64;
constexpr size_t kTogetherBytes = 131072;
static_assert(kTogetherBytes / 2 <= kWholeSize, "the files looked at together are read whole");

// Whether the `files` files of a size of `size` bytes each are looked at together
// (Looks::LookTogether), each held in memory.
bool LookedAtTogether(size_t files, int64_t size) {
  return files <= kLookedTogether && files * static_cast<size_t>(size) <= kTogetherBytes;
}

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
  // split: the files whose samples agree were read whole.
  std::vector<bool> withFirst;
  // Files larger than a look reads whole that may be paired at their looks all the same.
  size_t largerTogether = 0;
  const size_t togetherBytes = MarkTogether(&withFirst, &largerTogether);
  // The comparisons ahead start at the looks for the files read whole, whose bytes are at hand
  // then: the later file of a pair is not read again.
  if (confirmPairs_ && (wholeLooks > 1 || togetherBytes > 0)) {
    looked_ = std::make_unique<LookedFiles>(wholeLooks + largerTogether);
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

size_t Looks::MarkTogether(std::vector<bool>* withFirst, size_t* largerTogether) {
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
    if (size > static_cast<int64_t>(kWholeSize)) *largerTogether += end - begin;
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

void Looks::Look(const Asked* asked, size_t count, uint8_t* buffer) {
  if (count == 0) return;
  LookedFiles* const looked = looked_.get();
  const bool describe = describe_;
  // Where each file's steps lie in the batch, and what its look is to do.
  struct Planned {
    size_t open = 0;
    size_t described = 0;  // the answer that describes the file, where one does
    size_t reads = 0;      // of its sample, in `answers` or, after its place, in `later`
    bool whole = false;
    bool compare = false;
    bool placed = false;
    bool readLater = false;
    uint32_t headSize = 0;
    uint64_t place = 0;
    uint8_t* sample = nullptr;  // its bytes, in `buffer`
  };
  Planned planned[kLooksPerBlock];
  // The names, held until the batches return.
  PathString names[kLooksPerBlock];
  ReadRequest requests[kLooksPerBlock * (3 + SampleReads::kMostRequests)];
  ReadAnswer answers[kLooksPerBlock * (3 + SampleReads::kMostRequests)];
  size_t made = 0;
  // The first bytes alone of a larger file: its last are read only where those agree with
  // another file's (ReadTails).
  auto samples = [&](size_t k) {
    const FileRecord& entry = facts_.Record(asked[k].position);
    return SampleReads(entry.size, !describe, planned[k].sample, planned[k].headSize, 0);
  };
  // In list order, as LookInBatches counted them.
  uint8_t* free = buffer;
  for (size_t k = 0; k < count; ++k) {
    planned[k].sample = free;
    free += SampleBytes(facts_.Record(asked[k].position).size);
  }
  uint8_t* const other = buffer + kBatchBytes;
  uint32_t positions[kLooksPerBlock];
  for (size_t k = 0; k < count; ++k) positions[k] = asked[k].position;
  size_t order[kLooksPerBlock];
  DiskOrder(positions, count, order);
  for (size_t at = 0; at < count; ++at) {
    const size_t k = order[at];
    const Asked& one = asked[k];
    const FileRecord& entry = facts_.Record(one.position);
    facts_.Mark(one.position) = 0;
    Planned& plan = planned[k];
    plan.whole = entry.size <= static_cast<int64_t>(kWholeSize);
    plan.headSize = plan.whole ? kWholeSize : kHeadSize;
    // Where a comparison may follow, the look describes the file even where its listing did:
    // a comparison counts only for files as their facts describe them.
    plan.compare =
        looked != nullptr && plan.whole && one.mayMatch && (describe || looked->WorthDescribing());
    // A file asked for its place is described too: an exact place proves a pair only of files
    // as their facts describe them.
    // And where the cache keeps what it reads, which must be of the file its stamp names.
    const bool described = describe || plan.compare || one.askPlace || cache_ != nullptr;
    plan.open = made;
    ReadRequest& open = requests[made++];
    open = ReadRequest();
    open.step = ReadStep::kOpen;
    open.folder = entry.Folder();
    names[k] = entry.Name();
    open.name = &names[k];
    open.folderAsListed = true;
    plan.described = SIZE_MAX;
    if (described) {
      plan.described = made;
      requests[made] = ReadRequest();
      requests[made++].step = ReadStep::kDescribe;
    }
    // A file asked for its place is read only where its place does not spare it every read.
    if (one.askPlace) continue;
    plan.reads = made;
    made += samples(k).Add(requests + made);
    // A file that may be compared stays open, to be described again at its comparison.
    if (plan.compare) continue;
    requests[made] = ReadRequest();
    requests[made++].step = ReadStep::kClose;
  }
  fileSystem_.ReadBatch(requests, answers, made);
  KeptFiles kept(fileSystem_);
  for (size_t k = 0; k < count; ++k) {
    if (!asked[k].askPlace && planned[k].compare) kept.Keep(answers[planned[k].open].file);
  }
  auto opened = [&](size_t k) {
    const Planned& plan = planned[k];
    return answers[plan.open].error == 0 &&
           (plan.described == SIZE_MAX ||
            (answers[plan.described].error == 0 &&
             answers[plan.described].info.size == facts_.Record(asked[k].position).size));
  };
  // The files asked for their places, still open: each placed, or read on while open.
  ReadRequest later[kLooksPerBlock * (1 + SampleReads::kMostRequests)];
  ReadAnswer laterAnswers[kLooksPerBlock * (1 + SampleReads::kMostRequests)];
  size_t laterMade = 0;
  for (size_t k = 0; k < count; ++k) {
    if (!asked[k].askPlace) continue;
    Planned& plan = planned[k];
    const ReadingHandle file = answers[plan.open].file;
    if (file == kInvalidReading) continue;
    const int64_t size = facts_.Record(asked[k].position).size;
    plan.placed = opened(k) && fileSystem_.DataPlace(file, size, &plan.place);
    if (opened(k) && !plan.placed) {
      plan.readLater = true;
      plan.reads = laterMade;
      const size_t first = laterMade;
      laterMade += samples(k).Add(later + laterMade);
      later[first].file = file;
      // Kept open, as above, for its comparison.
      if (plan.compare) {
        kept.Keep(file);
        continue;
      }
    }
    later[laterMade] = ReadRequest();
    later[laterMade].step = ReadStep::kClose;
    // A close that begins its chain names its file.
    if (!plan.readLater) later[laterMade].file = file;
    ++laterMade;
  }
  if (laterMade > 0) fileSystem_.ReadBatch(later, laterAnswers, laterMade);
  Learned toKeep;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t position = asked[k].position;
    const Planned& plan = planned[k];
    if (!opened(k)) continue;
    const FileInformation& info =
        plan.described == SIZE_MAX ? FileInformation() : answers[plan.described].info;
    FileSample sample;
    sample.info = info;
    const uint8_t* bytes = plan.sample;
    if (plan.placed) {
      uint64_t place = plan.place;
      if (!describe && !facts_.AsSeen(info, position)) place &= ~kExactPlace;
      placed_[position] = 1;
      places_[position] = place;
    } else if (!samples(k).Answered(
                   plan.readLater ? laterAnswers + plan.reads : answers + plan.reads, &sample)) {
      continue;
    }
    if (describe) facts_.TakeFacts(position, info);
    if (!plan.placed) {
      facts_.Digest(position) =
          ShortDigest(bytes + sample.headCount, 0, ShortDigest(bytes, sample.headCount));
      CachedDigests learned;
      learned.hasSample = true;
      learned.headBytes = sample.headCount;
      learned.tailBytes = sample.tailCount;
      learned.sample = facts_.Digest(position);
      // A file read whole: its sample is all of it.
      learned.hasWhole = plan.whole;
      if (plan.whole) learned.whole = learned.sample;
      Remember(position, info, learned, &toKeep);
    }
    facts_.Mark(position) = 1;
    if (looked == nullptr || !plan.whole || plan.placed) continue;
    const int64_t size = facts_.Record(position).size;
    const uint32_t digest = facts_.Digest(position);
    auto keyOf = [this](uint32_t p) {
      return MixDigest(facts_.Digest(p), static_cast<uint64_t>(facts_.Record(p).size));
    };
    const uint32_t earlier = looked->Enter(
        keyOf(position), position,
        [this, size, digest](uint32_t p) {
          return facts_.Record(p).size == size && facts_.Digest(p) == digest;
        },
        keyOf);
    if (!plan.compare) continue;
    const bool equal =
        earlier != LookedFiles::kNone &&
        SameAsEarlier(earlier, position, answers[plan.open].file, bytes, sample.headCount, other);
    if (equal) looked->Equal(earlier, position);
    if (!describe) looked->Tried(equal);
  }
  Keep(toKeep);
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
      for (size_t k = run; others && k < last; ++k) tails.push_back(keyed[k].second);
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

size_t Looks::LookTogether(uint32_t first, uint8_t* buffer) {
  const bool describe = describe_;
  uint32_t members[kLookedTogether];
  size_t count = 0;
  for (uint32_t m = first; m != LookFacts::kEnd && count < kLookedTogether;
       m = chains_.NextOfSize(m)) {
    members[count++] = m;
  }
  if (TogetherFromCache(members, count)) return count;
  // Where the cache keeps what is read, which must be of the file its stamp names, each file read
  // is described before it is let go, as those whose bytes agree with another's are anyway.
  const bool describeLast = !describe && cache_ != nullptr;
  CachedDigests learned[kLookedTogether];
  FileInformation infos[kLookedTogether];
  const int64_t size = facts_.Record(first).size;
  // The byte past each file's end, which only a file that grew gives.
  const size_t stride = static_cast<size_t>(size) + 1;
  // Every file opened and read whole in one batch, and kept open: a file is described where it
  // may be paired, since a comparison counts only for files as their facts describe them.
  // Where the scan's listing gave those, that is only where its bytes agree with another file's,
  // and it is checked to be the file listed then; a file that differs from the others needs no
  // facts, and is opened as whatever bears its name.
  ReadRequest requests[kLookedTogether * 3];
  ReadAnswer answers[kLookedTogether * 3];
  size_t steps[kLookedTogether];
  // The names, held until the batches return.
  PathString names[kLookedTogether];
  size_t made = 0;
  size_t order[kLookedTogether];
  DiskOrder(members, count, order);
  for (size_t at = 0; at < count; ++at) {
    const size_t k = order[at];
    const FileRecord& entry = facts_.Record(members[k]);
    facts_.Mark(members[k]) = 0;
    steps[k] = made;
    ReadRequest& open = requests[made++];
    open = ReadRequest();
    open.step = ReadStep::kOpen;
    open.folder = entry.Folder();
    names[k] = entry.Name();
    open.name = &names[k];
    open.folderAsListed = describe;
    if (describe) {
      requests[made] = ReadRequest();
      requests[made++].step = ReadStep::kDescribe;
    }
    ReadRequest& read = requests[made++];
    read = ReadRequest();
    read.buffer = buffer + k * stride;
    read.count = static_cast<uint32_t>(stride);
  }
  fileSystem_.ReadBatch(requests, answers, made);
  // Each let go in the next batch.
  ReadingHandle files[kLookedTogether];
  bool read[kLookedTogether];
  for (size_t k = 0; k < count; ++k) {
    const uint32_t position = members[k];
    const uint8_t* bytes = buffer + k * stride;
    size_t at = steps[k];
    files[k] = answers[at++].file;
    read[k] = false;
    FileInformation info;
    if (files[k] == kInvalidReading) continue;
    if (describe) {
      if (answers[at].error != 0) continue;
      info = answers[at++].info;
    }
    if ((describe && info.size != size) || answers[at].error != 0 || answers[at].count != size) {
      continue;
    }
    if (describe) facts_.TakeFacts(position, info);
    facts_.Digest(position) =
        ShortDigest(bytes + size, 0, ShortDigest(bytes, static_cast<size_t>(size)));
    facts_.Mark(position) = 1;
    read[k] = true;
    infos[k] = info;
    learned[k].hasSample = true;
    learned[k].headBytes = static_cast<uint32_t>(size);
    learned[k].sample = facts_.Digest(position);
    learned[k].hasWhole = true;
    learned[k].whole = learned[k].sample;
  }
  // The files whose bytes agree with another's; the others have no copy among them.
  bool all[kLookedTogether] = {};
  for (size_t k = 0; k < count; ++k) {
    for (size_t l = k + 1; read[k] && l < count; ++l) {
      if (read[l] && facts_.Digest(members[l]) == facts_.Digest(members[k])) {
        all[k] = all[l] = true;
      }
    }
  }
  // In one more batch, each file let go, and those described, where their opens did not.
  made = 0;
  for (size_t at = 0; at < count; ++at) {
    const size_t k = order[at];
    steps[k] = made;
    if (files[k] == kInvalidReading) continue;
    const size_t chain = made;
    const bool described = !describe && (all[k] || (describeLast && read[k]));
    if (described) {
      requests[made] = ReadRequest();
      requests[made].step = ReadStep::kDescribe;
      requests[made++].name = &names[k];
    }
    requests[made] = ReadRequest();
    requests[made++].step = ReadStep::kClose;
    // The chain's first step names its file.
    requests[chain].file = files[k];
  }
  if (made > 0) fileSystem_.ReadBatch(requests, answers, made);
  // Whether the file's description may stand for the file read, for the cache.
  bool shown[kLookedTogether];
  for (size_t k = 0; k < count; ++k) {
    shown[k] = describe;
    if (!read[k] || describe || !(all[k] || describeLast)) continue;
    const uint32_t position = members[k];
    const ReadAnswer& described = answers[steps[k]];
    // Only a file paired by its bytes keeps its description, as the comparisons' are kept.
    shown[k] =
        described.error == 0 && described.info.size == size &&
        (all[k] ? facts_.AsSeen(described.info, position) : facts_.Shows(described.info, position));
    if (shown[k]) infos[k] = described.info;
    if (all[k] && !shown[k]) {
      facts_.Mark(position) = 0;
      read[k] = all[k] = false;
    }
  }
  Learned toKeep;
  for (size_t k = 0; k < count; ++k) {
    if (read[k] && shown[k]) Remember(members[k], infos[k], learned[k], &toKeep);
  }
  Keep(toKeep);
  // Each file with the next later one of its digests, as the comparisons ahead pair them.
  for (size_t k = 0; k < count; ++k) {
    if (!all[k]) continue;
    for (size_t l = k + 1; l < count; ++l) {
      if (!read[l] || facts_.Digest(members[l]) != facts_.Digest(members[k])) continue;
      if (all[l] &&
          std::memcmp(buffer + k * stride, buffer + l * stride, static_cast<size_t>(size)) == 0 &&
          facts_.LooksEqual(members[k], members[l])) {
        looked_->Equal(members[k], members[l]);
      }
      break;
    }
  }
  return count;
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
