#include "detect/file_reads.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace ostrabel {
namespace {

constexpr uint32_t kChunk = kSameContentChunk;

// As SameContentAlong, for the bytes from `begin` up to `end` of files of `size` bytes, and
// until `stop`, when given, is found set; see SameContentPart.
void CompareFiles(FileSystem& fileSystem, const FileRecord* const* entries, size_t count,
                  int64_t size, int64_t begin, int64_t end, const std::atomic<bool>* stop,
                  const FileIdentity* expected, FileInformation* infos, ContentMatch* matches,
                  uint8_t* scratch) {
  // A wider read-ahead pays only where more than one read is made.
  ReadPattern pattern = end - begin > kChunk ? ReadPattern::kThrough : ReadPattern::kWhole;
  std::vector<std::optional<ReadingFile>> files(count);
  std::vector<uint8_t> usable(count);
  for (size_t i = 0; i < count; ++i) {
    files[i].emplace(fileSystem, entries[i]->Folder(), entries[i]->Name(), pattern,
                     expected != nullptr ? &expected[i] : nullptr, &infos[i]);
    usable[i] = files[i]->opened() && infos[i].size == size;
  }
  // Whether the bytes of entries i and i + 1 are still being compared.
  std::vector<uint8_t> comparing(count - 1);
  bool any = false;
  for (size_t i = 0; i + 1 < count; ++i) {
    matches[i] = ContentMatch::kUnknown;
    if (!usable[i] || !usable[i + 1]) continue;
    // Files that share their data hold one set of bytes: reading both would read the same
    // blocks twice to learn it.
    comparing[i] = begin > 0 || size <= kChunk || !files[i]->SameData(*files[i + 1], size);
    matches[i] = comparing[i] ? ContentMatch::kEqual : ContentMatch::kShared;
    any = any || comparing[i];
  }
  uint8_t* previous = scratch;
  uint8_t* current = scratch + SameContentBuffer(size);
  for (int64_t offset = begin; any;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      for (size_t i = 0; i + 1 < count; ++i) matches[i] = ContentMatch::kUnknown;
      return;
    }
    int64_t remaining = end - offset;
    // The read that reaches the end of the file asks for one byte more, which only a file that
    // grew gives.
    uint32_t want = remaining < kChunk ? static_cast<uint32_t>(remaining + (end == size)) : kChunk;
    int64_t expected = std::min<int64_t>(want, remaining);
    any = false;
    for (size_t i = 0; i < count; ++i) {
      const bool before = i > 0 && comparing[i - 1];
      const bool after = i + 1 < count && comparing[i];
      if (!before && !after) continue;
      if (files[i]->ReadAt(offset, current, want) != expected) {
        if (before) matches[i - 1] = ContentMatch::kUnknown;
        if (after) matches[i] = ContentMatch::kUnknown;
        if (before) comparing[i - 1] = 0;
        if (after) comparing[i] = 0;
        continue;
      }
      // `previous` holds the bytes of entry i - 1, which was read where it is still compared.
      if (before && std::memcmp(previous, current, static_cast<size_t>(expected)) != 0) {
        matches[i - 1] = ContentMatch::kDifferent;
        comparing[i - 1] = 0;
      }
      std::swap(previous, current);
      any = any || (after && comparing[i]);
    }
    offset += expected;
    if (want > remaining || (end < size && offset >= end)) break;
  }
}

}  // namespace

ReadPattern SamplePattern(int64_t size, uint32_t headSize, uint32_t tailSize) {
  // A file whose sample is all of it is read whole in one call; in a larger one, read-ahead
  // would fetch bytes from the disk that no one asks for, but after a sample of its last bytes
  // alone, where it stops at the end.
  return size <= static_cast<int64_t>(headSize) + tailSize || headSize == 0 ? ReadPattern::kWhole
                                                                            : ReadPattern::kSparse;
}

bool ReadSample(FileSystem& fileSystem, const FileRecord& entry, bool describe, uint8_t* buffer,
                uint32_t headSize, uint32_t tailSize, FileSample* sample) {
  ReadingFile file(fileSystem, entry.Folder(), entry.Name(),
                   SamplePattern(entry.size, headSize, tailSize),
                   describe ? &sample->info : nullptr);
  return ReadOpenSample(file, entry, describe, buffer, headSize, tailSize, sample);
}

bool ReadOpenSample(ReadingFile& file, const FileRecord& entry, bool describe, uint8_t* buffer,
                    uint32_t headSize, uint32_t tailSize, FileSample* sample) {
  if (!file.opened()) return false;
  const int64_t size = describe ? sample->info.size : entry.size;
  // Undescribed, the read that reaches the end asks for one byte more, which only a longer file
  // gives, as a shorter one gives fewer.
  const uint32_t beyond = describe ? 0 : 1;
  uint32_t headWant = static_cast<uint32_t>(std::min<int64_t>(size, headSize));
  int64_t tailStart = std::max<int64_t>(headSize, size - tailSize);
  uint32_t tailWant = size > tailStart ? static_cast<uint32_t>(size - tailStart) : 0;
  if (tailStart == headWant || size < headSize) {
    // The tail follows the head, or there is none: the whole file in one read.
    if (file.ReadAt(0, buffer, headWant + tailWant + beyond) != headWant + tailWant) return false;
  } else if ((headWant > 0 && file.ReadAt(0, buffer, headWant) != headWant) ||
             file.ReadAt(tailStart, buffer + headSize, tailWant + beyond) != tailWant) {
    return false;
  }
  sample->headCount = headWant;
  sample->tailCount = tailWant;
  return true;
}

ContentMatch SameContent(FileSystem& fileSystem, const FileRecord& entryA, const FileRecord& entryB,
                         int64_t size, FileInformation* infoA, FileInformation* infoB,
                         uint8_t* scratch, const FileIdentity* expected) {
  const std::atomic<bool> never{false};
  return SameContentPart(fileSystem, entryA, entryB, size, 0, size, never, infoA, infoB, scratch,
                         expected);
}

ContentMatch SameContentPart(FileSystem& fileSystem, const FileRecord& entryA,
                             const FileRecord& entryB, int64_t size, int64_t begin, int64_t end,
                             const std::atomic<bool>& stop, FileInformation* infoA,
                             FileInformation* infoB, uint8_t* scratch,
                             const FileIdentity* expected) {
  const FileRecord* entries[] = {&entryA, &entryB};
  FileInformation infos[2];
  ContentMatch match = ContentMatch::kUnknown;
  CompareFiles(fileSystem, entries, 2, size, begin, end, &stop, expected, infos, &match, scratch);
  *infoA = infos[0];
  *infoB = infos[1];
  return match;
}

void SameContentAlong(FileSystem& fileSystem, const FileRecord* const* entries, size_t count,
                      int64_t size, FileInformation* infos, ContentMatch* matches, uint8_t* scratch,
                      const FileIdentity* expected) {
  CompareFiles(fileSystem, entries, count, size, 0, size, nullptr, expected, infos, matches,
               scratch);
}

}  // namespace ostrabel
