// A batch of reads (FileSystem::ReadBatch) made one request at a time, for the layers that have
// no batches of the kernel's own, with single-file reading calls of the layer's own: no part of
// the contract, each layer's code.
#ifndef OSTRABEL_FS_ONE_BY_ONE_READS_H_
#define OSTRABEL_FS_ONE_BY_ONE_READS_H_

#include <cstddef>
#include <cstdint>

#include "fs/fs.h"

namespace ostrabel {

// Makes the `count` requests of `requests` as FileSystem::ReadBatch promises, on the calling
// thread, with these calls of `reads`, which report failure by their results alone:
// - ReadingHandle OpenReading(const FolderPlace* folder, const PathString& name,
//   FileInformation* info): the file `name` in `folder`, reaching the folder itself and checking
//   it is the one the place describes (with no folder, `name` is a path), described in `info`
//   where given; kInvalidReading on failure;
// - ReadingHandle OpenReadingUnchecked(const FolderPlace* folder, const PathString& name): as
//   OpenReading, not describing the file, and free to open it along the
//   folder's path from a folder above that the layer holds;
// - bool DescribeReading(ReadingHandle file, const PathString& name, FileInformation* info):
//   the open file as it is now, false where it is not a regular file or cannot be described;
// - int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count): the bytes
//   read, or -1;
// - void CloseReading(ReadingHandle file).
template <class Reads>
void ReadOneByOne(Reads& reads, const ReadRequest* requests, ReadAnswer* answers, size_t count) {
  const uint32_t unnamed = ErrorCodeOf(FsError::kOther);
  ReadingHandle file = kInvalidReading;
  bool broken = false;  // the open or a description of the chain failed
  bool opened = false;  // the chain opened `file` itself
  size_t openAnswer = 0;
  const PathString* openName = nullptr;  // the name the chain opened
  // A file the chain opened and did not close goes to the caller.
  auto endChain = [&] {
    if (opened && file != kInvalidReading) answers[openAnswer].file = file;
    file = kInvalidReading;
    broken = false;
    opened = false;
  };
  for (size_t i = 0; i < count; ++i) {
    const ReadRequest& request = requests[i];
    ReadAnswer& answer = answers[i];
    answer = ReadAnswer();
    if (request.step == ReadStep::kOpen || request.file != kInvalidReading) endChain();
    if (request.file != kInvalidReading) file = request.file;
    if (request.step == ReadStep::kOpen || request.file != kInvalidReading) openName = nullptr;
    switch (request.step) {
      case ReadStep::kOpen: {
        opened = true;
        openAnswer = i;
        openName = request.name;
        if (request.expected != nullptr) {
          // Opened and described apart, so that a file that is another
          // is told from one that cannot be opened, with one open.
          file = reads.OpenReadingUnchecked(request.folder, *request.name);
          if (file == kInvalidReading) {
            answer.error = unnamed;
          } else if (!reads.DescribeReading(file, *request.name, &answer.info) ||
                     answer.info.identity != *request.expected) {
            answer.error = answer.info.identity == FileIdentity() ? unnamed : kErrorNotAsListed;
            answer.info = FileInformation();
            reads.CloseReading(file);
            file = kInvalidReading;
          }
        } else if (request.folderAsListed) {
          file = reads.OpenReading(request.folder, *request.name, nullptr);
          if (file == kInvalidReading) answer.error = unnamed;
        } else {
          file = reads.OpenReadingUnchecked(request.folder, *request.name);
          if (file == kInvalidReading) answer.error = unnamed;
        }
        broken = file == kInvalidReading;
        break;
      }
      case ReadStep::kDescribe:
        if (broken || file == kInvalidReading) {
          answer.error = kErrorNotMade;
        } else if (!reads.DescribeReading(file,
                                          openName != nullptr       ? *openName
                                          : request.name != nullptr ? *request.name
                                                                    : PathString(),
                                          &answer.info)) {
          answer.info = FileInformation();
          answer.error = unnamed;
          broken = true;
        }
        break;
      case ReadStep::kRead:
        if (broken || file == kInvalidReading) {
          answer.error = kErrorNotMade;
        } else {
          const int64_t got = reads.ReadAt(file, request.offset, request.buffer, request.count);
          if (got < 0) {
            answer.error = unnamed;
          } else {
            answer.count = got;
          }
        }
        break;
      case ReadStep::kClose:
        if (file != kInvalidReading) {
          reads.CloseReading(file);
        } else {
          answer.error = kErrorNotMade;
        }
        file = kInvalidReading;
        opened = false;
        break;
    }
  }
  endChain();
}

}  // namespace ostrabel

#endif  // OSTRABEL_FS_ONE_BY_ONE_READS_H_
