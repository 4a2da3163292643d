#include "detect/file_reads.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace ostrabel {
namespace {

// As CompareFiles for two whole files of `size` bytes, shorter than the first read: both opened,
// described, read to one byte past their size and let go in one batch. No file system is asked
// whether they share their data, which reading them costs no more than.
void ComparePairInOneBatch(FileSystem& fileSystem, const FileRecord* const* entries, int64_t size,
                           const std::atomic<bool>* stop, const FileIdentity* expected,
                           FileInformation* infos, ContentMatch* matches, uint8_t* scratch) {
  matches[0] = ContentMatch::kUnknown;
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
  ReadRequest requests[8];
  ReadAnswer answers[8];
  size_t described[2];
  size_t read[2];
  PathString names[2];
  size_t made = 0;
  for (size_t i = 0; i < 2; ++i) {
    names[i] = entries[i]->Name();
    requests[made].step = ReadStep::kOpen;
    requests[made].folder = entries[i]->Folder();
    requests[made].name = &names[i];
    requests[made].expected = expected != nullptr ? &expected[i] : nullptr;
    requests[made].folderAsListed = expected == nullptr;
    described[i] = made++;
    if (expected == nullptr) {
      requests[made].step = ReadStep::kDescribe;
      described[i] = made++;
    }
    // The byte past the size, which only a file that grew gives.
    requests[made].buffer = scratch + i * static_cast<size_t>(size + 1);
    requests[made].count = static_cast<uint32_t>(size + 1);
    read[i] = made++;
    requests[made++].step = ReadStep::kClose;
  }
  fileSystem.ReadBatch(requests, answers, made);
  bool usable = true;
  for (size_t i = 0; i < 2; ++i) {
    infos[i] = answers[described[i]].info;
    usable = usable && answers[i == 0 ? 0 : read[0] + 2].error == 0 &&
             answers[described[i]].error == 0 && infos[i].size == size;
  }
  if (!usable) return;
  for (size_t i = 0; i < 2; ++i) {
    if (answers[read[i]].error != 0 || answers[read[i]].count != size) return;
  }
  matches[0] = std::memcmp(scratch, scratch + size + 1, static_cast<size_t>(size)) == 0
                   ? ContentMatch::kEqual
                   : ContentMatch::kDifferent;
}

// As SameContentAlong, for the bytes from `begin` up to `end` of files of `size` bytes, and
// until `stop`, when given, is found set; see SameContentPart.
void CompareFiles(FileSystem& fileSystem, const FileRecord* const* entries, size_t count,
                  int64_t size, int64_t begin, int64_t end, const std::atomic<bool>* stop,
                  const FileIdentity* expected, FileInformation* infos, ContentMatch* matches,
                  uint8_t* scratch) {
  if (count == 2 && begin == 0 && end == size && size < kSameContentFirstRead) {
    ComparePairInOneBatch(fileSystem, entries, size, stop, expected, infos, matches, scratch);
    return;
  }
  // All files opened in one batch, each described, and kept open for the reads.
  std::vector<ReadRequest> requests;
  requests.reserve(2 * count);
  std::vector<size_t> described(count);
  // The names, held until the batch returns.
  std::vector<PathString> names(count);
  for (size_t i = 0; i < count; ++i) {
    names[i] = entries[i]->Name();
    ReadRequest open;
    open.step = ReadStep::kOpen;
    open.folder = entries[i]->Folder();
    open.name = &names[i];
    open.expected = expected != nullptr ? &expected[i] : nullptr;
    open.folderAsListed = expected == nullptr;
    requests.push_back(open);
    if (expected == nullptr) {
      ReadRequest describe;
      describe.step = ReadStep::kDescribe;
      requests.push_back(describe);
    }
    described[i] = requests.size() - 1;
  }
  std::vector<ReadAnswer> answers(requests.size());
  fileSystem.ReadBatch(requests.data(), answers.data(), requests.size());
  KeptFiles kept(fileSystem);
  std::vector<ReadingHandle> files(count, kInvalidReading);
  std::vector<uint8_t> usable(count);
  for (size_t i = 0, at = 0; i < count; ++i) {
    const size_t open = at;
    at = described[i] + 1;
    files[i] = kept.Keep(answers[open].file);
    infos[i] = answers[described[i]].info;
    usable[i] =
        files[i] != kInvalidReading && answers[described[i]].error == 0 && infos[i].size == size;
  }
  // Whether the bytes of entries i and i + 1 are still being compared.
  std::vector<uint8_t> comparing(count - 1);
  bool any = false;
  for (size_t i = 0; i + 1 < count; ++i) {
    matches[i] = ContentMatch::kUnknown;
    if (!usable[i] || !usable[i + 1]) continue;
    // Files that share their data hold one set of bytes: reading both would read the same
    // blocks twice to learn it. Their places are asked before any byte is read.
    comparing[i] = begin > 0 || size <= kSameContentFirstRead ||
                   !fileSystem.SameData(files[i], files[i + 1], size);
    matches[i] = comparing[i] ? ContentMatch::kEqual : ContentMatch::kShared;
    any = any || comparing[i];
  }
  const uint32_t bufferSize = SameContentBuffer(size);
  uint8_t* previous = scratch;
  uint8_t* current = scratch + bufferSize;
  uint32_t chunk = std::min(kSameContentFirstRead, bufferSize);
  for (int64_t offset = begin; any;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
      for (size_t i = 0; i + 1 < count; ++i) matches[i] = ContentMatch::kUnknown;
      return;
    }
    int64_t remaining = end - offset;
    // The read that reaches the end of the file asks for one byte more, which only a file that
    // grew gives.
    uint32_t want = remaining < chunk ? static_cast<uint32_t>(remaining + (end == size)) : chunk;
    int64_t expectedCount = std::min<int64_t>(want, remaining);
    any = false;
    if (count == 2) {
      // Both files of a pair read in one batch, each into a buffer of its own.
      ReadRequest reads[2];
      ReadAnswer answers[2];
      for (size_t i = 0; i < 2; ++i) {
        reads[i].file = files[i];
        reads[i].offset = offset;
        reads[i].buffer = scratch + i * bufferSize;
        reads[i].count = want;
      }
      fileSystem.ReadBatch(reads, answers, 2);
      if (answers[0].error != 0 || answers[0].count != expectedCount || answers[1].error != 0 ||
          answers[1].count != expectedCount) {
        matches[0] = ContentMatch::kUnknown;
        return;
      }
      if (std::memcmp(scratch, scratch + bufferSize, static_cast<size_t>(expectedCount)) != 0) {
        matches[0] = ContentMatch::kDifferent;
        return;
      }
      any = true;
    }
    for (size_t i = 0; count > 2 && i < count; ++i) {
      const bool before = i > 0 && comparing[i - 1];
      const bool after = i + 1 < count && comparing[i];
      if (!before && !after) continue;
      ReadRequest read;
      read.file = files[i];
      read.offset = offset;
      read.buffer = current;
      read.count = want;
      ReadAnswer answer;
      fileSystem.ReadBatch(&read, &answer, 1);
      if (answer.error != 0 || answer.count != expectedCount) {
        if (before) matches[i - 1] = ContentMatch::kUnknown;
        if (after) matches[i] = ContentMatch::kUnknown;
        if (before) comparing[i - 1] = 0;
        if (after) comparing[i] = 0;
        continue;
      }
      // `previous` holds the bytes of entry i - 1, which was read where it is still compared.
      if (before && std::memcmp(previous, current, static_cast<size_t>(expectedCount)) != 0) {
        matches[i - 1] = ContentMatch::kDifferent;
        comparing[i - 1] = 0;
      }
      std::swap(previous, current);
      any = any || (after && comparing[i]);
    }
    offset += expectedCount;
    if (want > remaining || (end < size && offset >= end)) break;
    chunk = std::min(chunk * 2, bufferSize);
  }
}

}  // namespace

SampleReads::SampleReads(int64_t size, bool checkSize, uint8_t* buffer, uint32_t headSize,
                         uint32_t tailSize)
    : buffer_(buffer), headSize_(headSize), beyond_(checkSize ? 1 : 0) {
  headWant_ = static_cast<uint32_t>(std::min<int64_t>(size, headSize));
  tailStart_ = std::max<int64_t>(headSize, size - tailSize);
  tailWant_ = size > tailStart_ ? static_cast<uint32_t>(size - tailStart_) : 0;
  // The tail follows the head, or there is none: the whole file, or its head alone, in one read.
  oneRead_ = tailStart_ == headWant_ || tailWant_ == 0;
  // A head alone that stops short of the end cannot tell a file that grew.
  if (tailWant_ == 0 && headWant_ < size) beyond_ = 0;
}

size_t SampleReads::Add(ReadRequest* requests) const {
  size_t added = 0;
  auto read = [&](int64_t offset, uint8_t* into, uint32_t count) {
    ReadRequest& request = requests[added++];
    request = ReadRequest();
    request.offset = offset;
    request.buffer = into;
    request.count = count;
  };
  if (oneRead_) {
    read(0, buffer_, headWant_ + tailWant_ + beyond_);
    return added;
  }
  if (headWant_ > 0) read(0, buffer_, headWant_);
  read(tailStart_, buffer_ + headSize_, tailWant_ + beyond_);
  return added;
}

bool SampleReads::Answered(const ReadAnswer* answers, FileSample* sample) const {
  if (oneRead_) {
    if (answers[0].error != 0 || answers[0].count != headWant_ + tailWant_) return false;
  } else {
    size_t at = 0;
    if (headWant_ > 0 && (answers[at].error != 0 || answers[at++].count != headWant_)) {
      return false;
    }
    if (answers[at].error != 0 || answers[at].count != tailWant_) return false;
  }
  sample->headCount = headWant_;
  sample->tailCount = tailWant_;
  return true;
}

ReadingHandle KeptFiles::Keep(ReadingHandle file) {
  if (file != kInvalidReading) files_.push_back(file);
  return file;
}

void KeptFiles::CloseAll() {
  if (files_.empty()) return;
  std::vector<ReadRequest> closes(files_.size());
  std::vector<ReadAnswer> answers(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    closes[i].step = ReadStep::kClose;
    closes[i].file = files_[i];
  }
  fileSystem_.ReadBatch(closes.data(), answers.data(), closes.size());
  files_.clear();
}

bool ReadSample(FileSystem& fileSystem, const FileRecord& entry, bool describe, uint8_t* buffer,
                uint32_t headSize, uint32_t tailSize, FileSample* sample) {
  ReadRequest requests[2 + SampleReads::kMostRequests + 1];
  ReadAnswer answers[2 + SampleReads::kMostRequests + 1];
  size_t count = 0;
  const PathString name = entry.Name();
  requests[count].step = ReadStep::kOpen;
  requests[count].folder = entry.Folder();
  requests[count].name = &name;
  requests[count++].folderAsListed = true;
  if (describe) requests[count++].step = ReadStep::kDescribe;
  const SampleReads reads(entry.size, !describe, buffer, headSize, tailSize);
  const size_t first = count;
  count += reads.Add(requests + count);
  requests[count++].step = ReadStep::kClose;
  fileSystem.ReadBatch(requests, answers, count);
  if (answers[0].error != 0) return false;
  if (describe) {
    if (answers[1].error != 0) return false;
    sample->info = answers[1].info;
    if (sample->info.size != entry.size) return false;
  }
  return reads.Answered(answers + first, sample);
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
