/*
 * Wraps raw file system handles in objects that acquire in the constructor and release in the
 * destructor, so a handle lives exactly as long as its scope. Searches, folders and writer guards
 * copy the file system's last error into failure_ when acquisition fails, while a sequential file
 * records nothing. Operations on an opened folder go through its stored handle and turn a true or
 * false answer into an FsResult. A destructor skips the release when its handle is the invalid
 * value.
 */
#include "fs/handles.h"

namespace ostrabel {

FolderSearch::FolderSearch(FileSystem& fileSystem, const PathString& pattern,
                           const FolderPlace& folder)
    : fileSystem_(fileSystem), handle_(fileSystem.FindFirstIn(pattern, folder, &entry_)) {
  // A successful constructor has already passed entry_ to be filled with the first match, so use
  // that entry before calling Next, which overwrites it.
  if (handle_ == kInvalidSearch) failure_ = FsResult::Failure(fileSystem_.LastError());
}

FolderSearch::~FolderSearch() {
  if (handle_ != kInvalidSearch) fileSystem_.FindClose(handle_);
}

bool FolderSearch::Next() {
  // Returning here leaves failure_ untouched, so the error from the failed open survives later
  // calls.
  if (handle_ == kInvalidSearch) return false;
  if (fileSystem_.FindNext(handle_, &entry_)) return true;
  failure_ = FsResult::Failure(fileSystem_.LastError());
  return false;
}

OpenedFolder::OpenedFolder(FileSystem& fileSystem, const FolderPlace& place)
    : fileSystem_(fileSystem), handle_(fileSystem.OpenFolder(place)) {
  if (handle_ == kInvalidFolder) failure_ = FsResult::Failure(fileSystem_.LastError());
}

OpenedFolder::~OpenedFolder() {
  if (handle_ != kInvalidFolder) fileSystem_.CloseFolder(handle_);
}

// The caller's file system call is evaluated as the argument, so LastError is read right after it.
// Another file system call in between could replace the error.
FsResult OpenedFolder::Outcome(bool succeeded) {
  return succeeded ? FsResult() : FsResult::Failure(fileSystem_.LastError());
}

FsResult OpenedFolder::Describe(const PathString& name, FileInformation* info) {
  return Outcome(fileSystem_.DescribeIn(handle_, name, info));
}

FsResult OpenedFolder::Link(const PathString& name, OpenedFolder& to, const PathString& newName,
                            const FileStamp& expected) {
  return Outcome(fileSystem_.LinkIn(handle_, name, to.handle_, newName, &expected));
}

FsResult OpenedFolder::Exchange(const PathString& a, const PathString& b) {
  return Outcome(fileSystem_.ExchangeIn(handle_, a, b));
}

FsResult OpenedFolder::RenameOver(const PathString& from, const PathString& to,
                                  const FileStamp& expected) {
  return Outcome(fileSystem_.RenameOverIn(handle_, from, to, expected));
}

FsResult OpenedFolder::Share(const PathString& keepName, OpenedFolder& to, const PathString& name,
                             int64_t size, const FileIdentity& keepIdentity,
                             const FileIdentity& identity, int64_t* newlyShared) {
  // ShareIn takes newlyShared before the two identities, unlike this method. Both identities have
  // the same type, so swapping them would still compile.
  return Outcome(fileSystem_.ShareIn(handle_, keepName, to.handle_, name, size, newlyShared,
                                     &keepIdentity, &identity));
}

FsResult OpenedFolder::Delete(const PathString& name) {
  return Outcome(fileSystem_.DeleteIn(handle_, name));
}

FsResult OpenedFolder::ClearAttributes(const PathString& name) {
  return Outcome(fileSystem_.SetAttributesNormalIn(handle_, name));
}

WriterGuard::WriterGuard(FileSystem& fileSystem, OpenedFolder& folder, const PathString& name,
                         FileInformation* info)
    : fileSystem_(fileSystem), handle_(fileSystem.GuardIn(folder.handle_, name, info)) {
  if (handle_ == kInvalidGuard) failure_ = FsResult::Failure(fileSystem_.LastError());
}

// Needs only the guard's own handle, as the folder is used just during construction.
WriterGuard::~WriterGuard() {
  if (handle_ != kInvalidGuard) fileSystem_.ReleaseGuard(handle_);
}

namespace {

FileHandle OpenSequential(FileSystem& fileSystem, const FolderPlace* folder,
                          const PathString& name) {
  // A null folder means name is opened directly rather than relative to a folder.
  if (folder == nullptr) return fileSystem.OpenRead(name);
  FolderHandle open = fileSystem.OpenFolder(*folder);
  if (open == kInvalidFolder) return kInvalidFile;
  FileHandle handle = fileSystem.OpenReadIn(open, name);
  // The folder handle is temporary and is closed whether or not the file opened; only the file
  // handle passes to the caller.
  fileSystem.CloseFolder(open);
  return handle;
}

}  // namespace

SequentialFile::SequentialFile(FileSystem& fileSystem, const FolderPlace* folder,
                               const PathString& name)
    : fileSystem_(fileSystem), handle_(OpenSequential(fileSystem, folder, name)) {}

SequentialFile::~SequentialFile() {
  if (handle_ != kInvalidFile) fileSystem_.Close(handle_);
}

bool SequentialFile::Describe(FileInformation* info) {
  return fileSystem_.GetInformation(handle_, info);
}

uint32_t SequentialFile::Read(void* buffer, uint32_t count) {
  return fileSystem_.Read(handle_, buffer, count);
}

}  // namespace ostrabel
