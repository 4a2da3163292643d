// The reads of the duplicate search ahead of its comparisons, as batches of the file system's
// reads (FileSystem::ReadBatch): a sample of a file's first and last bytes, and whether two
// files hold the same bytes. Any thread may call them; none changes the layer's last error.
#ifndef OSTRABEL_DETECT_FILE_READS_H_
#define OSTRABEL_DETECT_FILE_READS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/fs.h"
#include "lists/work_lists.h"

namespace ostrabel {

// What ReadSample learned of a file.
struct FileSample {
  FileInformation info;
  uint32_t headCount = 0;  // bytes read from the start of the file
  uint32_t tailCount = 0;  // bytes read that end at the end of the file, after the head's
};

// Opens the file of `entry`, listed with its size, and, with `describe`, fills `sample->info`;
// then reads its sample as SampleReads does, in one batch. With `describe`, the file must be
// described at its listed size; without, it is taken to be of its listed size, and the reads
// check that it is, neither shorter nor longer. False when a step failed or a read gave fewer
// bytes than the file's size promised.
bool ReadSample(FileSystem& fileSystem, const FileRecord& entry, bool describe, uint8_t* buffer,
                uint32_t headSize, uint32_t tailSize, FileSample* sample);

// The reads of one file's sample, as requests of a batch: up to `headSize` bytes from the start
// into `buffer` and, of a file longer than that, up to `tailSize` of the following bytes that end
// at its end into `buffer + headSize`, of a file of `size` bytes; `buffer` holds
// headSize + tailSize + 1 bytes. A `tailSize` of 0 asks for the first bytes alone. With
// `checkSize`, a read that reaches the end asks for one byte more, which only a longer file
// gives, as a shorter one gives fewer: for a file whose size no description checked (a sample
// of the first bytes alone of a longer file does not check it).
class SampleReads {
 public:
  // The most requests Add makes.
  static constexpr size_t kMostRequests = 2;

  SampleReads(int64_t size, bool checkSize, uint8_t* buffer, uint32_t headSize, uint32_t tailSize);
  // Appends the reads, on the chain before them, to `requests`; returns how many.
  size_t Add(ReadRequest* requests) const;
  // Whether the answers to the requests Add made gave every byte the size promised; then fills
  // `sample`'s counts.
  bool Answered(const ReadAnswer* answers, FileSample* sample) const;

 private:
  uint8_t* buffer_;
  uint32_t headSize_;
  uint32_t headWant_;
  int64_t tailStart_;
  uint32_t tailWant_;
  uint32_t beyond_;
  bool oneRead_;
};

// Files a batch left open on the calling thread, let go in one batch when it goes.
class KeptFiles {
 public:
  explicit KeptFiles(FileSystem& fileSystem) : fileSystem_(fileSystem) {}
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;
  ~KeptFiles() { CloseAll(); }

  // Keeps `file`, which may be kInvalidReading; returns it.
  ReadingHandle Keep(ReadingHandle file);
  // Lets go every file kept.
  void CloseAll();

 private:
  FileSystem& fileSystem_;
  std::vector<ReadingHandle> files_;
};

// The answer of SameContent.
// kShared: equal, both keeping all their bytes in one place, which no write to either can keep.
enum class ContentMatch { kUnknown, kEqual, kShared, kDifferent };

// Bytes of the first read of each file of SameContent; each later one asks for twice as many as
// the one before, up to kSameContentChunk, so that a file read whole is read in runs as large as
// the comparison's own, while a pair that differs early costs little.
constexpr uint32_t kSameContentFirstRead = 32768;
constexpr uint32_t kSameContentChunk = 4194304;

// Bytes of each of the two read buffers that SameContent needs for files of `size` bytes: a
// chunk, or the whole file and the byte past its end when it is shorter.
inline uint32_t SameContentBuffer(int64_t size) {
  return size < kSameContentChunk ? static_cast<uint32_t>(size + 1) : kSameContentChunk;
}

// Whether the files of `entryA` and `entryB` hold the same bytes, decided by comparing all of
// them; `scratch` holds 2 * SameContentBuffer(n) bytes, n at least `size`, for the caller's
// thread alone, which the reads fill before they are compared. On an answer
// other than kUnknown, `infoA` and `infoB` describe the files as they were opened, and both were
// exactly `size` bytes long. kUnknown when a file could not be opened or read or had another
// size. With `expected`, the identities of the two files, each is opened as
// a batch opens a file of an expected identity, and is unknown where it has another.
ContentMatch SameContent(FileSystem& fileSystem, const FileRecord& entryA, const FileRecord& entryB,
                         int64_t size, FileInformation* infoA, FileInformation* infoB,
                         uint8_t* scratch, const FileIdentity* expected = nullptr);

// As SameContent for the bytes from `begin` up to `end` alone of two files of `size` bytes, as
// a part of one comparison that several threads make at once: kEqual when those bytes are
// equal. Only a part that begins at 0 may answer kShared, and only a part that ends at `size`
// finds a file that grew. kUnknown as soon as `stop` is found set, between reads.
ContentMatch SameContentPart(FileSystem& fileSystem, const FileRecord& entryA,
                             const FileRecord& entryB, int64_t size, int64_t begin, int64_t end,
                             const std::atomic<bool>& stop, FileInformation* infoA,
                             FileInformation* infoB, uint8_t* scratch,
                             const FileIdentity* expected = nullptr);

// As SameContent for each file of `entries` (`count` of them, at least two) and the one after it,
// all of `size` bytes, reading each file once: `matches[i]` answers for entries i and i + 1, and
// `infos[i]` describes entry i as it was opened. A file that could not be opened or read or had
// another size leaves both its answers kUnknown. `scratch` and `expected` (`count` identities)
// are as SameContent's. The files are open all at once.
void SameContentAlong(FileSystem& fileSystem, const FileRecord* const* entries, size_t count,
                      int64_t size, FileInformation* infos, ContentMatch* matches, uint8_t* scratch,
                      const FileIdentity* expected = nullptr);

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_FILE_READS_H_
