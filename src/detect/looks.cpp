#include "detect/looks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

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
// looked at together.
constexpr size_t kLookedTogether = 64;
constexpr size_t kTogetherBytes = 131072;

// Whether the files of a size that `files` files have, of `size` bytes each, are sampled by
// their last bytes alone (Looks::kTailOnly).
bool TailOnly(size_t files, int64_t size) {
  return files == 2 && size > static_cast<int64_t>(kWholeSize);
}

// Whether the `files` files of a size of `size` bytes each are looked at together
// (Looks::LookTogether), each held in memory.
bool LookedAtTogether(size_t files, int64_t size) {
  return files <= kLookedTogether && files * static_cast<size_t>(size) <= kTogetherBytes;
}

// The threads for `looks` looks on a machine of `processors`: one for each kLooksPerThread of them.
uint32_t LookThreads(size_t looks, uint32_t processors) {
  return static_cast<uint32_t>(
      std::min<size_t>(processors, (looks + kLooksPerThread - 1) / kLooksPerThread));
}

}  // namespace

Looks::Looks(FileSystem& fileSystem, LookFacts& facts, const SizeChains& chains,
             ReadThreads& threads, Reporter& reporter, bool confirmPairs, bool placesFirst)
    : fileSystem_(fileSystem),
      facts_(facts),
      chains_(chains),
      threads_(threads),
      reporter_(reporter),
      confirmPairs_(confirmPairs),
      placesFirst_(placesFirst) {}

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
  threads_.Run(blocks, threads, [&](size_t block, uint32_t worker) {
    const size_t end = std::min(count, (block + 1) * kLooksPerBlock);
    int32_t inBlock = 0;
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
      Look(position, placesFirst_, (mark & ~kTailOnly) == kToLookAfterOthers,
           (mark & kTailOnly) != 0);
    }
    // The live line belongs to the caller's thread, which is worker 0.
    int32_t done = lookedAt += inBlock;
    if (worker == 0 && inBlock > 0)
      reporter_.Progress("Reading ahead: %i of %i files", done, looks);
  });
  if (placesFirst_) Settle();
  if (looked_) lookedEqual_ = looked_->TakeEqual();
  looked_.reset();
}

int32_t Looks::MarkLooks(size_t* wholeLooks) {
  const size_t count = facts_.count();
  // Only a file that shares its size with another is ever compared; and only one that a file of
  // its size comes before can be compared at its look.
  for (size_t i = 0; i < count; ++i) {
    const uint32_t position = static_cast<uint32_t>(i);
    const uint32_t next = chains_.NextOfSize(position);
    if (next == LookFacts::kEnd) continue;
    const bool first = facts_.Mark(position) == 0;
    if (first) facts_.Mark(position) = kToLook;
    facts_.Mark(next) = kToLookAfterOthers;
    if (first && chains_.NextOfSize(next) == LookFacts::kEnd &&
        TailOnly(2, facts_.Record(position).size)) {
      facts_.Mark(position) |= kTailOnly;
      facts_.Mark(next) |= kTailOnly;
    }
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
  // Each sampled as the other file of its size was, where it has one only.
  std::vector<uint8_t> tailOnly;
  for (size_t group = 0; group < chains_.groups(); ++group) {
    const size_t begin = chains_.GroupBegin(group);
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
      const bool pair = TailOnly(end - begin, facts_.Record(first).size);
      for (size_t k = begin; k < end; ++k) {
        if (!placed_[chains_.Member(k)]) continue;
        unsettled.push_back(chains_.Member(k));
        tailOnly.push_back(pair ? 1 : 0);
      }
    }
  }
  const uint32_t threads = LookThreads(unsettled.size(), fileSystem_.ProcessorCount());
  threads_.Run(unsettled.size(), threads,
               [&](size_t u, uint32_t) { Look(unsettled[u], false, true, tailOnly[u] != 0); });
  std::vector<uint8_t>().swap(placed_);
  std::vector<uint64_t>().swap(places_);
}

void Looks::Look(uint32_t position, bool askPlace, bool mayMatch, bool tailOnly) {
  LookedFiles* const looked = looked_.get();
  const bool describe = describe_;
  const FileRecord& entry = facts_.Record(position);
  facts_.Mark(position) = 0;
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
  ReadingFile file(fileSystem_, entry.Folder(), entry.Name(),
                   askPlace ? ReadPattern::kWhole : SamplePattern(entry.size, headSize, tailSize),
                   described ? &sample.info : nullptr);
  if (described && file.opened() && sample.info.size != entry.size) return;
  uint64_t place = 0;
  const bool placed = askPlace && file.DataPlace(entry.size, &place);
  if (placed) {
    if (!describe && !facts_.AsSeen(sample.info, position)) place &= ~kExactPlace;
    placed_[position] = 1;
    places_[position] = place;
  } else if (!ReadOpenSample(file, entry, describe, buffer, headSize, tailSize, &sample)) {
    return;
  }
  if (describe) facts_.TakeFacts(position, sample.info);
  if (!placed) {
    facts_.Digest(position) =
        ShortDigest(tail, sample.tailCount, ShortDigest(head, sample.headCount));
  }
  facts_.Mark(position) = 1;
  if (looked == nullptr || !whole || placed) return;
  const int64_t size = entry.size;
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
  if (!compare) return;
  const bool equal = earlier != LookedFiles::kNone &&
                     SameAsEarlier(earlier, position, sample.info, buffer, sample.headCount);
  if (equal) looked->Equal(earlier, position);
  if (!describe) looked->Tried(equal);
}

size_t Looks::LookTogether(uint32_t first, uint8_t* buffer) {
  const bool describe = describe_;
  uint32_t members[kLookedTogether];
  size_t count = 0;
  for (uint32_t m = first; m != LookFacts::kEnd && count < kLookedTogether;
       m = chains_.NextOfSize(m)) {
    members[count++] = m;
  }
  const int64_t size = facts_.Record(first).size;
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
    const FileRecord& entry = facts_.Record(position);
    uint8_t* bytes = buffer + k * stride;
    facts_.Mark(position) = 0;
    read[k] = false;
    FileInformation info;
    // A file is described where it may be paired: a comparison counts only for files as their
    // facts describe them. Where the scan's listing gave those, that is only where its bytes
    // agree with another file's, and it is checked to be the file listed then; a file that
    // differs from the others needs no facts.
    ReadingFile& file = describe ? files[k].emplace(fileSystem_, entry.Folder(), entry.Name(),
                                                    pattern, nullptr, &info)
                                 : files[k].emplace(fileSystem_, entry.Folder(), entry.Name(),
                                                    pattern, ReadingFile::Unchecked{});
    if (!file.opened() || (describe && info.size != size) ||
        !(whole ? file.ReadAt(0, bytes, headSize + 1) == headSize
                : (headSize == 0 || file.ReadAt(0, bytes, headSize) == headSize) &&
                      file.ReadAt(tailAt, bytes + tailAt, tailSize + 1) == tailSize)) {
      files[k].reset();
      continue;
    }
    if (describe) facts_.TakeFacts(position, info);
    facts_.Digest(position) = ShortDigest(bytes + tailAt, tailSize, ShortDigest(bytes, headSize));
    facts_.Mark(position) = 1;
    read[k] = true;
  }
  // The files whose bytes agree with another's, each read whole in the end; the others have no
  // copy among them.
  bool all[kLookedTogether] = {};
  for (size_t k = 0; k < count; ++k) {
    for (size_t l = k + 1; read[k] && l < count; ++l) {
      if (read[l] && facts_.Digest(members[l]) == facts_.Digest(members[k])) {
        all[k] = all[l] = true;
      }
    }
  }
  const int64_t middle = tailAt - headSize;
  for (size_t k = 0; k < count; ++k) {
    if (all[k]) {
      const uint32_t position = members[k];
      uint8_t* bytes = buffer + k * stride;
      FileInformation info;
      const bool asListed =
          describe || (files[k]->Describe(facts_.Record(position).Name(), &info) &&
                       info.size == size && facts_.AsSeen(info, position));
      if (!asListed || (!whole && files[k]->ReadAt(headSize, bytes + headSize,
                                                   static_cast<uint32_t>(middle)) != middle)) {
        facts_.Mark(position) = 0;
        read[k] = all[k] = false;
      } else if (!whole) {
        // As the digest of a file read whole: files whose samples agree are told apart by all
        // their bytes, as the split would tell them apart.
        facts_.Digest(position) =
            ShortDigest(bytes + size, 0, ShortDigest(bytes, static_cast<size_t>(size)));
      }
    }
    files[k].reset();
  }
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

bool Looks::SameAsEarlier(uint32_t earlier, uint32_t later, const FileInformation& seen,
                          const uint8_t* bytes, uint32_t count) const {
  // What the comparisons ahead ask of a pair before they compare it, and of both files as they
  // open them.
  if (!facts_.AsSeen(seen, later) || !facts_.LooksEqual(earlier, later)) return false;
  const FileRecord& entry = facts_.Record(earlier);
  FileInformation info;
  ReadingFile file(fileSystem_, entry.Folder(), entry.Name(), ReadPattern::kWhole,
                   &facts_.Listed(earlier).identity, &info);
  if (!file.opened() || info.size != static_cast<int64_t>(count) || !facts_.AsSeen(info, earlier)) {
    return false;
  }
  uint8_t other[kWholeSize + 1];
  // The read asks for one byte more, which only a file that grew gives.
  return file.ReadAt(0, other, count + 1) == static_cast<int64_t>(count) &&
         std::memcmp(other, bytes, count) == 0;
}

}  // namespace ostrabel
