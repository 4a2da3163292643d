/*
 * Decides call by call whether to fail on cue or forward to the inner layer. Ordinary calls go
 * through ShouldFail, which counts the call, looks for a fault armed by count and then for one
 * armed by path, and either records the fault's code for LastError or runs beforeCall and lets the
 * caller forward. Steps of a read batch go through LookAheadRefused or ReadingCallStruck instead,
 * which count and fail but leave the last error alone. The counters, armed faults and folder paths
 * share one mutex, which is released before beforeCall or the inner layer runs.
 */
#include "fault_injection.h"

#include "fs/handles.h"

namespace ostrabel {

// Turns the relative `nth` into an absolute call number. With 3 calls of the kind already made, an
// `nth` of 1 is stored as 4, the value StrikingFault's counter takes on the next call. An `nth`
// below 1 names a call already past, so it cannot strike.
void FaultInjectingFileSystem::Arm(FsCall kind, int nth, uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(Fault{kind, calls_[static_cast<int>(kind)] + nth, error});
}

// The path is compared as a plain string, so it has to be spelled exactly as the call will give
// it; for a name in an open folder that is what PathIn builds.
void FaultInjectingFileSystem::ArmPath(FsCall kind, const PathString& path, uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  pathFaults_.push_back(PathFault{kind, path, error, false, false});
}

void FaultInjectingFileSystem::ArmPathOnce(FsCall kind, const PathString& path, uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  pathFaults_.push_back(PathFault{kind, path, error, true, false});
}

int FaultInjectingFileSystem::calls(FsCall kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[static_cast<int>(kind)];
}

int FaultInjectingFileSystem::faultsFired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faultsFired_;
}

// The injected code wins until this thread's next call that passes ShouldFail. Calls forwarded
// without that check, such as Close or CloseFolder, leave it in place, so the code survives the
// cleanup after a struck call.
uint32_t FaultInjectingFileSystem::LastError() {
  const uint32_t injected = injected_.Get();
  return injected != 0 ? injected : inner_.LastError();
}

// A fault armed by count is not removed once it has struck: the counter moves past its number,
// which cannot match again. If two are armed for the same call, the one armed first gives the code
// and the other does not strike.
const FaultInjectingFileSystem::Fault* FaultInjectingFileSystem::StrikingFault(FsCall kind) {
  // Counted before the search, so that a struck call uses up its number as well.
  int call = ++calls_[static_cast<int>(kind)];
  for (const Fault& fault : faults_) {
    if (fault.kind == kind && fault.atCall == call) return &fault;
  }
  return nullptr;
}

// Gives a pointer into the vector, which a later ArmPath may reallocate; hence the lock must be
// held until the fault has been used. Finding a fault does not spend it, which lets
// LookAheadRefused look without consuming.
FaultInjectingFileSystem::PathFault* FaultInjectingFileSystem::StrikingPathFault(
    FsCall kind, const PathString& path, const PathString& secondPath) {
  for (PathFault& fault : pathFaults_) {
    // Calls with a single path pass an empty second one, so a fault armed on the empty path
    // matches each of them too.
    if (fault.kind == kind && !fault.spent && (fault.path == path || fault.path == secondPath)) {
      return &fault;
    }
  }
  return nullptr;
}

uint32_t FaultInjectingFileSystem::Strike(PathFault* fault) {
  // A fault armed for every call has `once` false, so it stays unspent and strikes again.
  fault->spent = fault->once;
  return fault->error;
}

// Callers must not hold the mutex, which is not recursive; the PathIn calls among their arguments
// have finished with it before this function takes it.
bool FaultInjectingFileSystem::ShouldFail(FsCall kind, const PathString& path,
                                          const PathString& secondPath) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t error = 0;
    // A fault armed by count goes first, and the path faults are then not looked at, so one armed
    // for a single call stays armed for a later one.
    if (const Fault* fault = StrikingFault(kind)) {
      error = fault->error;
    } else if (PathFault* pathFault = StrikingPathFault(kind, path, secondPath)) {
      error = Strike(pathFault);
    }
    // Zero stands for no fault, so faults for these calls need a nonzero code: with code 0 the
    // call would go through.
    if (error != 0) {
      ++faultsFired_;
      injected_.Set(error);
      return true;
    }
  }
  // Run after the lock's scope has ended, so the callback may itself arm faults or make calls here
  // without deadlock. A struck call does not get this far. The callback is read without the lock,
  // so it must be set while no other thread is making calls.
  if (beforeCall) beforeCall(kind, path);
  // A call that reaches the inner layer may set its own last error; until then the injected one
  // stands, as a real failure's code would.
  injected_.Set(0);
  return false;
}

// Path faults are matched against the whole pattern, not against the folder's path.
SearchHandle FaultInjectingFileSystem::FindFirstIn(const PathString& pattern,
                                                   const FolderPlace& folder,
                                                   DirectoryEntry* entry) {
  if (ShouldFail(FsCall::kFindFirstIn, pattern, PathString())) return kInvalidSearch;
  return inner_.FindFirstIn(pattern, folder, entry);
}

bool FaultInjectingFileSystem::FindNext(SearchHandle search, DirectoryEntry* entry) {
  if (ShouldFail(FsCall::kFindNext, PathString(), PathString())) return false;
  return inner_.FindNext(search, entry);
}

FileHandle FaultInjectingFileSystem::OpenRead(const PathString& path) {
  if (ShouldFail(FsCall::kOpenRead, path, PathString())) return kInvalidFile;
  return inner_.OpenRead(path);
}

FileHandle FaultInjectingFileSystem::OpenReadIn(FolderHandle folder, const PathString& name) {
  if (ShouldFail(FsCall::kOpenRead, PathIn(folder, name), PathString())) return kInvalidFile;
  return inner_.OpenReadIn(folder, name);
}

bool FaultInjectingFileSystem::GetInformation(FileHandle file, FileInformation* info) {
  if (ShouldFail(FsCall::kGetInformation, PathString(), PathString())) return false;
  return inner_.GetInformation(file, info);
}

// A struck read returns 0 and leaves the buffer untouched; the code is found in LastError.
uint32_t FaultInjectingFileSystem::Read(FileHandle file, void* buffer, uint32_t count) {
  if (ShouldFail(FsCall::kRead, PathString(), PathString())) return 0;
  return inner_.Read(file, buffer, count);
}

// Refuses an open for one of two reasons: a fault armed on the open itself, which counts as fired,
// or something still pending that an early read could bypass, which does not.
bool FaultInjectingFileSystem::LookAheadRefused(FsCall kind, const PathString& path,
                                                const PathString& secondPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool struck = StrikingFault(kind) != nullptr;
  PathFault* pathFault = struck ? nullptr : StrikingPathFault(kind, path, secondPath);
  if (struck || pathFault != nullptr) {
    if (pathFault != nullptr) Strike(pathFault);
    ++faultsFired_;
    return true;
  }
  // The callback is not called from here; refusing leaves it to meet the ordinary calls.
  if (beforeCall) return true;
  for (const Fault& fault : faults_) {
    bool reads = fault.kind == FsCall::kOpenRead || fault.kind == FsCall::kGetInformation ||
                 fault.kind == FsCall::kRead;
    // Still pending while its number lies ahead. A fault on the second kRead armed after 5 reads
    // has number 7, so opens are refused until the count of reads reaches 7.
    if (reads && fault.atCall > calls_[static_cast<int>(fault.kind)]) return true;
  }
  // Calls on handles are matched by an empty path, so such a fault strikes every file.
  return StrikingPathFault(FsCall::kOpenRead, path, secondPath) != nullptr ||
         StrikingPathFault(FsCall::kGetInformation, PathString(), PathString()) != nullptr ||
         StrikingPathFault(FsCall::kRead, PathString(), PathString()) != nullptr;
}

// The file stays open after the batch is done, so a valid handle has to be given to CloseReading.
ReadingHandle FaultInjectingFileSystem::OpenInner(const FolderPlace* folder, const PathString& name,
                                                  bool asListed) {
  ReadingBatch batch;
  batch.Open(folder, name, nullptr, asListed);
  batch.Make(inner_);
  return batch[0].error == 0 ? batch[0].file : kInvalidReading;
}

ReadingHandle FaultInjectingFileSystem::OpenReading(const FolderPlace* folder,
                                                    const PathString& name, FileInformation* info) {
  const PathString path = folder == nullptr ? name : JoinPath(folder->path, name);
  if (LookAheadRefused(FsCall::kBatchOpen, path, PathString())) return kInvalidReading;
  ReadingHandle file = OpenInner(folder, name, true);
  // DescribeInner rather than DescribeReading, so that a description asked for with the open
  // neither advances the kBatchDescribe count nor meets its faults. If it fails, the file is
  // closed here, since the caller gets no handle to close.
  if (file != kInvalidReading && info != nullptr && !DescribeInner(file, name, info)) {
    CloseReading(file);
    return kInvalidReading;
  }
  return file;
}

ReadingHandle FaultInjectingFileSystem::OpenReadingUnchecked(const FolderPlace* folder,
                                                             const PathString& name) {
  const PathString path = folder == nullptr ? name : JoinPath(folder->path, name);
  if (LookAheadRefused(FsCall::kBatchOpen, path, PathString())) return kInvalidReading;
  return OpenInner(folder, name, false);
}

// Looks at faults armed by count alone; path faults are not consulted for steps on an open file.
bool FaultInjectingFileSystem::ReadingCallStruck(FsCall kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (StrikingFault(kind) == nullptr) return false;
  ++faultsFired_;
  return true;
}

bool FaultInjectingFileSystem::DescribeReading(ReadingHandle file, const PathString& name,
                                               FileInformation* info) {
  return !ReadingCallStruck(FsCall::kBatchDescribe) && DescribeInner(file, name, info);
}

bool FaultInjectingFileSystem::DescribeInner(ReadingHandle file, const PathString& name,
                                             FileInformation* info) {
  ReadingBatch batch;
  batch.Describe(file, &name);
  batch.Make(inner_);
  if (batch[0].error != 0) return false;
  *info = batch[0].info;
  return true;
}

// Gives -1 both for a struck read and for one the inner layer fails, which keeps failure distinct
// from a read of 0 bytes.
int64_t FaultInjectingFileSystem::ReadAt(ReadingHandle file, int64_t offset, void* buffer,
                                         uint32_t count) {
  if (ReadingCallStruck(FsCall::kBatchRead)) return -1;
  ReadingBatch batch;
  batch.Read(offset, buffer, count, file);
  batch.Make(inner_);
  return batch[0].error == 0 ? batch[0].count : -1;
}

void FaultInjectingFileSystem::CloseReading(ReadingHandle file) {
  ReadingBatch batch;
  batch.Close(file);
  batch.Make(inner_);
}

// Uses the path recorded when the folder was opened, so a folder moved since then is still matched
// by its old path. An unknown handle is joined as an empty folder path.
PathString FaultInjectingFileSystem::PathIn(FolderHandle folder, const PathString& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto open = folders_.find(folder);
  return JoinPath(open == folders_.end() ? PathString() : open->second, name);
}

FolderHandle FaultInjectingFileSystem::OpenFolder(const FolderPlace& folder) {
  if (ShouldFail(FsCall::kOpenFolder, folder.path, PathString())) return kInvalidFolder;
  FolderHandle handle = inner_.OpenFolder(folder);
  if (handle != kInvalidFolder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigned rather than inserted, so that a handle value used again takes the new folder's
    // path.
    folders_[handle] = folder.path;
  }
  return handle;
}

void FaultInjectingFileSystem::CloseFolder(FolderHandle folder) {
  {
    // Before the inner layer lets the handle go, which another thread's OpenFolder may then
    // be given.
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.erase(folder);
  }
  inner_.CloseFolder(folder);
}

bool FaultInjectingFileSystem::DescribeIn(FolderHandle folder, const PathString& name,
                                          FileInformation* info) {
  if (ShouldFail(FsCall::kDescribeIn, PathIn(folder, name), PathString())) return false;
  return inner_.DescribeIn(folder, name, info);
}

bool FaultInjectingFileSystem::LinkIn(FolderHandle folder, const PathString& name,
                                      FolderHandle newFolder, const PathString& newName,
                                      const FileStamp* expected) {
  // A fault armed on either the existing or the new name strikes, while beforeCall is given the
  // existing name's path.
  if (ShouldFail(FsCall::kLinkIn, PathIn(folder, name), PathIn(newFolder, newName))) {
    return false;
  }
  return inner_.LinkIn(folder, name, newFolder, newName, expected);
}

bool FaultInjectingFileSystem::ExchangeIn(FolderHandle folder, const PathString& a,
                                          const PathString& b) {
  if (ShouldFail(FsCall::kExchangeIn, PathIn(folder, a), PathIn(folder, b))) return false;
  return inner_.ExchangeIn(folder, a, b);
}

bool FaultInjectingFileSystem::RenameOverIn(FolderHandle folder, const PathString& from,
                                            const PathString& to, const FileStamp& expected) {
  if (ShouldFail(FsCall::kRenameOverIn, PathIn(folder, from), PathIn(folder, to))) return false;
  return inner_.RenameOverIn(folder, from, to, expected);
}

GuardHandle FaultInjectingFileSystem::GuardIn(FolderHandle folder, const PathString& name,
                                              FileInformation* info) {
  if (ShouldFail(FsCall::kGuardIn, PathIn(folder, name), PathString())) return kInvalidGuard;
  return inner_.GuardIn(folder, name, info);
}

// `newlyShared` must not be null: it is zeroed ahead of the fault check, so a struck call reports
// nothing shared instead of leaving an old value.
bool FaultInjectingFileSystem::ShareIn(FolderHandle keepFolder, const PathString& keepName,
                                       FolderHandle folder, const PathString& name, int64_t size,
                                       int64_t* newlyShared, const FileIdentity* keepIdentity,
                                       const FileIdentity* identity) {
  *newlyShared = 0;
  if (ShouldFail(FsCall::kShareIn, PathIn(keepFolder, keepName), PathIn(folder, name))) {
    return false;
  }
  return inner_.ShareIn(keepFolder, keepName, folder, name, size, newlyShared, keepIdentity,
                        identity);
}

bool FaultInjectingFileSystem::DeleteIn(FolderHandle folder, const PathString& name) {
  if (ShouldFail(FsCall::kDeleteIn, PathIn(folder, name), PathString())) return false;
  return inner_.DeleteIn(folder, name);
}

bool FaultInjectingFileSystem::SetAttributesNormalIn(FolderHandle folder, const PathString& name) {
  if (ShouldFail(FsCall::kSetAttributesNormalIn, PathIn(folder, name), PathString())) {
    return false;
  }
  return inner_.SetAttributesNormalIn(folder, name);
}

bool FaultInjectingFileSystem::GetFolderIdentity(const PathString& path, FileIdentity* identity) {
  if (ShouldFail(FsCall::kGetFolderIdentity, path, PathString())) return false;
  return inner_.GetFolderIdentity(path, identity);
}

bool FaultInjectingFileSystem::DescribePath(const PathString& path, FileInformation* info) {
  if (ShouldFail(FsCall::kDescribePath, path, PathString())) return false;
  return inner_.DescribePath(path, info);
}

}  // namespace ostrabel
