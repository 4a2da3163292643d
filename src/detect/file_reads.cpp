#include "detect/file_reads.h"

#include <algorithm>
#include <cstring>

namespace ostrabel {
namespace {

constexpr uint32_t kChunk = kSameContentChunk;

}  // namespace

ReadPattern SamplePattern(int64_t size, uint32_t headSize, uint32_t tailSize) {
  // A file whose sample is all of it is read whole in one call; in a larger one, read-ahead
  // would fetch bytes from the disk that no one asks for.
  return size <= static_cast<int64_t>(headSize) + tailSize ? ReadPattern::kWhole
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
  } else if (file.ReadAt(0, buffer, headWant) != headWant ||
             file.ReadAt(tailStart, buffer + headSize, tailWant + beyond) != tailWant) {
    return false;
  }
  sample->headCount = headWant;
  sample->tailCount = tailWant;
  return true;
}

ContentMatch SameContent(FileSystem& fileSystem, const FileRecord& entryA, const FileRecord& entryB,
                         int64_t size, FileInformation* infoA, FileInformation* infoB,
                         uint8_t* scratch) {
  // A wider read-ahead pays only where more than one read is made.
  ReadPattern pattern = size > kChunk ? ReadPattern::kThrough : ReadPattern::kWhole;
  ReadingFile fileA(fileSystem, entryA.Folder(), entryA.Name(), pattern, infoA);
  ReadingFile fileB(fileSystem, entryB.Folder(), entryB.Name(), pattern, infoB);
  if (!fileA.opened() || !fileB.opened() || infoA->size != size || infoB->size != size) {
    return ContentMatch::kUnknown;
  }
  // Files that share their data, as a run with /c leaves them, hold one set of bytes: reading
  // both would read the same blocks twice to learn it.
  if (size > kChunk && fileA.SameData(fileB, size)) return ContentMatch::kEqual;
  uint8_t* bufferA = scratch;
  uint8_t* bufferB = scratch + SameContentBuffer(size);
  for (int64_t offset = 0;;) {
    int64_t remaining = size - offset;
    // The read that reaches the end asks for one byte more, which only a file that grew gives.
    uint32_t want = remaining < kChunk ? static_cast<uint32_t>(remaining + 1) : kChunk;
    int64_t expected = std::min<int64_t>(want, remaining);
    if (fileA.ReadAt(offset, bufferA, want) != expected ||
        fileB.ReadAt(offset, bufferB, want) != expected) {
      return ContentMatch::kUnknown;
    }
    if (std::memcmp(bufferA, bufferB, static_cast<size_t>(expected)) != 0) {
      return ContentMatch::kDifferent;
    }
    offset += expected;
    if (want > remaining) return ContentMatch::kEqual;
  }
}

}  // namespace ostrabel
