// A FileSystem that passes every call to another one, except the calls a test has armed to fail.
// It is the layer's seam for fault tests: the phases run unchanged over it.
#ifndef OSTRABEL_FS_FAULT_INJECTION_H_
#define OSTRABEL_FS_FAULT_INJECTION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "fs/fs.h"

namespace ostrabel {

// The calls of the layer that can fail.
enum class FsCall {
  kFindFirst,
  kFindNext,
  kOpenRead,
  kGetInformation,
  kRead,
  kMove,
  kLink,
  kDelete,
  kSetAttributesNormal,
  kGetFolderIdentity,
  kDescribePath,
};
constexpr int kFsCallKinds = 11;

class FaultInjectingFileSystem : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& inner) : inner_(inner) {}

  // The `nth` call of `kind` from now on (1 for the next one) fails with `error` without reaching
  // the inner file system. Several calls may be armed at once.
  void Arm(FsCall kind, int nth, uint32_t error);
  // Every call of `kind` on `path` fails with `error` (for calls with two paths: either path).
  void ArmPath(FsCall kind, const PathString& path, uint32_t error);
  // Called before each call reaches the inner file system, with the call's kind and first path
  // (empty for calls on handles); a test can change the files there.
  std::function<void(FsCall, const PathString&)> beforeCall;

  // Calls of `kind` made so far, failed ones included.
  int calls(FsCall kind) const { return calls_[static_cast<int>(kind)]; }
  // Armed faults that have fired so far.
  int faultsFired() const { return faultsFired_; }

  SearchHandle FindFirst(const PathString& pattern, DirectoryEntry* entry) override;
  bool FindNext(SearchHandle search, DirectoryEntry* entry) override;
  void FindClose(SearchHandle search) override { inner_.FindClose(search); }
  FileHandle OpenRead(const PathString& path) override;
  bool GetInformation(FileHandle file, FileInformation* info) override;
  uint32_t Read(FileHandle file, void* buffer, uint32_t count) override;
  void Close(FileHandle file) override { inner_.Close(file); }
  bool Move(const PathString& from, const PathString& to) override;
  bool Link(const PathString& existing, const PathString& newPath) override;
  bool Delete(const PathString& path) override;
  bool SetAttributesNormal(const PathString& path) override;
  bool GetFolderIdentity(const PathString& path, FileIdentity* identity) override;
  bool DescribePath(const PathString& path, FileInformation* info) override;
  uint32_t LastError() override { return injected_ ? injectedError_ : inner_.LastError(); }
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
  };

  // Counts the call and returns true when it is to fail; then LastError reports the fault's code.
  bool ShouldFail(FsCall kind, const PathString& path, const PathString& secondPath);

  FileSystem& inner_;
  int calls_[kFsCallKinds] = {};
  std::vector<Fault> faults_;
  std::vector<PathFault> pathFaults_;
  int faultsFired_ = 0;
  bool injected_ = false;
  uint32_t injectedError_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_FS_FAULT_INJECTION_H_
