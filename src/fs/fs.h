// The file-system calls the phases rely on, with the values and results of the Windows calls
// they stand for. The phases reach the system only through this interface, so that tests can put
// a fake or a fault-injecting layer behind it.
//
// Every call that fails sets the layer's last error (a Windows error code on Windows, the errno
// value on POSIX); nothing else changes it. The last error is read with LastError().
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

// One entry of a folder, describing itself: a link is not followed.
struct DirectoryEntry {
  PathString name;
  uint32_t attributes = 0;
  uint32_t sizeHigh = 0;
  uint32_t sizeLow = 0;

  int64_t size() const { return static_cast<int64_t>(sizeHigh) * 4294967296LL + sizeLow; }
};

// What makes a file itself: two open names with equal identities are one file.
struct FileIdentity {
  uint64_t volume = 0;  // volume serial number; st_dev on POSIX
  uint64_t index = 0;   // file index; st_ino on POSIX

  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && index == other.index;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// What GetInformation reports of an open file.
struct FileInformation {
  uint32_t attributes = 0;
  // Last-write time as one 64-bit value: FILETIME on Windows, nanoseconds since 1970 on POSIX.
  // Two times are equal exactly when both 32-bit halves are.
  uint64_t lastWriteTime = 0;
  FileIdentity identity;
  int64_t size = 0;
  // Compared with the attribute word by /a. POSIX: permission bits, owner and group. Windows: 0.
  uint32_t permissions = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
};

// What ReadSample learned of a file.
struct FileSample {
  FileInformation info;
  uint32_t headCount = 0;  // bytes read from the start of the file
  uint32_t tailCount = 0;  // bytes read that end at the end of the file, after the head's
};

// The answer of SameContent.
enum class ContentMatch { kUnknown, kEqual, kDifferent };
// What tells one version of a file from another: its identity, its size and its last-write
// time. Two stamps of one name differ when the name was given to another file or the file was
// written to in between, as far as its last-write time shows; a write that leaves the size and,
// within the clock's resolution, the time as they were goes unseen.
struct FileStamp {
  FileIdentity identity;
  int64_t size = 0;
  uint64_t lastWriteTime = 0;

  bool operator==(const FileStamp& other) const {
    return identity == other.identity && size == other.size &&
           lastWriteTime == other.lastWriteTime;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

inline FileStamp StampOf(const FileInformation& info) {
  return FileStamp{info.identity, info.size, info.lastWriteTime};
}

using SearchHandle = intptr_t;
constexpr SearchHandle kInvalidSearch = -1;
using FileHandle = intptr_t;
constexpr FileHandle kInvalidFile = -1;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Starts a search of `pattern`: a folder path, the separator and "*". On success fills `entry`
  // with the first entry ("." and ".." come like any other) and returns a handle that the caller
  // must give to FindClose; on failure returns kInvalidSearch. Entries come sorted by name.
  virtual SearchHandle FindFirst(const PathString& pattern, DirectoryEntry* entry) = 0;
  // Fills `entry` with the next entry. Returns false when none is left, with the last error
  // kErrorNoMoreFiles at a normal end and another code when reading the folder failed.
  virtual bool FindNext(SearchHandle search, DirectoryEntry* entry) = 0;
  // Releases the search. Leaves the last error as it was.
  virtual void FindClose(SearchHandle search) = 0;
  // A hint that `pattern` will soon be searched: the layer may read that folder ahead, on
  // threads of its own, and the next FindFirst of the same pattern then delivers the folder as it
  // was read then, with the same entries, order and errors. A layer may ignore the hint.
  virtual void Prefetch(const PathString& pattern) { (void)pattern; }

  // Opens an existing regular file for reading, sharing reads, with the platform's fastest
  // sequential reads. Does not follow a final link; a name that is no longer a regular file
  // when opened is refused like one that cannot be opened. Returns kInvalidFile on failure.
  virtual FileHandle OpenRead(const PathString& path) = 0;
  // Fills `info` for an open file; false on failure.
  virtual bool GetInformation(FileHandle file, FileInformation* info) = 0;
  // Reads up to `count` bytes into `buffer`, which must be aligned to kReadAlignment; `count`
  // must be a multiple of it. Returns the bytes read, fewer only at the end of the file, and 0 at
  // its end or on failure (then the last error is set).
  virtual uint32_t Read(FileHandle file, void* buffer, uint32_t count) = 0;
  // Releases an open file.
  virtual void Close(FileHandle file) = 0;

  // Gives the file at `from` the name `to`. Never replaces a file that already bears `to`: then it
  // fails. False on failure.
  virtual bool Move(const PathString& from, const PathString& to) = 0;
  // Creates a new name `newPath` for the file at `existing`. False on failure, for instance when
  // the two are on different volumes.
  virtual bool Link(const PathString& existing, const PathString& newPath) = 0;
  // Removes the name `path`. False on failure.
  virtual bool Delete(const PathString& path) = 0;
  // Clears every attribute of `path` that could stand in the way of deleting it (the attribute
  // word becomes NORMAL). False on failure.
  virtual bool SetAttributesNormal(const PathString& path) = 0;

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

  // Look-ahead for the duplicate search. Unlike the calls above, these two may run on several
  // threads at once, also while the other calls run, and never change the last error. Their
  // answers only advise: false or kUnknown means that nothing was learned, and a layer that
  // cannot offer them keeps these defaults.

  // Opens `path` as OpenRead does and fills `sample->info` as GetInformation does; then reads up
  // to `headSize` bytes from the start into `head` and, of a file longer than that, up to
  // `tailSize` of the following bytes that end at its end into `tail`. False when a step failed
  // or a read gave fewer bytes than the file's size promised.
  virtual bool ReadSample(const PathString& path, uint8_t* head, uint32_t headSize, uint8_t* tail,
                          uint32_t tailSize, FileSample* sample) {
    (void)path, (void)head, (void)headSize, (void)tail, (void)tailSize, (void)sample;
    return false;
  }
  // Whether the files at `pathA` and `pathB` hold the same bytes, decided by comparing all of
  // them. On an answer other than kUnknown, `infoA` and `infoB` are filled as GetInformation
  // fills them, from the files as they were opened, and both files were exactly `size` bytes
  // long. kUnknown when a file could not be opened or read or had another size.
  virtual ContentMatch SameContent(const PathString& pathA, const PathString& pathB, int64_t size,
                                   FileInformation* infoA, FileInformation* infoB) {
    (void)pathA, (void)pathB, (void)size, (void)infoA, (void)infoB;
    return ContentMatch::kUnknown;
  }
  // How many processors this process may run on; at least 1.
  virtual uint32_t ProcessorCount() { return 1; }

  // The code of the last failure; see the file comment.
  virtual uint32_t LastError() = 0;
  // Milliseconds on a monotonic clock, wrapping at 2^32.
  virtual uint32_t TickCount() = 0;
};

// Alignment and size granularity of Read buffers: the strictest the platform's unbuffered reads
// can ask for.
constexpr uint32_t kReadAlignment = 4096;

// The platform's own file system.
std::unique_ptr<FileSystem> CreateSystemFileSystem();

}  // namespace ostrabel

#endif  // OSTRABEL_FS_FS_H_
