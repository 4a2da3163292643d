// The batch of reads made one request at a time with the single-file reading calls, for every
// layer that has no batches of the kernel's own.
#include <cstddef>

#include "fs/fs.h"

namespace ostrabel {

void FileSystem::ReadBatch(const ReadRequest* requests, ReadAnswer* answers, size_t count) {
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
          // Opened as OpenReadingAs opens, and described apart, so that a file that is another
          // is told from one that cannot be opened, with one open.
          file = OpenReadingUnchecked(request.folder, *request.name, ReadPattern::kWhole);
          if (file == kInvalidReading) {
            answer.error = unnamed;
          } else if (!DescribeReading(file, *request.name, &answer.info) ||
                     answer.info.identity != *request.expected) {
            answer.error = answer.info.identity == FileIdentity() ? unnamed : kErrorNotAsListed;
            answer.info = FileInformation();
            CloseReading(file);
            file = kInvalidReading;
          }
        } else if (request.folderAsListed) {
          file = OpenReading(request.folder, *request.name, ReadPattern::kWhole, nullptr);
          if (file == kInvalidReading) answer.error = unnamed;
        } else {
          file = OpenReadingUnchecked(request.folder, *request.name, ReadPattern::kWhole);
          if (file == kInvalidReading) answer.error = unnamed;
        }
        broken = file == kInvalidReading;
        break;
      }
      case ReadStep::kDescribe:
        if (broken || file == kInvalidReading) {
          answer.error = kErrorNotMade;
        } else if (!DescribeReading(file,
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
          const int64_t got = ReadAt(file, request.offset, request.buffer, request.count);
          if (got < 0) {
            answer.error = unnamed;
          } else {
            answer.count = got;
          }
        }
        break;
      case ReadStep::kClose:
        if (file != kInvalidReading) {
          CloseReading(file);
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
