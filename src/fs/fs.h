// The file-system calls the phases rely on, with the values and results of the Windows calls
// they stand for. The phases reach the system only through this interface, so that tests can put
// a fake or a fault-injecting layer behind it.
//
// Every call that fails sets the last error of the thread that made it (a Windows error code on
// Windows, the errno value on POSIX); nothing else changes it, no call of another thread either.
// A thread reads its last error with LastError().
#ifndef OSTRABEL_FS_FS_H_
#define OSTRABEL_FS_FS_H_

#include <cstdint>
#include <memory>

#include "fs/path.h"

namespace ostrabel {

// Bits of the attribute word.
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeHidden = 0x2;
constexpr uint32_t kAttributeSystem = 0x4;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kAttributeArchive = 0x20;
constexpr uint32_t kAttributeNormal = 0x80;
constexpr uint32_t kAttributeTemporary = 0x100;
constexpr uint32_t kAttributeSparseFile = 0x200;
constexpr uint32_t kAttributeReparsePoint = 0x400;
constexpr uint32_t kAttributeCompressed = 0x800;
constexpr uint32_t kAttributeOffline = 0x1000;
constexpr uint32_t kAttributeEncrypted = 0x4000;

// The last error at the normal end of a directory search, on every platform.
constexpr uint32_t kErrorNoMoreFiles = 18;
// Codes of the layer's own, on every platform: on Windows they carry the bit of codes that
// applications define, and no errno value comes near them.
//
// The folder reached is no longer the one the scan listed there.
constexpr uint32_t kErrorNotAsListed = 0x20000001;
// The file system cannot swap two names in one step.
constexpr uint32_t kErrorCannotExchange = 0x20000002;
// Another program has the file open for writing.
constexpr uint32_t kErrorInUse = 0x20000003;
// The file system, or the caller's rights on it, cannot hold a file against writers.
constexpr uint32_t kErrorCannotGuard = 0x20000004;
// The file system cannot make two files share their data.
constexpr uint32_t kErrorCannotShare = 0x20000005;
// Two files to share their data do not hold the same bytes.
constexpr uint32_t kErrorNotSame = 0x20000006;
// The file system grants a guard against writers that some writers pass unseen: those that reach
// the file through another layer or mount of the same data.
constexpr uint32_t kErrorGuardBlind = 0x20000007;
// A step of a batch of reads that was not made, since an earlier step on its file failed.
constexpr uint32_t kErrorNotMade = 0x20000008;

// What a failure was, whatever the platform's code for it. The codes of each platform are
// translated by ErrorKind, in that platform's layer, so that the phases tell failures apart
// without knowing either platform's numbers.
enum class FsError {
  kNone,            // no failure: the code 0
  kNotFound,        // the name, or a folder on the way to it, does not exist
  kExists,          // the name to be created exists already
  kCrossDevice,     // the two names are on different volumes
  kAccessDenied,    // the file or folder refuses the change, as a read-only file does
  kNoSpace,         // the volume, or the user's quota on it, is full
  kNotAsListed,     // kErrorNotAsListed
  kCannotExchange,  // kErrorCannotExchange
  kInUse,           // kErrorInUse
  kCannotGuard,     // kErrorCannotGuard
  kGuardBlind,      // kErrorGuardBlind
  kCannotShare,     // kErrorCannotShare
  kNotSame,         // kErrorNotSame
  kNotMade,         // kErrorNotMade
  kOther,           // any other code
};

// The kind of the last error `code` of this platform's layer. Not for the end of a search:
// kErrorNoMoreFiles is no failure, and on POSIX its number is also EXDEV's.
FsError ErrorKind(uint32_t code);
// A code of this platform's layer that ErrorKind reads as `kind`, the one the layer reports for
// it most often: for test doubles that stand in for the layer.
uint32_t ErrorCodeOf(FsError kind);

// What makes a file itself: two open names with equal identities are one file.
struct FileIdentity {
  uint64_t volume = 0;  // volume serial number; st_dev on POSIX
  uint64_t index = 0;   // file index; st_ino on POSIX

  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// One entry of a folder, describing itself: a link is not followed.
struct DirectoryEntry {
  PathString name;
  uint32_t attributes = 0;
  uint32_t sizeHigh = 0;
  uint32_t sizeLow = 0;
  // Of an entry with the DIRECTORY attribute: the identity of the folder it leads to (for a link
  // to a folder, of its target). Layers need not fill it for other entries.
  FileIdentity identity;
  // Of a regular file, where the layer's listing describes it: `identity` is the file's own, and
  // its times are as GetInformation would give them when the entry was read.
  bool described = false;
  uint64_t lastWriteTime = 0;
  uint64_t changeTime = 0;

  int64_t size() const { return static_cast<int64_t>(sizeHigh) * 4294967296LL + sizeLow; }
};

// What GetInformation reports of an open file.
struct FileInformation {
  uint32_t attributes = 0;
  // Last-write time as one 64-bit value: FILETIME on Windows, nanoseconds since 1970 on POSIX.
  // Two times are equal exactly when both 32-bit halves are.
  uint64_t lastWriteTime = 0;
  // When the file or its metadata last changed, in the same units: every write, rename, link
  // and attribute change moves it, and no program can set it back (ChangeTime on Windows,
  // st_ctime on POSIX).
  uint64_t changeTime = 0;
  FileIdentity identity;
  int64_t size = 0;
  uint32_t linkCount = 1;  // names the file has
  // Compared with the attribute word by /a; owners and groups also keep files apart when linking.
  // POSIX: permission bits, owner and group. Windows: owner and group number the SIDs of the
  // file's owner and primary group (equal exactly when the SIDs are), permissions 0.
  uint32_t permissions = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  // The bytes of storage the file's blocks take (POSIX: st_blocks, in 512-byte units), which a
  // sparse file has fewer of than its size; its size where the layer does not tell them.
  int64_t allocated = 0;
};

// What tells one version of a file from another: its identity, its size, its last-write time and
// its change time. Two stamps of one name differ when the name was given to another file or the
// file was written to in between, whatever times a program put back.
struct FileStamp {
  FileIdentity identity;
  int64_t size = 0;
  uint64_t lastWriteTime = 0;
  uint64_t changeTime = 0;

  bool operator==(const FileStamp& other) const {
    return SameWrites(other) && changeTime == other.changeTime;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
  // Equal but perhaps for the change time, which renaming or linking the file moves too: the
  // same file, not written to as far as its size and last-write time show.
  bool SameWrites(const FileStamp& other) const {
    return identity == other.identity && size == other.size && lastWriteTime == other.lastWriteTime;
  }
};

inline FileStamp StampOf(const FileInformation& info) {
  return FileStamp{info.identity, info.size, info.lastWriteTime, info.changeTime};
}

// Where the scan found a folder: enough to reach that very folder again, and to tell when what
// is found there is another one.
struct FolderPlace {
  PathString path;
  // Length of the folder of the command line it lies below (the whole path, for that folder):
  // that part is followed as the user named it, links included.
  size_t rootLength = 0;
  // Its last name is a junction that the walk was asked to enter: that link is followed too.
  bool junction = false;
  // Found in a folder's listing, which gave it `identity`; false for a folder of the command
  // line, which is whatever its path names.
  bool listed = false;
  FileIdentity identity;
};

using SearchHandle = intptr_t;
constexpr SearchHandle kInvalidSearch = -1;
using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;
using FolderHandle = intptr_t;
constexpr FolderHandle kInvalidFolder = -1;
using ReadingHandle = intptr_t;
constexpr ReadingHandle kInvalidReading = -1;
using GuardHandle = intptr_t;
constexpr GuardHandle kInvalidGuard = -1;
// The bit of a place (FileSystem::DataPlace) that marks it exact.
constexpr uint64_t kExactPlace = 1;

// What one request of a batch of reads (FileSystem::ReadBatch) asks of a file.
enum class ReadStep {
  kOpen,      // open `name` in `folder`
  kDescribe,  // describe the file as it is now, as GetInformation does
  kRead,      // read `count` bytes at `offset` into `buffer`
  kClose,     // let the file go: answered kErrorNotMade where its chain has no file open
};

// The most bytes one read of a batch asks for.
constexpr uint32_t kLargestBatchRead = 4u << 20;

// One request of a batch of reads. The requests of one file follow each other: a request that
// names its file (a kOpen, or any step with `file` set to a file kept open by an earlier batch)
// begins its file's chain, and each request that names none goes on with the chain before it.
struct ReadRequest {
  ReadStep step = ReadStep::kRead;
  // Of a step that begins a chain on a file kept open by an earlier batch of the same thread;
  // kInvalidReading otherwise.
  ReadingHandle file = kInvalidReading;
  // kOpen: the name, in the folder the scan found (null: `name` is a path), which the caller
  // keeps valid until the batch returns. kDescribe of a file kept open: the name it was opened
  // as, or null, for what the name tells of the file (a hidden one on POSIX).
  const FolderPlace* folder = nullptr;
  const PathString* name = nullptr;
  // kOpen: the identity the file must have; the open then describes the file in its answer.
  // Since the identity tells the file, a layer may open it along the folder's path from a folder
  // above that it holds, following no link, rather than reach the folder itself, which it then
  // does not check. Null: whatever bears the name is opened, and not described.
  const FileIdentity* expected = nullptr;
  // kOpen: reach the folder itself, as OpenFolder reaches it, and check it is the one the place
  // describes, rather than open the name along the folder's path from a folder held above it.
  bool folderAsListed = false;
  // kRead: at most kLargestBatchRead bytes, into a buffer of any alignment.
  int64_t offset = 0;
  void* buffer = nullptr;
  uint32_t count = 0;
};

// The answer to one request of a batch.
struct ReadAnswer {
  // 0 where the step was made and succeeded; otherwise the system's code where the layer has
  // it, kErrorNotAsListed for a file that is not the one expected, kErrorNotMade for a step not
  // made, and ErrorCodeOf(FsError::kOther) for a failure the layer cannot name.
  uint32_t error = 0;
  // kRead: the bytes read.
  int64_t count = 0;
  // kOpen of a chain with no kClose: the file, kept open for later batches of the same thread,
  // for the calls on reading handles (SameData, DataPlace, ReadingFreeable), and for the kClose
  // of a later batch that the caller owes it. kInvalidReading otherwise.
  ReadingHandle file = kInvalidReading;
  // kDescribe, and kOpen with `expected`: the file as GetInformation fills it, but that its
  // attributes tell a hidden file by the name it was opened as on POSIX.
  FileInformation info;
};

// Threads. A layer's calls are made by one thread at a time, but for these, which may run on
// several threads at once, also while another thread makes any other call:
// - OpenFolder and CloseFolder, and the calls on names in open folders, on different folders or
//   the same one: DescribeIn, LinkIn, ExchangeIn, RenameOverIn, DeleteIn, SetAttributesNormalIn,
//   ShareIn, and GuardIn with GuardBroken and ReleaseGuard;
// - DescribePath and GetFolderIdentity;
// - ReadBatch, and the calls on the files its batches keep open, SameData to ReadingFreeable
//   below, with VolumeSharesBlocks;
// - ProcessorCount and LastError.
// The caller closes a folder, or releases a guard, once no call on it is under way. The searches
// (FindFirstIn, FindNext, FindClose, PrefetchIn), the files of OpenRead and OpenReadIn with the
// calls on them, and TickCount are for one thread at a time.
//
// A layer may keep the files a thread opens for the reading calls apart from other threads' (the
// POSIX layer gives such a thread a table of open files of its own, where no folder another
// thread opened is open), and then refuses it the calls on open folders: a thread that made
// reading calls, other than the one that made the layer, makes only reading calls.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Fills `entry` with the next entry. Returns false when none is left, with the last error
  // kErrorNoMoreFiles at a normal end and another code when reading the folder failed.
  virtual bool FindNext(SearchHandle search, DirectoryEntry* entry) = 0;
  // Releases the search. Leaves the last error as it was.
  virtual void FindClose(SearchHandle search) = 0;
  // Opens an existing regular file for reading, sharing reads, with the platform's fastest
  // sequential reads. Does not follow a final link; a name that is no longer a regular file
  // when opened is refused like one that cannot be opened. Returns kInvalidFile on failure.
  virtual FileHandle OpenRead(const PathString& path) = 0;
  // Opens the file `name` in the open `folder` (see OpenFolder) as OpenRead does; the file
  // handle outlives the folder's. kInvalidFile on failure.
  virtual FileHandle OpenReadIn(FolderHandle folder, const PathString& name) = 0;
  // Fills `info` for an open file; false on failure.
  virtual bool GetInformation(FileHandle file, FileInformation* info) = 0;
  // Reads up to `count` bytes into `buffer`, which must be aligned to kReadAlignment; `count`
  // must be a multiple of it. Returns the bytes read, fewer only at the end of the file, and 0 at
  // its end or on failure (then the last error is set).
  virtual uint32_t Read(FileHandle file, void* buffer, uint32_t count) = 0;
  // Releases an open file.
  virtual void Close(FileHandle file) = 0;

  // A folder of the scan, reached as FolderPlace describes it. The part of its path named on the
  // command line is followed as named; below it, no link is followed but the last name of a
  // junction the walk entered, and a layer reaches each folder through folders it opened
  // before rather than resolving the whole path again. When what is reached is not a folder, is
  // a link not to be followed, or (for a listed folder) has another identity than the listing
  // gave, the call fails with kErrorNotAsListed.

  // Starts a search of `pattern`, the path of `folder` with the separator and "*", reaching the
  // folder as described above. On success fills `entry` with the first entry ("." and ".." come
  // like any other) and returns a handle that the caller must give to FindClose; on failure
  // returns kInvalidSearch. Entries come sorted by name.
  virtual SearchHandle FindFirstIn(const PathString& pattern, const FolderPlace& folder,
                                   DirectoryEntry* entry) = 0;
  // A hint that `folder` will soon be searched with `pattern`: the layer may read that folder
  // ahead, on threads of its own, and the next FindFirstIn of the same pattern then delivers the
  // folder as it was read then, with the same entries, order and errors. A layer may ignore the
  // hint.
  virtual void PrefetchIn(const PathString& pattern, const FolderPlace& folder) {
    (void)pattern, (void)folder;
  }

  // Opens `folder`, reached as described above, for the calls below, which name files in it
  // by their names alone and never follow a link at that name. The caller must give the
  // handle to CloseFolder, on any thread. kInvalidFolder on failure.
  virtual FolderHandle OpenFolder(const FolderPlace& folder) = 0;
  virtual void CloseFolder(FolderHandle folder) = 0;
  // Fills `info` for the name `name` in `folder` itself, as DescribePath does. False when the
  // name cannot be described, as when it does not exist.
  virtual bool DescribeIn(FolderHandle folder, const PathString& name, FileInformation* info) = 0;
  // Creates the name `newName` in `newFolder` for the file `name` in `folder`. The file is opened
  // first and the new name made for that open file, never for whatever bears `name` a moment
  // later; where `expected` is given, that file must show it as SameWrites compares (the file
  // checked, not written to since), or the call fails with kErrorNotAsListed and creates nothing.
  // Never replaces a name that exists: then it fails. False on failure, for instance when the two
  // folders are on different volumes.
  virtual bool LinkIn(FolderHandle folder, const PathString& name, FolderHandle newFolder,
                      const PathString& newName, const FileStamp* expected = nullptr) = 0;
  // Swaps the files of the names `a` and `b` in `folder` in one step: at no instant, not even
  // after a crash, is either name without a file. False when it fails, with nothing changed;
  // the last error is kErrorCannotExchange when the platform or file system cannot do it.
  virtual bool ExchangeIn(FolderHandle folder, const PathString& a, const PathString& b) = 0;
  // Gives the name `to` in `folder` to the file named `from` there, replacing the file `to`
  // named in one step, and `from` is gone; provided `to` still shows the file that `expected`
  // stamps: otherwise fails with kErrorNotAsListed and changes nothing. Where the platform can,
  // no other program writes to that file between the check and the rename. False on failure.
  virtual bool RenameOverIn(FolderHandle folder, const PathString& from, const PathString& to,
                            const FileStamp& expected) = 0;
  // Removes the name `name` from `folder`. False on failure.
  virtual bool DeleteIn(FolderHandle folder, const PathString& name) = 0;
  // Clears every attribute of `name` in `folder` that could stand in the way of deleting or
  // replacing it (the attribute word becomes NORMAL). False on failure.
  virtual bool SetAttributesNormalIn(FolderHandle folder, const PathString& name) = 0;
  // Holds the file that `name` in `folder` shows now against writers, until ReleaseGuard: while
  // held, any program that opens it for writing is noticed (GuardBroken), or refused where the
  // platform refuses it. The guard follows the file, not the name, through renames and swaps.
  // Fills `info` for the file held. Fails, returning kInvalidGuard, with kErrorInUse when another
  // program has the file open for writing now, with kErrorCannotGuard where the file system or
  // the caller's rights do not allow a guard, and with kErrorGuardBlind where the file system
  // grants one that would not see every writer (a stacked or user-space file system, whose data
  // other paths reach).
  virtual GuardHandle GuardIn(FolderHandle folder, const PathString& name,
                              FileInformation* info) = 0;
  // Makes the file `name` in `folder` share the data of the file `keepName` in `keepFolder`, from
  // the start to `size`, the size of both, so that each keeps its own name, identity, owner,
  // permissions and times while their blocks are stored once. The file system compares the bytes
  // itself while both files are locked against writers, and shares only what is equal: a file
  // that differs anywhere fails with kErrorNotSame, having shared at most ranges before the
  // difference. Fills `newlyShared` with the bytes that were not shared by the two files before
  // the call and are now (0 when they shared all their data already). Fails with
  // kErrorCannotShare where the file system cannot share data, and with the system's code for
  // two volumes. Both files are opened first and the share asked of those open files; where
  // `keepIdentity` and `identity` are given, the files opened must have them, or the call fails
  // with kErrorNotAsListed and shares nothing. Whether the files shared their data before is told
  // by where their extents lie, not by whether an extent is shared with some file; `newlyShared`
  // counts the bytes the call gives back: those that lie where the kept file's do after the call
  // and before lay in blocks of the copy's own, which no other file shared (the bytes the calls
  // shared where the file system does not list extents).
  virtual bool ShareIn(FolderHandle keepFolder, const PathString& keepName, FolderHandle folder,
                       const PathString& name, int64_t size, int64_t* newlyShared,
                       const FileIdentity* keepIdentity = nullptr,
                       const FileIdentity* identity = nullptr) = 0;
  // Whether a program has opened the file of `guard` for writing since GuardIn.
  virtual bool GuardBroken(GuardHandle guard) = 0;
  // Lets the file of `guard` go; a writer that waits for it goes on.
  virtual void ReleaseGuard(GuardHandle guard) = 0;
  // The bytes the file system gives back when the last name of the file of `guard` goes, at
  // most `size` (its size): the blocks allocated to it, and where the file system shares blocks
  // between files, only those no other file shares. So an ordinary file gives back its size, a
  // sparse file its data, and a copy whose blocks another file shares nothing. `size` where the
  // layer cannot tell. The caller asks while it holds the guard, before the last name goes.
  virtual int64_t GuardFreeable(GuardHandle guard, int64_t size) {
    (void)guard;
    return size;
  }

  // Identity of the folder at `path`, following links. False when it cannot be read.
  virtual bool GetFolderIdentity(const PathString& path, FileIdentity* identity) = 0;
  // Fills `info` for the name `path` itself, as GetInformation would for the file opened under
  // it, without following a final link: a link describes itself. False when the name cannot be
  // described, as when it no longer exists. The default opens the name with OpenRead, so it
  // describes regular files only; layers that can describe a name without opening it override it.
  virtual bool DescribePath(const PathString& path, FileInformation* info) {
    FileHandle file = OpenRead(path);
    if (file == kInvalidFile) return false;
    bool described = GetInformation(file, info);
    Close(file);
    return described;
  }

  // Reading for the duplicate search, on any number of threads at once (see the threads above),
  // through batches of reads (ReadBatch) and calls on the files a batch keeps open. These calls
  // report failure by their results and never change the last error.

  // Whether the two files kept open by ReadBatch keep each of their first `size` bytes in one
  // place on the disk, as files that share their data do: then they hold the same bytes, which
  // need not be read to be compared. False where the file system cannot tell, or does not say.
  virtual bool SameData(ReadingHandle a, ReadingHandle b, int64_t size) {
    (void)a, (void)b, (void)size;
    return false;
  }
  // Where the file kept open by ReadBatch keeps its first `size` bytes, when every one of them
  // lies in one place on the disk that the file shares with another file: `place` is then a
  // value that another file of `size` bytes has only if it keeps its bytes in the same places,
  // and so holds the same bytes. A place with kExactPlace set is exact: another file of the
  // same volume and `size` bytes that has it keeps each of its first `size` bytes in the same
  // place, as SameData would find, while two equal places without it are only most likely so.
  // Places of two volumes say nothing of each other. False where the file keeps data of its own,
  // the file system cannot tell, or does not say. `volume` is the file's (FileIdentity::volume),
  // as a description of the open file told it. Where `own` is given it is filled, whatever the
  // result, with the bytes of the file that no other file shares, as ReadingFreeable would count
  // them then: the smaller of `size`, the file's blocks and `*own` is what it would answer; -1
  // where the layer does not tell, and then only ReadingFreeable does.
  virtual bool DataPlace(ReadingHandle file, uint64_t volume, int64_t size, uint64_t* place,
                         int64_t* own) {
    (void)file, (void)volume, (void)size, (void)place;
    if (own != nullptr) *own = -1;
    return false;
  }
  // As GuardFreeable, for the file kept open by ReadBatch: what removing its last name would give
  // back, at most `size`; `size` where the layer cannot tell. For an estimate of the space a run
  // would free: the file may change before it is replaced.
  virtual int64_t ReadingFreeable(ReadingHandle file, int64_t size) {
    (void)file;
    return size;
  }
  // Whether files of the volume `volume` (FileIdentity::volume) may share blocks with each other,
  // so that what one of them gives back (ReadingFreeable) is known only by asking the open file;
  // where not, a file gives back the smaller of its size and `allocated`. True where the layer
  // does not know: a layer may learn it only once a file of the volume was asked.
  virtual bool VolumeSharesBlocks(uint64_t volume) {
    (void)volume;
    return true;
  }
  // Makes the `count` requests of `requests` and fills answers[i] for requests[i], all of them
  // made when it returns; on any thread, several batches at once, and never changing the last
  // error. The steps of one chain are made in their order, each on the file its chain opened or
  // named; chains may be made in any order, and at once.
  // - kOpen opens as the calls of the same kind do, never following a link at the name. With
  //   `expected`, what is not a regular file is refused, and so is a file of another identity
  //   (a name given to another file since it was listed) with kErrorNotAsListed: nothing read
  //   of it is answered, and it is let go. Without, whatever bears the name is opened, and
  //   reads of what is not a regular file fail.
  // - A read answers the bytes it read: fewer than asked at the end of the file, or where the
  //   file system gives fewer, which the caller takes as it takes a file that changed. A read
  //   that fails answers its code, and the steps after it are made all the same.
  // - Where the open fails, every later step of its chain is answered kErrorNotMade. Where a
  //   description fails, so is every later read and description of the chain, while a kClose
  //   still lets the file go and a chain with none keeps it open as below.
  // - A chain that ends with no kClose keeps its file open (ReadAnswer::file) on the calling
  //   thread: the caller gives it to a kClose of a later batch of that thread.
  //   A chain on a file kept so may describe, read and close it, but not open another.
  // No step switches the kernel's read-ahead off: a file sampled first and then read whole is
  // read whole with read-ahead. A layer may make them one by one, or in batches of the kernel's
  // own.
  virtual void ReadBatch(const ReadRequest* requests, ReadAnswer* answers, size_t count) = 0;
  // What ReadBatch goes through on this layer, for the diagnostic output: a short phrase.
  virtual const char* BatchReadsName() const { return "plain calls on threads"; }
  // How many processors this process may run on; at least 1.
  virtual uint32_t ProcessorCount() { return 1; }

  // The code of the calling thread's last failure; see the file comment.
  virtual uint32_t LastError() = 0;
  // Milliseconds on a monotonic clock, wrapping at 2^32.
  virtual uint32_t TickCount() = 0;
};

// Alignment and size granularity of Read buffers: the strictest the platform's unbuffered reads
// can ask for.
constexpr uint32_t kReadAlignment = 4096;

// The platform's own file system. Its batches of reads are made with plain calls on the calling
// threads; on Linux they go through the kernel's own batches (io_uring) where the environment
// variable OSTRABEL_IO_URING is set and not empty and the system gives them, chosen once, here,
// unless OSTRABEL_PLAIN_READS is set and not empty too.
std::unique_ptr<FileSystem> CreateSystemFileSystem();
// As above, with the kernel's batches only where `kernelBatches`, whatever the environment.
std::unique_ptr<FileSystem> CreateSystemFileSystem(bool kernelBatches);

}  // namespace ostrabel

#endif  // OSTRABEL_FS_FS_H_
