#include "detect/group_split.h"

#include <algorithm>
#include <utility>

#include "detect/comparisons_ahead.h"
#include "detect/digest.h"
#include "detect/file_reads.h"

namespace ostrabel {
namespace {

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

// The longest read the split makes of a file of `size` bytes: all of it after the sample's first
// bytes, read in growing parts.
uint32_t LargestSplitRead(int64_t size) {
  const int64_t end = size;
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

GroupSplit::GroupSplit(FileSystem& fileSystem, LookFacts& facts, const SizeChains& chains,
                       ReadThreads& threads, Reporter& reporter)
    : fileSystem_(fileSystem),
      facts_(facts),
      chains_(chains),
      threads_(threads),
      reporter_(reporter),
      buffers_(kSplitThreads) {}

void GroupSplit::Run(const Looks& looks) {
  std::vector<std::pair<uint32_t, uint32_t>> keyed;
  std::vector<uint32_t> live;
  for (size_t group = 0; group < chains_.groups(); ++group) {
    const size_t groupBegin = chains_.GroupBegin(group);
    const size_t groupEnd = chains_.GroupEnd(group);
    // A group that shares one place holds one set of bytes already, one looked at together had
    // each file read whole whose sample agreed with another's, and a file whose sample is all
    // of it has no bytes left to read.
    if (looks.Settled(group) ||
        facts_.Record(chains_.Member(groupBegin)).size <= static_cast<int64_t>(kWholeSize)) {
      continue;
    }
    keyed.clear();
    for (size_t k = groupBegin; k < groupEnd; ++k) {
      const uint32_t position = chains_.Member(k);
      if (facts_.Known(position)) keyed.emplace_back(facts_.Digest(position), position);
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
        SplitGroup(&live);
      }
      run = end;
    }
  }
}

void GroupSplit::SplitGroup(std::vector<uint32_t>* members) {
  std::vector<uint32_t>& live = *members;
  const int64_t size = facts_.Record(live.front()).size;
  const uint32_t bufferSize = std::min(LargestSplitRead(size), kSplitPiece);
  // The rest of the files: the sample holds their first bytes already, and the looks leave the
  // last bytes of a class this large to the split (Looks::ReadTails).
  const int64_t end = size;
  uint32_t read = kFirstSplitRead;
  std::vector<std::pair<uint32_t, uint32_t>> byDigest;
  byDigest.reserve(live.size());
  auto threadsFor = [this](size_t members) {
    return std::min<uint32_t>(std::min(fileSystem_.ProcessorCount(), kSplitThreads),
                              static_cast<uint32_t>(members));
  };
  // Grown here, on the caller's thread: where the system keeps a heap for each thread, memory
  // taken on another would stay with that thread after the look-ahead, out of reach of the phases
  // after it.
  for (uint32_t worker = 0; worker < threadsFor(live.size()); ++worker) {
    Buffer& buffer = buffers_[worker];
    if (buffer.size < bufferSize) {
      // Not zeroed: the read fills what the digest takes.
      buffer.data.reset();
      buffer.data.reset(new uint8_t[bufferSize]);
      buffer.size = bufferSize;
    }
  }
  for (int64_t offset = kHeadSize; offset < end && live.size() > 1;) {
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(read, end - offset));
    threads_.Run(live.size(), threadsFor(live.size()), [&](size_t m, uint32_t worker) {
      if (worker == 0)
        reporter_.Progress("Reading ahead: %I64i MB of files of one size", MegabytesRead());
      uint32_t position = live[m];
      Buffer& buffer = buffers_[worker];
      const FileRecord& entry = facts_.Record(position);
      // Opened as the file its facts describe, and read in pieces, each into the thread's buffer:
      // the first with the open, the rest on the file it keeps open.
      const PathString name = entry.Name();
      ReadRequest requests[2];
      ReadAnswer answers[2];
      requests[0].step = ReadStep::kOpen;
      requests[0].folder = entry.Folder();
      requests[0].name = &name;
      requests[0].expected = &facts_.Listed(position).identity;
      requests[1].offset = offset;
      requests[1].buffer = buffer.data.get();
      requests[1].count = std::min(count, bufferSize);
      fileSystem_.ReadBatch(requests, answers, 2);
      KeptFiles kept(fileSystem_);
      const ReadingHandle file = kept.Keep(answers[0].file);
      // A file that is no longer as its facts describe it is left to the comparison.
      if (answers[0].error != 0 || !facts_.AsSeen(answers[0].info, position)) {
        facts_.Mark(position) = 0;
        return;
      }
      // Every file of the group is read in the same pieces, so equal bytes still give equal
      // digests.
      uint32_t digest = facts_.Digest(position);
      for (uint32_t done = 0; done < count;) {
        const uint32_t piece = std::min(count - done, bufferSize);
        ReadAnswer* answer = &answers[1];
        ReadAnswer later;
        if (done > 0) {
          ReadRequest read;
          read.file = file;
          read.offset = offset + done;
          read.buffer = buffer.data.get();
          read.count = piece;
          fileSystem_.ReadBatch(&read, &later, 1);
          answer = &later;
        }
        if (answer->error != 0 || answer->count != piece) {
          facts_.Mark(position) = 0;
          return;
        }
        digest = ShortDigest(buffer.data.get(), piece, digest);
        done += piece;
      }
      facts_.Digest(position) = digest;
      bytesRead_ += count;
    });
    // A member alone in its class, or no longer known, is read no further.
    byDigest.clear();
    for (uint32_t position : live) {
      if (facts_.Known(position)) byDigest.emplace_back(facts_.Digest(position), position);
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

}  // namespace ostrabel
