// A file opened by a batch of reads and kept open, for tests that read and describe it one step
// at a time, each step a batch of its own; let go when it goes.
#ifndef OSTRABEL_TESTS_KEPT_FILE_H_
#define OSTRABEL_TESTS_KEPT_FILE_H_

#include <cstdint>

#include "fs/fs.h"
#include "fs/handles.h"
#include "fs/path.h"

namespace ostrabel {

// Lets `file`, kept open by a batch of this thread, go: a close step of a batch of its own.
inline void CloseKept(FileSystem& fs, ReadingHandle file) {
  ReadingBatch batch;
  batch.Close(file);
  batch.Make(fs);
}

class KeptFile {
 public:
  // Opens `name` in `folder` (null: `name` is a path) as ReadingBatch::Open does; where `info` is
  // given, describes it in the same batch (with `expected`, as the open describes it), and
  // keeps it only where that succeeded.
  KeptFile(FileSystem& fs, const FolderPlace* folder, const PathString& name,
           FileInformation* info = nullptr, const FileIdentity* expected = nullptr,
           bool folderAsListed = false)
      : fs_(fs) {
    ReadingBatch batch;
    const size_t open = batch.Open(folder, name, expected, folderAsListed);
    const size_t described = info != nullptr && expected == nullptr ? batch.Describe() : open;
    batch.Make(fs);
    error_ = batch[open].error;
    file_ = batch[open].file;
    if (file_ == kInvalidReading) return;
    if (batch[described].error != 0) {
      error_ = batch[described].error;
      Close();
      return;
    }
    if (info != nullptr) *info = batch[described].info;
  }
  ~KeptFile() { Close(); }
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  bool opened() const { return file_ != kInvalidReading; }
  ReadingHandle handle() const { return file_; }
  // The open's answer: 0 where it was opened.
  uint32_t error() const { return error_; }

  // The bytes a read step answers, or -1 where it fails.
  int64_t ReadAt(int64_t offset, void* buffer, uint32_t count) {
    ReadingBatch batch;
    batch.Read(offset, buffer, count, file_);
    batch.Make(fs_);
    return batch[0].error == 0 ? batch[0].count : -1;
  }
  // A describe step on the file opened as `name`.
  bool Describe(const PathString& name, FileInformation* info) {
    ReadingBatch batch;
    batch.Describe(file_, &name);
    batch.Make(fs_);
    if (batch[0].error != 0) return false;
    *info = batch[0].info;
    return true;
  }
  // Lets the file go now.
  void Close() {
    if (file_ == kInvalidReading) return;
    CloseKept(fs_, file_);
    file_ = kInvalidReading;
  }

 private:
  FileSystem& fs_;
  ReadingHandle file_ = kInvalidReading;
  uint32_t error_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_KEPT_FILE_H_
