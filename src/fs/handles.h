// What the phases hold of the file system: open searches, folders and files as objects that
// close themselves, and the outcome of each call as a result of a named kind that keeps the
// system's code for the line that reports it. They stand between the phases and the raw calls
// of FileSystem, which only layers and these objects make.
#ifndef OSTRABEL_FS_HANDLES_H_
#define OSTRABEL_FS_HANDLES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/fs.h"
#include "fs/path.h"

namespace ostrabel {

// The outcome of a call: success, or a failure with its kind and the system's code.
class FsResult {
 public:
  // Success.
  FsResult() = default;
  // The failure the layer reported with `code`.
  static FsResult Failure(uint32_t code) {
    FsResult result;
    result.failed_ = true;
    result.code_ = code;
    return result;
  }

  bool ok() const { return !failed_; }
  // kNone on success.
  FsError kind() const { return failed_ ? ErrorKind(code_) : FsError::kNone; }
  // 0 on success.
  uint32_t code() const { return code_; }

 private:
  bool failed_ = false;
  uint32_t code_ = 0;
};

// A search of one folder of the scan, from its first entry to its last; closed when it goes.
class FolderSearch {
 public:
  // Starts the search of `pattern` (the folder's path, the separator and "*"), reaching the
  // folder as `folder` describes it, and reads the first entry.
  FolderSearch(FileSystem& fileSystem, const PathString& pattern, const FolderPlace& folder);
  ~FolderSearch();
  FolderSearch(const FolderSearch&) = delete;
  FolderSearch& operator=(const FolderSearch&) = delete;

  // Whether the search started; otherwise failure() says why.
  bool opened() const { return handle_ != kInvalidSearch; }
  // The entry read last. Valid while the search is open and has one.
  const DirectoryEntry& entry() const { return entry_; }
  // Reads the next entry; false when none is left, after which ended() tells a normal end.
  bool Next();
  // Whether the entries ran out rather than a read of the folder failed.
  bool ended() const { return failure_.code() == kErrorNoMoreFiles; }
  // Why the search did not start, or why it stopped.
  const FsResult& failure() const { return failure_; }

 private:
  FileSystem& fileSystem_;
  DirectoryEntry entry_;  // before the handle: the search's start fills it
  SearchHandle handle_;
  FsResult failure_;
};

class OpenedFolder;

// A file held against writers (FileSystem::GuardIn) for as long as the object lives.
class WriterGuard {
 public:
  // Holds the file `name` in `folder` shows now, and fills `info` for it.
  WriterGuard(FileSystem& fileSystem, OpenedFolder& folder, const PathString& name,
              FileInformation* info);
  ~WriterGuard();
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

  // Whether the file is held; otherwise failure() says why (kInUse: another program has it open
  // for writing; kCannotGuard: this file system cannot hold it).
  bool held() const { return handle_ != kInvalidGuard; }
  const FsResult& failure() const { return failure_; }
  // Whether a program opened the file for writing since it was held. False when not held.
  bool Broken() { return held() && fileSystem_.GuardBroken(handle_); }
  // As FileSystem::GuardFreeable; `size` when not held.
  int64_t Freeable(int64_t size) {
    return held() ? fileSystem_.GuardFreeable(handle_, size) : size;
  }

 private:
  FileSystem& fileSystem_;
  GuardHandle handle_;
  FsResult failure_;
};

// A folder of the scan, opened for calls on the names in it; closed when it goes. No call follows
// a link at the name it is given. Any thread may open one and make its calls, several at once, as
// fs.h lets the layer's calls run; each outcome is read on the thread that made the call.
class OpenedFolder {
 public:
  // Reaches `place` as the scan found it.
  OpenedFolder(FileSystem& fileSystem, const FolderPlace& place);
  ~OpenedFolder();
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;

  // Whether it was reached; otherwise failure() says why (kNotAsListed when what was reached is
  // no longer the folder the scan found there).
  bool opened() const { return handle_ != kInvalidFolder; }
  const FsResult& failure() const { return failure_; }

  // As the FileSystem calls of the same names with In, on this folder.
  FsResult Describe(const PathString& name, FileInformation* info);
  // Link: the file `name` shows must show `expected` (SameWrites), and gets the new name itself.
  FsResult Link(const PathString& name, OpenedFolder& to, const PathString& newName,
                const FileStamp& expected);
  FsResult Exchange(const PathString& a, const PathString& b);
  FsResult RenameOver(const PathString& from, const PathString& to, const FileStamp& expected);
  FsResult Delete(const PathString& name);
  FsResult ClearAttributes(const PathString& name);
  // As FileSystem::ShareIn: `name` in `to` shares the data of `keepName` here, both files being
  // those of the identities given.
  FsResult Share(const PathString& keepName, OpenedFolder& to, const PathString& name, int64_t size,
                 const FileIdentity& keepIdentity, const FileIdentity& identity,
                 int64_t* newlyShared);

 private:
  friend class WriterGuard;

  // The outcome of the call just made, which returned `succeeded`.
  FsResult Outcome(bool succeeded);

  FileSystem& fileSystem_;
  FolderHandle handle_;
  FsResult failure_;
};

// A file opened for reads from its start to its end, into buffers aligned to kReadAlignment;
// closed when it goes.
class SequentialFile {
 public:
  // Opens `name` in `folder`, reached as the scan found it; with no folder, `name` is a path.
  SequentialFile(FileSystem& fileSystem, const FolderPlace* folder, const PathString& name);
  ~SequentialFile();
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;

  bool opened() const { return handle_ != kInvalidFile; }
  // As FileSystem::GetInformation.
  bool Describe(FileInformation* info);
  // As FileSystem::Read.
  uint32_t Read(void* buffer, uint32_t count);

 private:
  FileSystem& fileSystem_;
  FileHandle handle_;
};

// A batch of reads (FileSystem::ReadBatch) put together request by request, then made, then
// read for its answers; cleared to be put together again, keeping its room. Each call that adds
// a request returns its number, under which its answer comes. The names and buffers given stay
// the caller's, valid until the batch is made.
class ReadingBatch {
 public:
  // Begins the chain of the file `name` in `folder` (null: `name` is a path), of identity
  // `expected` where given, as ReadRequest describes.
  size_t Open(const FolderPlace* folder, const PathString& name,
              const FileIdentity* expected = nullptr, bool folderAsListed = false) {
    ReadRequest request;
    request.step = ReadStep::kOpen;
    request.folder = folder;
    request.name = &name;
    request.expected = expected;
    request.folderAsListed = folderAsListed;
    return Add(request);
  }
  // The steps below go on with the chain before them, or, given `file`, kept open by an earlier
  // batch, begin a chain on it.
  size_t Describe(ReadingHandle file = kInvalidReading, const PathString* name = nullptr) {
    ReadRequest request;
    request.step = ReadStep::kDescribe;
    request.file = file;
    request.name = name;
    return Add(request);
  }
  size_t Read(int64_t offset, void* buffer, uint32_t count, ReadingHandle file = kInvalidReading) {
    ReadRequest request;
    request.step = ReadStep::kRead;
    request.file = file;
    request.offset = offset;
    request.buffer = buffer;
    request.count = count;
    return Add(request);
  }
  size_t Close(ReadingHandle file = kInvalidReading) {
    ReadRequest request;
    request.step = ReadStep::kClose;
    request.file = file;
    return Add(request);
  }

  // Makes every request added; then operator[] gives their answers.
  void Make(FileSystem& fileSystem) {
    answers_.resize(requests_.size());
    fileSystem.ReadBatch(requests_.data(), answers_.data(), requests_.size());
  }
  const ReadAnswer& operator[](size_t request) const { return answers_[request]; }
  size_t size() const { return requests_.size(); }
  bool empty() const { return requests_.empty(); }
  void Clear() {
    requests_.clear();
    answers_.clear();
  }

 private:
  size_t Add(const ReadRequest& request) {
    requests_.push_back(request);
    return requests_.size() - 1;
  }

  std::vector<ReadRequest> requests_;
  std::vector<ReadAnswer> answers_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_FS_HANDLES_H_
