// An in-memory file system for unit tests of the phases. Paths are the program's own strings
// ("root/a/x.txt" with the platform separator); a folder's children are the paths one separator
// below it. Names of one file share its data, as hard links do. Wrap it in a
// FaultInjectingFileSystem to make a call fail on cue.
//
// Every call, the test's own below included, holds the fake's one lock, so any call may run on
// any thread at once with any other; the data Find gives is the test's to change while no call
// runs. Each thread has a last error of its own, as fs.h promises.
#ifndef OSTRABEL_TESTS_FAKE_FILE_SYSTEM_H_
#define OSTRABEL_TESTS_FAKE_FILE_SYSTEM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/one_by_one_reads.h"
#include "fs/thread_errors.h"

namespace ostrabel {

class FakeFileSystem : public FileSystem {
 public:
  struct Data {
    std::string content;
    uint32_t attributes = kAttributeNormal;
    uint64_t lastWriteTime = 0;
    uint64_t changeTime = 0;  // moved by every call that changes the file or its names
    uint64_t index = 0;
    uint32_t permissions = 0644;
    uint32_t owner = 0;
    uint32_t group = 0;
    bool folder = false;
    // Files whose data this one shares, by index.
    std::set<uint64_t> sharesWith;
    // The bytes the file system gives back when the file's last name goes, as a sparse file or
    // one whose blocks another file outside the tree shares has fewer; -1 for its size.
    int64_t freeable = -1;
  };

  FakeFileSystem();

  // Adds a folder (and any missing folders above it).
  void AddFolder(const PathString& path, uint32_t attributes = kAttributeDirectory);
  // Adds a file with `content` (and any missing folders above it).
  void AddFile(const PathString& path, const std::string& content,
               uint32_t attributes = kAttributeNormal);
  // Gives the file at `existing` a second name.
  void AddHardLink(const PathString& existing, const PathString& newPath);
  // The data behind a name, or null. Changing it changes every name of the file.
  Data* Find(const PathString& path);
  bool Exists(const PathString& path) const;
  // Every name, sorted.
  std::vector<PathString> Names() const;
  // What a test does to the files besides the program, by path: gives the file `from` the name
  // `to` (never replacing one), another name, or takes a name away. False when it cannot.
  bool Move(const PathString& from, const PathString& to);
  bool Link(const PathString& existing, const PathString& newPath);
  bool Delete(const PathString& path);
  // Writes `content` over the file at `path`, which stays the same file, and moves its
  // last-write and change times, as a program that writes to it does.
  void Write(const PathString& path, const std::string& content);
  // Sets the last-write time of the file at `path`, which moves its change time.
  void SetLastWriteTime(const PathString& path, uint64_t time);

  // Each TickCount call advances the clock by this many milliseconds.
  uint32_t tickStep = 0;
  uint32_t tick = 0;
  // When set, Link fails with this code, as between two volumes.
  uint32_t linkError = 0;
  // When false, the opens of a batch of reads fail, so that the search learns nothing ahead.
  bool lookAhead = true;
  // What ProcessorCount reports.
  uint32_t processors = 1;
  // When set, called at the start of every open of a batch of reads, on the thread that makes it,
  // with the path asked for: a test can order the reads of several threads, or change a file at
  // a read.
  std::function<void(const PathString&)> beforeOpenReading;

  SearchHandle FindFirstIn(const PathString& pattern, const FolderPlace& folder,
                           DirectoryEntry* entry) override;
  bool FindNext(SearchHandle search, DirectoryEntry* entry) override;
  void FindClose(SearchHandle search) override;
  FileHandle OpenRead(const PathString& path) override;
  FileHandle OpenReadIn(FolderHandle folder, const PathString& name) override;
  bool GetInformation(FileHandle file, FileInformation* info) override;
  uint32_t Read(FileHandle file, void* buffer, uint32_t count) override;
  void Close(FileHandle file) override;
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
  bool GuardBroken(GuardHandle guard) override;
  bool ShareIn(FolderHandle keepFolder, const PathString& keepName, FolderHandle folder,
               const PathString& name, int64_t size, int64_t* newlyShared,
               const FileIdentity* keepIdentity = nullptr,
               const FileIdentity* identity = nullptr) override;
  void ReleaseGuard(GuardHandle guard) override;
  // The file's `freeable` bytes, at most `size`.
  int64_t GuardFreeable(GuardHandle guard, int64_t size) override;
  int64_t ReadingFreeable(ReadingHandle file, int64_t size) override;
  // Its descriptions tell each file's `freeable` bytes as `allocated`.
  bool VolumeSharesBlocks(uint64_t volume) override { return (void)volume, false; }
  bool GetFolderIdentity(const PathString& path, FileIdentity* identity) override;
  bool DescribePath(const PathString& path, FileInformation* info) override;
  // Made one request at a time with the single-file reading calls below.
  void ReadBatch(const ReadRequest* requests, ReadAnswer* answers, size_t count) override {
    ReadOneByOne(*this, requests, answers, count);
  }
  // The fake's own reading calls, as ReadOneByOne describes them, which a test double may
  // override to see or change each step of a batch.
  virtual ReadingHandle OpenReading(const FolderPlace* folder, const PathString& name,
                                    FileInformation* info);
  ReadingHandle OpenReadingUnchecked(const FolderPlace* folder, const PathString& name) {
    return OpenReading(folder, name, nullptr);
  }
  virtual bool DescribeReading(ReadingHandle file, const PathString& name, FileInformation* info);
  virtual int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count);
  virtual void CloseReading(ReadingHandle file);
  bool SameData(ReadingHandle a, ReadingHandle b, int64_t size) override;
  // A file that shares its data is placed by the first file of those it shares with and by its
  // bytes, so that files that share data and then change are told apart.
  bool DataPlace(ReadingHandle file, uint64_t volume, int64_t size, uint64_t* place,
                 int64_t* own) override;
  // Tells as a file's own bytes its `freeable` ones where it has them set. Calls of DataPlace so
  // far.
  std::atomic<int> dataPlaceCalls{0};
  uint32_t ProcessorCount() override { return processors; }
  uint32_t LastError() override { return errors_.Get(); }
  uint32_t TickCount() override { return tick += tickStep; }

  // Searches and files still open: a test can check that every one was released.
  int openSearches() const;
  int openFiles() const;
  int openFolders() const;

  // When true, a listing describes each file as the POSIX layer's does; when false, as the
  // Windows layer's, the size and attributes alone.
  bool describeListings = true;

  // When false, ExchangeIn fails with kErrorCannotExchange, as on Windows and on file systems
  // that cannot swap two names.
  bool canExchange = true;

  // When true, a failure reports the code the platform's layer reports for one of its kind
  // (ErrorCodeOf), so that ErrorKind reads the fake as it reads that layer. When false, the
  // fake's own codes, the POSIX errno values on every platform, which tests print as they are.
  bool platformCodes = false;

  // Guards against writers: when false, GuardIn fails with kErrorCannotGuard, as on a file system
  // that refuses leases.
  bool canGuard = true;
  // When false, GuardIn fails with kErrorGuardBlind, as on a file system whose leases do not see
  // every writer.
  bool guardSeesAll = true;
  // Files (by index) another program holds open for writing: GuardIn refuses them.
  std::set<uint64_t> openForWriting;
  // What a test does besides the program: another program opens the file at `path` for writing,
  // which breaks every guard on it. False when there is no such file.
  bool OpenForWriting(const PathString& path);
  // As OpenForWriting, for the file `index` whatever names it has now: a program whose open looked
  // its name up before the name went reaches it only now. False when no guard holds it.
  bool OpenHeldForWriting(uint64_t index);
  // Guards held now.
  int guardsHeld() const;

  // When false, ShareIn fails with kErrorCannotShare, as on a file system that cannot share data.
  bool canShare = true;
  // Whether the files behind two names share their data.
  bool Share(const PathString& a, const PathString& b) const;

 private:
  struct Search {
    std::vector<DirectoryEntry> entries;
    size_t next = 0;
  };
  struct Open {
    std::shared_ptr<Data> data;
    uint64_t position = 0;
  };

  // Starts the search of the folder of `pattern`, whatever it is now.
  SearchHandle StartSearch(const PathString& pattern, DirectoryEntry* entry);
  // The data of a file `path` names, or null.
  const Data* FileData(const PathString& path) const;
  // The folder `place` leads to, or null with the last error set.
  std::shared_ptr<Data> Reach(const FolderPlace& place);
  // The folder `place` leads to, or null, leaving the last error as it was.
  std::shared_ptr<Data> FolderData(const FolderPlace& place) const;
  // The path of `name` in the open folder `folder` as it is named now, wherever it was moved;
  // empty when the handle is not open.
  PathString PathIn(FolderHandle folder, const PathString& name) const;
  void Describe(const Data& data, FileInformation* info) const;
  // Moves the change time of `data`, as the calls that change a file or its names do.
  void Touch(Data* data) { data->changeTime = ++changes_; }

  // The code of a failure of `kind`, for which the fake's own code is `own`.
  uint32_t Code(FsError kind, uint32_t own) const {
    return platformCodes ? ErrorCodeOf(kind) : own;
  }
  bool Fail(uint32_t error) {
    errors_.Set(error);
    return false;
  }

  // Held by every public call; the private ones are called with it held. Recursive, since
  // calls are made of other calls.
  mutable std::recursive_mutex mutex_;
  std::map<PathString, std::shared_ptr<Data>> names_;
  std::vector<std::unique_ptr<Search>> searches_;
  std::vector<std::unique_ptr<Open>> files_;
  std::vector<std::shared_ptr<Data>> folders_;  // open folders, null once closed
  struct Guard {
    std::shared_ptr<Data> data;  // null once released
    bool broken = false;
  };
  std::vector<Guard> guards_;
  // Files opened by OpenReading, null once closed.
  std::vector<std::shared_ptr<const Data>> readings_;
  uint64_t nextIndex_ = 1;
  ThreadErrors errors_;
  int openSearches_ = 0;
  int openFiles_ = 0;
  int openFolders_ = 0;
  uint64_t changes_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_FAKE_FILE_SYSTEM_H_
