// A FileSystem that passes every call to another one, except the calls a test has armed to fail.
// It is the layer's seam for fault tests: the phases run unchanged over it.
//
// A batch of reads (ReadBatch) is made one request at a time, each passed on as a batch of its
// own, whatever the inner layer does with batches, so that its steps are counted and fail as
// armed each by itself: opens (kBatchOpen), descriptions (kBatchDescribe) and reads
// (kBatchRead). Besides, an open learns nothing while a fault armed on opening or reading with
// OpenRead could still strike, or while beforeCall is set, so that every armed fault and every
// change a test makes meets the calls it was meant for.
//
// Its calls may run on several threads at once as fs.h lets the inner layer's run, counted and
// armed under one lock; a fault's code is the last error of the thread whose call it struck.
// beforeCall runs on the thread of the call, outside the lock.
#ifndef OSTRABEL_FS_FAULT_INJECTION_H_
#define OSTRABEL_FS_FAULT_INJECTION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "fs/fs.h"
#include "fs/one_by_one_reads.h"
#include "fs/thread_errors.h"

namespace ostrabel {

// The calls of the layer that can fail.
enum class FsCall {
  kFindFirstIn,
  kFindNext,
  kOpenRead,
  kGetInformation,
  kRead,
  kOpenFolder,
  kDescribeIn,
  kLinkIn,
  kExchangeIn,
  kRenameOverIn,
  kDeleteIn,
  kSetAttributesNormalIn,
  kGuardIn,
  kShareIn,
  kGetFolderIdentity,
  // Steps of a batch of reads.
  kBatchOpen,
  kBatchRead,
  kBatchDescribe,
  kDescribePath,
  kCount,  // not a call: the number of kinds
};
constexpr int kFsCallKinds = static_cast<int>(FsCall::kCount);

class FaultInjectingFileSystem : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& inner) : inner_(inner) {}

  // The `nth` call of `kind` from now on (1 for the next one) fails with `error` without reaching
  // the inner file system. Several calls may be armed at once.
  void Arm(FsCall kind, int nth, uint32_t error);
  // Every call of `kind` on `path` fails with `error` (for calls with two paths: either path).
  void ArmPath(FsCall kind, const PathString& path, uint32_t error);
  // As ArmPath, for the first such call alone: a failure that a second try would not meet.
  void ArmPathOnce(FsCall kind, const PathString& path, uint32_t error);
  // Called before each call reaches the inner file system, with the call's kind and first path
  // (empty for calls on handles; for a call on a name in an open folder, the folder's path, the
  // separator and the name); a test can change the files there.
  std::function<void(FsCall, const PathString&)> beforeCall;

  // Calls of `kind` made so far, failed ones included.
  int calls(FsCall kind) const;
  // Armed faults that have fired so far.
  int faultsFired() const;

  SearchHandle FindFirstIn(const PathString& pattern, const FolderPlace& folder,
                           DirectoryEntry* entry) override;
  bool FindNext(SearchHandle search, DirectoryEntry* entry) override;
  void FindClose(SearchHandle search) override { inner_.FindClose(search); }
  // Passed on unless beforeCall is set, so that a folder a test changes is read after the change.
  void PrefetchIn(const PathString& pattern, const FolderPlace& folder) override {
    if (!beforeCall) inner_.PrefetchIn(pattern, folder);
  }
  FileHandle OpenRead(const PathString& path) override;
  // Counted and armed as OpenRead, with the path of `name` in `folder`.
  FileHandle OpenReadIn(FolderHandle folder, const PathString& name) override;
  bool GetInformation(FileHandle file, FileInformation* info) override;
  uint32_t Read(FileHandle file, void* buffer, uint32_t count) override;
  void Close(FileHandle file) override { inner_.Close(file); }
  FolderHandle OpenFolder(const FolderPlace& folder) override;
  void CloseFolder(FolderHandle folder) override;
  bool DescribeIn(FolderHandle folder, const PathString& name, FileInformation* info) override;
  bool LinkIn(FolderHandle folder, const PathString& name, FolderHandle newFolder,
              const PathString& newName, const FileStamp* expected = nullptr) override;
  bool ExchangeIn(FolderHandle folder, const PathString& a, const PathString& b) override;
  bool RenameOverIn(FolderHandle folder, const PathString& from, const PathString& to,
                    const FileStamp& expected) override;
  bool DeleteIn(FolderHandle folder, const PathString& name) override;
  bool SetAttributesNormalIn(FolderHandle folder, const PathString& name) override;
  GuardHandle GuardIn(FolderHandle folder, const PathString& name, FileInformation* info) override;
  bool GuardBroken(GuardHandle guard) override { return inner_.GuardBroken(guard); }
  void ReleaseGuard(GuardHandle guard) override { inner_.ReleaseGuard(guard); }
  bool ShareIn(FolderHandle keepFolder, const PathString& keepName, FolderHandle folder,
               const PathString& name, int64_t size, int64_t* newlyShared,
               const FileIdentity* keepIdentity = nullptr,
               const FileIdentity* identity = nullptr) override;
  int64_t GuardFreeable(GuardHandle guard, int64_t size) override {
    return inner_.GuardFreeable(guard, size);
  }
  int64_t ReadingFreeable(ReadingHandle file, int64_t size) override {
    return inner_.ReadingFreeable(file, size);
  }
  bool VolumeSharesBlocks(uint64_t volume) override { return inner_.VolumeSharesBlocks(volume); }
  bool GetFolderIdentity(const PathString& path, FileIdentity* identity) override;
  bool DescribePath(const PathString& path, FileInformation* info) override;
  void ReadBatch(const ReadRequest* requests, ReadAnswer* answers, size_t count) override {
    ReadOneByOne(*this, requests, answers, count);
  }
  // The steps of a batch, as ReadOneByOne describes them, each counted, armed and passed on.
  ReadingHandle OpenReading(const FolderPlace* folder, const PathString& name,
                            FileInformation* info);
  ReadingHandle OpenReadingUnchecked(const FolderPlace* folder, const PathString& name);
  bool DescribeReading(ReadingHandle file, const PathString& name, FileInformation* info);
  int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count);
  void CloseReading(ReadingHandle file);
  bool SameData(ReadingHandle a, ReadingHandle b, int64_t size) override {
    return inner_.SameData(a, b, size);
  }
  bool DataPlace(ReadingHandle file, uint64_t volume, int64_t size, uint64_t* place,
                 int64_t* own) override {
    return inner_.DataPlace(file, volume, size, place, own);
  }
  uint32_t ProcessorCount() override { return inner_.ProcessorCount(); }
  uint32_t LastError() override;
  uint32_t TickCount() override { return inner_.TickCount(); }

 private:
  struct Fault {
    FsCall kind;
    int atCall;
    uint32_t error;
  };
  struct PathFault {
    FsCall kind;
    PathString path;
    uint32_t error;
    bool once;   // strikes one call
    bool spent;  // struck its one call
  };

  // Counts the call and returns true when it is to fail; then LastError reports the fault's code
  // on the calling thread.
  bool ShouldFail(FsCall kind, const PathString& path, const PathString& secondPath);
  // Opens `name` in `folder` with a batch of the inner layer's that keeps it open: reaching the
  // folder itself where `asListed`.
  ReadingHandle OpenInner(const FolderPlace* folder, const PathString& name, bool asListed);
  // Describes the open `file` by a batch of the inner layer's, uncounted; false where it fails.
  bool DescribeInner(ReadingHandle file, const PathString& name, FileInformation* info);
  // Counts a batch's open and returns true when it is to learn nothing; the last error stays.
  bool LookAheadRefused(FsCall kind, const PathString& path, const PathString& secondPath);
  // Counts a batch's step on an open file and returns true when an armed fault strikes it; the
  // last error stays.
  bool ReadingCallStruck(FsCall kind);
  // Counts the call and returns the armed fault that strikes it, or null. Caller holds mutex_.
  const Fault* StrikingFault(FsCall kind);
  // The armed path fault that a call of `kind` on the paths meets, or null; a fault armed for one
  // call is spent by Strike. Caller holds mutex_.
  PathFault* StrikingPathFault(FsCall kind, const PathString& path, const PathString& secondPath);
  // The code of `fault`, which strikes a call now. Caller holds mutex_.
  uint32_t Strike(PathFault* fault);

  // The path of `name` in the open folder `folder`, as faults and beforeCall see it.
  PathString PathIn(FolderHandle folder, const PathString& name);

  FileSystem& inner_;
  // Over all that follows but the last errors: any thread makes calls.
  mutable std::mutex mutex_;
  std::map<FolderHandle, PathString> folders_;  // open folders, by handle
  int calls_[kFsCallKinds] = {};
  std::vector<Fault> faults_;
  std::vector<PathFault> pathFaults_;
  int faultsFired_ = 0;
  // Of each thread: the code of the fault that struck its last call, or 0 where its last call
  // reached the inner layer, whose last error then stands.
  ThreadErrors injected_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_FS_FAULT_INJECTION_H_
