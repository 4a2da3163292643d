// The file-system layer over POSIX calls, mapping each Windows notion as the project's platform
// notes describe (docs/posix.md).
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/error_table.h"
#include "fs/fs.h"
#include "fs/one_by_one_reads.h"
#include "fs/posix/folder_reads.h"
#include "fs/posix/page_drops.h"
#include "fs/posix/read_ring.h"
#include "fs/thread_errors.h"

namespace ostrabel {
namespace {

// The unit of the page cache.
constexpr int64_t kPageBytes = 4096;
// What the layer knows of the page of the cache that reading a file made: nothing, that it is to
// be kept, to be dropped (the file's bytes lie in its inode), or that the file ended within its
// first page, undescribed, so that a describe at its close tells.
enum PageMark : uint8_t { kPageUnknown, kPageKept, kPageDropped, kPageToAsk };

// Whether a file that `st` describes keeps its bytes in no block of its own: they take less room
// on the disk than one block of its file system, or a page of the cache where that is less
// (ext4's inline data). A read copies them into a page of their own, which ten million such
// files would fill the memory with, at the cost of the inodes and names the kernel then evicts;
// such a page costs no trip to the disk to make again.
bool BytesInInode(const struct stat& st) {
  const int64_t block = std::min<int64_t>(st.st_blksize, kPageBytes);
  return S_ISREG(st.st_mode) && st.st_size > 0 && st.st_blocks * 512 < block;
}

// Files whose pages are dropped together, at most (PosixFileSystem::DropPages): about the group
// in which the kernel moves new pages onto its lists.
constexpr size_t kPagesDroppedTogether = 32;

// How the reading calls of the search open a file: never through a link at its name, and never
// waiting for a writer of a special file.
constexpr int kReadingFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Reads up to `count` bytes at `offset`, retrying interrupted reads; the bytes read, or -1 on
// failure. A short read of a regular file is its end: asking again would cost a call that reads
// nothing.
int64_t ReadFullAt(int fd, uint8_t* buffer, uint32_t count, int64_t offset) {
  for (;;) {
    ssize_t got = pread(fd, buffer, count, offset);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

// The folders through which a thread other than the one that made a layer opens files to read:
// threads that open and close many files in one table of open files queue up on its lock, so
// each such thread gets a table of its own, and folders held open in it.
struct ReadingThread {
  uint64_t layer = 0;  // the serial number of the layer it serves
  bool ownFiles = false;
  std::unique_ptr<FolderTable> folders;
  // The thread's ring for batches of reads, made at its first batch, for every layer it serves.
  std::unique_ptr<ReadRing> ring;
  bool ringRefused = false;
  // By descriptor, what the thread knows of the page of an open file (PageMark).
  std::vector<uint8_t> pageMarks;
  // Such files let go by the batch under way, whose pages go at its end (see DropPages).
  std::vector<int> pagesToDrop;
  // Whether such pages are dropped (DropPagesWhileFree), as the free memory last read says, and
  // the files kept in their inodes the thread lets go before it reads it again.
  // A layer reads it afresh at its first such file on the thread.
  bool droppingPages = false;
  uint32_t filesUntilMemoryReading = 0;
  uint64_t memoryReadFor = 0;  // the serial number of the layer that read it
};

std::atomic<uint64_t> layerSerials{0};

// Of the calling thread, whichever layer it served last.
thread_local ReadingThread readingThread;

struct OpenFile {
  int fd = -1;
  bool hidden = false;
};

// A descriptor closed when it goes.
struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// The extents of the open file `fd`, written out first with `sync`; false when the file system
// cannot list them. Unwritten data has no place yet, and so shares none.
bool Extents(int fd, bool sync, std::vector<struct fiemap_extent>* extents) {
  std::vector<uint8_t> buffer;
  // Lists up to `count` extents into `buffer`; null when the file system refuses.
  auto list = [&](uint32_t count) -> struct fiemap* {
    buffer.assign(sizeof(struct fiemap) + count * sizeof(struct fiemap_extent), 0);
    auto* map = reinterpret_cast<struct fiemap*>(buffer.data());
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = sync ? FIEMAP_FLAG_SYNC : 0;
    map->fm_extent_count = count;
    return ioctl(fd, FS_IOC_FIEMAP, map) == 0 ? map : nullptr;
  };
  // Most files have a few extents: one call with room for them, and a count first only for
  // a file with more.
  constexpr uint32_t kFew = 32;
  struct fiemap* map = list(kFew);
  if (map == nullptr) return false;
  if (map->fm_mapped_extents == kFew &&
      (map->fm_extents[kFew - 1].fe_flags & FIEMAP_EXTENT_LAST) == 0) {
    // With room for none, the call counts them.
    map = list(0);
    if (map == nullptr) return false;
    map = list(map->fm_mapped_extents);
    if (map == nullptr) return false;
  }
  extents->assign(map->fm_extents, map->fm_extents + map->fm_mapped_extents);
  return true;
}

// Whether an extent's place on the disk is known: what two files can share. With `exact`, an
// encoded (compressed) extent is left out too: its place is not where its bytes lie one for
// one, so two files listed at one such place may keep different parts of it, and only the
// bytes freed may be counted on it, not that two files hold the same bytes.
bool Placed(const struct fiemap_extent& extent, bool exact) {
  return (extent.fe_flags & (FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                             FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED |
                             FIEMAP_EXTENT_UNWRITTEN | (exact ? FIEMAP_EXTENT_ENCODED : 0))) == 0;
}

// Goes on from `hash` with `value`, so that every bit of each changes the result.
uint64_t MixPlace(uint64_t hash, uint64_t value) {
  uint64_t x = (hash ^ value) + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// A value of the places of the first `size` bytes of the file of `extents`, when all of them lie,
// without a gap, in placed extents that the file shares with another; false otherwise. Where
// one extent holds them all, `*single` is set and `*start` is where that extent starts on the
// disk.
bool SharedPlace(const std::vector<struct fiemap_extent>& extents, int64_t size, uint64_t* place,
                 bool* single, uint64_t* start) {
  if (size <= 0) return false;
  uint64_t value = MixPlace(0, static_cast<uint64_t>(size));
  uint64_t covered = 0;
  size_t used = 0;
  for (const struct fiemap_extent& extent : extents) {
    if (covered >= static_cast<uint64_t>(size)) break;
    if (extent.fe_logical != covered || !Placed(extent, true) ||
        (extent.fe_flags & FIEMAP_EXTENT_SHARED) == 0) {
      return false;
    }
    value = MixPlace(MixPlace(MixPlace(value, extent.fe_logical), extent.fe_physical),
                     extent.fe_length);
    covered += extent.fe_length;
    ++used;
  }
  if (covered < static_cast<uint64_t>(size)) return false;
  *place = value;
  *single = used == 1;
  *start = extents.front().fe_physical;
  return true;
}

// The bytes of the extents of `extents` that the kernel marks shared with no other file.
int64_t OwnBytes(const std::vector<struct fiemap_extent>& extents) {
  int64_t own = 0;
  for (const struct fiemap_extent& extent : extents) {
    if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) == 0)
      own += static_cast<int64_t>(extent.fe_length);
  }
  return own;
}

// Ranges of a file's bytes, [first, second), in file order, none overlapping.
using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// The ranges of the first `size` bytes that the files of `extentsA` and `extentsB` keep in the
// same place on the disk at the same offset, in extents Placed with `exact`.
ByteRanges SharedRanges(const std::vector<struct fiemap_extent>& extentsA,
                        const std::vector<struct fiemap_extent>& extentsB, int64_t size,
                        bool exact) {
  ByteRanges shared;
  size_t i = 0;
  for (const struct fiemap_extent& extentB : extentsB) {
    const uint64_t startB = extentB.fe_logical;
    const uint64_t endB = startB + extentB.fe_length;
    while (i < extentsA.size() && extentsA[i].fe_logical + extentsA[i].fe_length <= startB) ++i;
    for (size_t j = i; j < extentsA.size() && extentsA[j].fe_logical < endB; ++j) {
      const struct fiemap_extent& extentA = extentsA[j];
      if (!Placed(extentA, exact) || !Placed(extentB, exact) ||
          extentA.fe_physical - extentA.fe_logical != extentB.fe_physical - extentB.fe_logical) {
        continue;
      }
      const uint64_t start = std::max<uint64_t>(startB, extentA.fe_logical);
      const uint64_t end = std::min<uint64_t>(
          {endB, extentA.fe_logical + extentA.fe_length, static_cast<uint64_t>(size)});
      if (end > start) shared.emplace_back(start, end);
    }
  }
  return shared;
}

// The ranges of the first `size` bytes that the file of `extents` keeps in placed extents that
// no other file shares: those its last name gives back.
ByteRanges OwnRanges(const std::vector<struct fiemap_extent>& extents, int64_t size) {
  ByteRanges own;
  for (const struct fiemap_extent& extent : extents) {
    if (!Placed(extent, false) || (extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) continue;
    const uint64_t end =
        std::min<uint64_t>(extent.fe_logical + extent.fe_length, static_cast<uint64_t>(size));
    if (end > extent.fe_logical) own.emplace_back(extent.fe_logical, end);
  }
  return own;
}

// The bytes in both `a` and `b`.
int64_t CommonBytes(const ByteRanges& a, const ByteRanges& b) {
  int64_t common = 0;
  size_t j = 0;
  for (const auto& range : a) {
    while (j < b.size() && b[j].second <= range.first) ++j;
    for (size_t k = j; k < b.size() && b[k].first < range.second; ++k) {
      const uint64_t start = std::max(range.first, b[k].first);
      const uint64_t end = std::min(range.second, b[k].second);
      if (end > start) common += static_cast<int64_t>(end - start);
    }
  }
  return common;
}

int64_t Bytes(const ByteRanges& ranges) {
  int64_t bytes = 0;
  for (const auto& range : ranges) bytes += static_cast<int64_t>(range.second - range.first);
  return bytes;
}

// The bytes of the first `size` that the open files `a` and `b` keep in the same place on the
// disk at the same offset, their data written out first with `sync`, in extents Placed with
// `exact`; -1 when the file system cannot tell.
int64_t SharedBytes(int a, int b, int64_t size, bool sync, bool exact) {
  std::vector<struct fiemap_extent> extentsA;
  std::vector<struct fiemap_extent> extentsB;
  if (!Extents(a, sync, &extentsA) || !Extents(b, sync, &extentsB)) return -1;
  return Bytes(SharedRanges(extentsA, extentsB, size, exact));
}

// Gives the open file `fd` the name `newName` in the folder `newFolder`: that very file, whatever
// bears its old name by now. 0, or -1 with errno set.
int LinkOpenFile(int fd, int newFolder, const std::string& newName) {
  if (linkat(fd, "", newFolder, newName.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // An empty path needs CAP_DAC_READ_SEARCH, and the kernel answers ENOENT without it. The
  // descriptor's entry in /proc leads to the open file itself, whatever its names are now, and is
  // the one link followed; a file with no name left is refused there too.
  if (errno != ENOENT) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/thread-self/fd/%d", fd);
  return linkat(AT_FDCWD, path, newFolder, newName.c_str(), AT_SYMLINK_FOLLOW);
}

// Whether leases on the file system of the open file `fd` would miss some writers: a stacked file
// system (overlay) grants them on its own files while a writer reaches the data through the layer
// below, and a user-space one (FUSE: bindfs, fuse-overlayfs, ...) while a writer reaches the
// folder it serves. Both grant leases on current kernels, and a writer there loses its edits.
bool LeaseBlind(int fd) {
  struct statfs volume;
  if (fstatfs(fd, &volume) != 0) return false;
  constexpr decltype(volume.f_type) kOverlay = 0x794C7630;
  constexpr decltype(volume.f_type) kFuse = 0x65735546;
  return volume.f_type == kOverlay || volume.f_type == kFuse;
}

// Shares the first `size` bytes of `dest` with `source` in ranges the file systems take, adding
// the bytes shared to `*deduped`. 0, kErrorNotSame, kErrorCannotShare or an errno.
int ShareRanges(int source, int dest, int64_t size, int64_t* deduped) {
  // XFS and btrfs take at most 16 MiB in one call and cut a longer range short.
  constexpr int64_t kRange = 16 * 1048576;
  for (int64_t offset = 0; offset < size;) {
    // The range and its one destination, as the call takes them: the destination follows the
    // range in memory.
    alignas(struct file_dedupe_range)
        uint8_t buffer[sizeof(struct file_dedupe_range) + sizeof(struct file_dedupe_range_info)] =
            {};
    auto* range = reinterpret_cast<struct file_dedupe_range*>(buffer);
    range->src_offset = static_cast<uint64_t>(offset);
    range->src_length = static_cast<uint64_t>(std::min(kRange, size - offset));
    range->dest_count = 1;
    struct file_dedupe_range_info& info = range->info[0];
    info.dest_fd = dest;
    info.dest_offset = static_cast<uint64_t>(offset);
    int status = ioctl(source, FIDEDUPERANGE, range) != 0 ? -errno : info.status;
    if (status == FILE_DEDUPE_RANGE_DIFFERS) return static_cast<int>(kErrorNotSame);
    if (status == -EOPNOTSUPP || status == -ENOTTY || status == -ENOSYS ||
        (status == -EINVAL && offset == 0)) {
      return static_cast<int>(kErrorCannotShare);
    }
    if (status < 0) return -status;
    if (info.bytes_deduped == 0) return EIO;
    *deduped += static_cast<int64_t>(info.bytes_deduped);
    offset += static_cast<int64_t>(info.bytes_deduped);
  }
  return 0;
}

class PosixFileSystem : public FileSystem {
 public:
  // With `kernelBatches`, batches of reads go through the kernel's rings where it gives them.
  // Without, `why` says why not, in BatchReadsName.
  explicit PosixFileSystem(bool kernelBatches, const char* why = "not asked for") {
    std::string refusal = why;
    ring_ = kernelBatches && ReadRing::Usable(&refusal);
    plainName_ = "plain calls on threads (" + refusal + ")";
    // F_SETLEASE makes this process the one the kernel tells of a writer, by SIGIO, until GuardIn
    // takes that owner away in its next call: a writer that opens the file in between would end
    // the run, in the middle of a replacement, by SIGIO's default action. Nothing here asks for
    // SIGIO otherwise.
    struct sigaction action {};
    if (sigaction(SIGIO, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
      signal(SIGIO, SIG_IGN);
    }
  }
  ~PosixFileSystem() override {
    prefetcher_.reset();
    for (auto& file : files_) {
      if (file.fd >= 0) close(file.fd);
    }
    for (size_t guard = 0; guard < guards_.size(); ++guard) {
      ReleaseGuard(static_cast<intptr_t>(guard));
    }
  }

  SearchHandle FindFirstIn(const PathString& pattern, const FolderPlace& folder,
                           DirectoryEntry* entry) override {
    std::unique_ptr<Search> search;
    int error = 0;
    if (!prefetcher_ || !prefetcher_->Take(pattern, &search, &error)) {
      SharedFolder open = folders_.Reach(folder, &error);
      if (open) search = ListFolder(*open, &error);
    }
    return Begin(std::move(search), error, entry);
  }

  SearchHandle Begin(std::unique_ptr<Search> search, int error, DirectoryEntry* entry) {
    if (!search) return Fail(error), kInvalidSearch;
    SearchHandle handle = Store(&searches_, std::move(search),
                                [](const std::unique_ptr<Search>& slot) { return !slot; });
    if (!FindNext(handle, entry)) {
      // An empty listing still has "." and ".."; reaching here means the read failed at once.
      uint32_t lastError = errors_.Get();
      FindClose(handle);
      errors_.Set(lastError == kErrorNoMoreFiles ? ENOENT : lastError);
      return kInvalidSearch;
    }
    return handle;
  }

  bool FindNext(SearchHandle handle, DirectoryEntry* entry) override {
    Search* search = SearchOf(handle);
    if (search == nullptr) return Fail(EBADF), false;
    if (search->next < search->entries.size()) {
      const ListedEntry& listed = search->entries[search->next++];
      // The caller's name keeps its room from one entry to the next.
      PathString name = std::move(entry->name);
      *entry = listed.facts;
      name.assign(search->names, listed.nameAt, listed.nameLength);
      entry->name = std::move(name);
      return true;
    }
    errors_.Set(search->readError != 0 ? static_cast<uint32_t>(search->readError)
                                       : kErrorNoMoreFiles);
    return false;
  }

  void PrefetchIn(const PathString& pattern, const FolderPlace& folder) override {
    if (!prefetcher_) {
      prefetcher_ = std::make_unique<FolderPrefetcher>(
          std::min<uint32_t>(ProcessorCount(), kPrefetchThreads), folders_);
    }
    prefetcher_->Ask(pattern, folder);
  }

  void FindClose(SearchHandle handle) override {
    Search* search = SearchOf(handle);
    if (search == nullptr) return;
    searches_[static_cast<size_t>(handle)].reset();
  }

  FileHandle OpenRead(const PathString& path) override {
    return Opened(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK), path);
  }

  FileHandle OpenReadIn(FolderHandle handle, const PathString& name) override {
    SharedFolder folder = FolderOf(handle);
    return Opened(openat(Fd(folder), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK),
                  name);
  }

  // The file just opened as `fd` (or the failure of opening it) under the name `path`, as
  // OpenRead promises it.
  FileHandle Opened(int fd, const PathString& path) {
    if (fd < 0) return Fail(errno), kInvalidFile;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
      error = errno;
    } else if (!S_ISREG(st.st_mode)) {
      error = EINVAL;
    }
    if (error != 0) {
      close(fd);
      return Fail(error), kInvalidFile;
    }
    // Through the page cache with a wider read-ahead: far faster than O_DIRECT, with a cold cache
    // as with a warm one (docs/posix.md).
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    OpenFile file;
    file.fd = fd;
    file.hidden = IsHiddenName(path);
    return Store(&files_, file, [](const OpenFile& slot) { return slot.fd < 0; });
  }

  bool GetInformation(FileHandle handle, FileInformation* info) override {
    OpenFile* file = FileOf(handle);
    if (file == nullptr) return Fail(EBADF), false;
    struct stat st;
    if (fstat(file->fd, &st) != 0) return Fail(errno), false;
    FillInformation(file->hidden ? "." : "", st, info);
    return true;
  }

  uint32_t Read(FileHandle handle, void* buffer, uint32_t count) override {
    OpenFile* file = FileOf(handle);
    if (file == nullptr) return Fail(EBADF), 0;
    char* out = static_cast<char*>(buffer);
    uint32_t total = 0;
    while (total < count) {
      ssize_t got = read(file->fd, out + total, count - total);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(errno), 0;
      }
      if (got == 0) break;
      total += static_cast<uint32_t>(got);
    }
    return total;
  }

  void Close(FileHandle handle) override {
    OpenFile* file = FileOf(handle);
    if (file == nullptr) return;
    close(file->fd);
    file->fd = -1;
  }

  // Clears the flags of the open file `fd` that stop an unlink, and closes it. Permission bits
  // never stop an unlink on POSIX; the immutable and append-only flags do.
  bool ClearDeletionFlags(int fd) {
    int flags = 0;
    bool ok = true;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      int cleared = flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
      if (cleared != flags && ioctl(fd, FS_IOC_SETFLAGS, &cleared) != 0) ok = false;
    } else if (errno != ENOTTY && errno != EOPNOTSUPP) {
      ok = false;
    }
    int error = errno;
    close(fd);
    if (!ok) return Fail(error), false;
    return true;
  }

  FolderHandle OpenFolder(const FolderPlace& place) override {
    if (OwnFiles()) return Fail(EBADF), kInvalidFolder;
    int error = 0;
    SharedFolder folder = folders_.Reach(place, &error);
    if (!folder) return Fail(error), kInvalidFolder;
    std::lock_guard<std::mutex> lock(openFoldersMutex_);
    return Store(&openFolders_, std::move(folder), [](const SharedFolder& slot) { return !slot; });
  }

  void CloseFolder(FolderHandle handle) override {
    // A descriptor closed on a thread with a table of its own would close another file there.
    if (OwnFiles()) return;
    // Let go once the lock is: the last holder of a folder closes its descriptor.
    SharedFolder closed;
    std::lock_guard<std::mutex> lock(openFoldersMutex_);
    if (handle >= 0 && static_cast<size_t>(handle) < openFolders_.size()) {
      closed = std::move(openFolders_[static_cast<size_t>(handle)]);
    }
  }

  GuardHandle GuardIn(FolderHandle handle, const PathString& name, FileInformation* info) override {
    SharedFolder folder = FolderOf(handle);
    int fd =
        openat(Fd(folder), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Fail(errno), kInvalidGuard;
    if (LeaseBlind(fd)) {
      close(fd);
      return Fail(static_cast<int>(kErrorGuardBlind)), kInvalidGuard;
    }
    // A read lease is refused while any other descriptor has the file open for writing, and is
    // broken by any open for writing while it is held: exactly the writers the link pass must not
    // lose. The kernel would tell the holder by SIGIO (ignored, see the constructor); with no
    // owner it tells no one, and GuardBroken asks instead.
    const bool leased = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    const int leaseError = errno;
    // Described once held: a writer that opened, wrote and closed the file just before the lease
    // leaves no open descriptor to refuse it, only its last-write time.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int error = S_ISREG(st.st_mode) ? errno : EINVAL;
      close(fd);
      return Fail(error), kInvalidGuard;
    }
    if (!leased) {
      close(fd);
      return Fail(leaseError == EAGAIN || leaseError == EBUSY
                      ? static_cast<int>(kErrorInUse)
                      : static_cast<int>(kErrorCannotGuard)),
             kInvalidGuard;
    }
    fcntl(fd, F_SETOWN, 0);
    FillInformation(name, st, info);
    std::lock_guard<std::mutex> lock(guardsMutex_);
    return Store(&guards_, fd, [](int slot) { return slot < 0; });
  }

  bool ShareIn(FolderHandle keepHandle, const PathString& keepName, FolderHandle handle,
               const PathString& name, int64_t size, int64_t* newlyShared,
               const FileIdentity* keepIdentity, const FileIdentity* identity) override {
    *newlyShared = 0;
    // Both read-only: the kernel lets the owner or an administrator share into a file opened so,
    // and an open for writing would break a reader's lease and count as a writer.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    SharedFolder keepFolder = FolderOf(keepHandle);
    SharedFolder folder = FolderOf(handle);
    Descriptor source(openat(Fd(keepFolder), keepName.c_str(), flags));
    if (source.fd < 0) return Fail(errno), false;
    Descriptor dest(openat(Fd(folder), name.c_str(), flags));
    if (dest.fd < 0) return Fail(errno), false;
    struct stat sourceStat;
    struct stat destStat;
    if (fstat(source.fd, &sourceStat) != 0 || fstat(dest.fd, &destStat) != 0) {
      return Fail(errno), false;
    }
    // The files opened are the ones the caller checked, or nothing is shared: a name given to
    // another file since would have the share remap that file.
    if ((keepIdentity != nullptr && IdentityOf(sourceStat) != *keepIdentity) ||
        (identity != nullptr && IdentityOf(destStat) != *identity)) {
      return Fail(static_cast<int>(kErrorNotAsListed)), false;
    }
    if (!S_ISREG(sourceStat.st_mode) || !S_ISREG(destStat.st_mode)) return Fail(EINVAL), false;
    if (sourceStat.st_dev != destStat.st_dev) return Fail(EXDEV), false;
    // Whether the two files share their data is told by where their extents lie, not by the
    // mark of an extent shared with some file.
    std::vector<struct fiemap_extent> sourceBefore;
    std::vector<struct fiemap_extent> destBefore;
    const bool listed =
        Extents(source.fd, true, &sourceBefore) && Extents(dest.fd, true, &destBefore);
    if (listed && Bytes(SharedRanges(sourceBefore, destBefore, size, false)) == size) return true;
    int64_t deduped = 0;
    int error = ShareRanges(source.fd, dest.fd, size, &deduped);
    std::vector<struct fiemap_extent> sourceAfter;
    std::vector<struct fiemap_extent> destAfter;
    if (listed && Extents(source.fd, true, &sourceAfter) && Extents(dest.fd, true, &destAfter)) {
      // What the share gives back: the copy's blocks that no other file shared before and that
      // now lie where the kept file's do. Blocks the copy shared with a third file stay that
      // file's, and free nothing.
      *newlyShared = CommonBytes(OwnRanges(destBefore, size),
                                 SharedRanges(sourceAfter, destAfter, size, false));
    } else {
      // Where extents cannot be listed, the bytes the calls shared are all that can be told.
      *newlyShared = deduped;
    }
    if (error != 0) return Fail(error), false;
    return true;
  }

  bool GuardBroken(GuardHandle handle) override {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(guardsMutex_);
      if (handle >= 0 && static_cast<size_t>(handle) < guards_.size()) {
        fd = guards_[static_cast<size_t>(handle)];
      }
    }
    // A lease that is being broken reports the type it is broken to.
    return fd < 0 || fcntl(fd, F_GETLEASE) != F_RDLCK;
  }

  int64_t GuardFreeable(GuardHandle handle, int64_t size) override {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(guardsMutex_);
      if (handle >= 0 && static_cast<size_t>(handle) < guards_.size()) {
        fd = guards_[static_cast<size_t>(handle)];
      }
    }
    return fd < 0 ? size : Freeable(fd, size);
  }

  int64_t ReadingFreeable(ReadingHandle file, int64_t size) override {
    return file < 0 ? size : Freeable(static_cast<int>(file), size);
  }

  // Known of a volume once a file of it was asked what it gives back, or where its data lies.
  bool VolumeSharesBlocks(uint64_t volume) override {
    std::lock_guard<std::mutex> lock(sharingVolumesMutex_);
    auto known = sharingVolumes_.find(static_cast<dev_t>(volume));
    return known == sharingVolumes_.end() || known->second != Sharing::kNone;
  }

  // What unlinking the last name of the open file `fd` gives back, at most `size`: its blocks,
  // and on a volume that shares blocks between files, only its extents that no other file
  // shares (the kernel marks those it shares with any file).
  int64_t Freeable(int fd, int64_t size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return size;
    int64_t freeable = std::min<int64_t>(size, static_cast<int64_t>(st.st_blocks) * 512);
    const Sharing sharing = SharingOf(fd, st.st_dev);
    if (sharing == Sharing::kNone) return freeable;
    std::unique_lock<SpinningMutex> turn = OneAtATime(sharing);
    std::vector<struct fiemap_extent> extents;
    // Written out first: data waiting in memory has no blocks listed yet.
    if (!Extents(fd, true, &extents)) return freeable;
    return std::min(freeable, OwnBytes(extents));
  }

  void ReleaseGuard(GuardHandle handle) override {
    int fd = -1;
    {
      std::lock_guard<std::mutex> lock(guardsMutex_);
      if (handle < 0 || static_cast<size_t>(handle) >= guards_.size()) return;
      std::swap(fd, guards_[static_cast<size_t>(handle)]);
    }
    if (fd < 0) return;
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
  }

  bool DescribeIn(FolderHandle handle, const PathString& name, FileInformation* info) override {
    SharedFolder folder = FolderOf(handle);
    struct stat st;
    if (fstatat(Fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(errno), false;
    }
    FillInformation(name, st, info);
    return true;
  }

  bool LinkIn(FolderHandle handle, const PathString& name, FolderHandle newHandle,
              const PathString& newName, const FileStamp* expected) override {
    SharedFolder folder = FolderOf(handle);
    SharedFolder newFolder = FolderOf(newHandle);
    // O_PATH neither reads nor writes the file, so it needs no right on it and breaks no lease;
    // with O_NOFOLLOW a link at `name` is opened, and linked, itself, never its target.
    Descriptor file(openat(Fd(folder), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) return Fail(errno), false;
    struct stat st;
    if (fstat(file.fd, &st) != 0) return Fail(errno), false;
    if (expected != nullptr) {
      FileInformation info;
      FillInformation(name, st, &info);
      if (!StampOf(info).SameWrites(*expected)) return Fail(kErrorNotAsListed), false;
    }
    if (LinkOpenFile(file.fd, Fd(newFolder), newName) != 0) return Fail(errno), false;
    return true;
  }

  bool ExchangeIn(FolderHandle handle, const PathString& a, const PathString& b) override {
    SharedFolder folder = FolderOf(handle);
    if (renameat2(Fd(folder), a.c_str(), Fd(folder), b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // Older kernels lack the call, and some file systems (NFS, many FUSE ones) the flag.
    bool cannot = errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    return Fail(cannot ? static_cast<int>(kErrorCannotExchange) : errno), false;
  }

  bool RenameOverIn(FolderHandle handle, const PathString& from, const PathString& to,
                    const FileStamp& expected) override {
    FileInformation info;
    if (!DescribeIn(handle, to, &info)) {
      // A name that is gone no longer shows the file, as one given to another file does not.
      if (errors_.Get() == ENOENT) Fail(static_cast<int>(kErrorNotAsListed));
      return false;
    }
    if (StampOf(info) != expected) return Fail(static_cast<int>(kErrorNotAsListed)), false;
    SharedFolder folder = FolderOf(handle);
    if (renameat(Fd(folder), from.c_str(), Fd(folder), to.c_str()) != 0) return Fail(errno), false;
    return true;
  }

  bool DeleteIn(FolderHandle handle, const PathString& name) override {
    SharedFolder folder = FolderOf(handle);
    if (unlinkat(Fd(folder), name.c_str(), 0) != 0) return Fail(errno), false;
    return true;
  }

  bool SetAttributesNormalIn(FolderHandle handle, const PathString& name) override {
    SharedFolder folder = FolderOf(handle);
    int fd = openat(Fd(folder), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Fail(errno), false;
    return ClearDeletionFlags(fd);
  }

  bool GetFolderIdentity(const PathString& path, FileIdentity* identity) override {
    struct stat st;
    if (stat(path.empty() ? "." : path.c_str(), &st) != 0) return Fail(errno), false;
    identity->volume = static_cast<uint64_t>(st.st_dev);
    identity->index = static_cast<uint64_t>(st.st_ino);
    return true;
  }

  // The single-file reading calls its batches are made with where the ring is not (see
  // ReadOneByOne).
  ReadingHandle OpenReading(const FolderPlace* folder, const PathString& name,
                            FileInformation* info) {
    return Reading(OpenForReading(folder, name, false), name, nullptr, info);
  }

  ReadingHandle OpenReadingUnchecked(const FolderPlace* folder, const PathString& name) {
    return Reading(OpenForReading(folder, name, true), name, nullptr, nullptr);
  }

  bool DescribeReading(ReadingHandle file, const PathString& name, FileInformation* info) {
    struct stat st;
    if (file < 0 || fstat(static_cast<int>(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FillInformation(IsHiddenName(name) ? "." : "", st, info);
    MarkPage(file, BytesInInode(st) ? kPageDropped : kPageKept);
    return true;
  }

  // The file `name` in `folder`, or at the path `name`, opened for the reading calls; with
  // `alongPath`, through the folders above where the folder is not held. -1 on failure.
  int OpenForReading(const FolderPlace* folder, const PathString& name, bool alongPath) {
    if (folder == nullptr) return open(name.c_str(), kReadingFlags);
    FolderTable* folders = ReadingFolders();
    if (folders == nullptr) return -1;
    int error = 0;
    // Reaching the folder costs three calls more than opening the file along its path, and
    // the comparisons ahead open mostly files far apart.
    int fd =
        alongPath ? folders->OpenBelowHeld(*folder, name, kReadingFlags, &error) : kNotOpenedBelow;
    if (fd != kNotOpenedBelow) return fd;
    SharedFolder open = folders->Reach(*folder, &error);
    return open ? openat(open->fd(), name.c_str(), kReadingFlags) : -1;
  }

  // The file `fd` opened as `name`, described in `info` where given, as a reading handle;
  // kInvalidReading, with `fd` closed, where it is not a regular file or, with `expected`, has
  // another identity.
  ReadingHandle Reading(int fd, const PathString& name, const FileIdentity* expected,
                        FileInformation* info) {
    if (fd < 0) return kInvalidReading;
    if (info != nullptr && (!DescribeReading(fd, name, info) ||
                            (expected != nullptr && info->identity != *expected))) {
      CloseReading(fd);
      return kInvalidReading;
    }
    // No read-ahead hint: switched off for a sample, it stayed off for the whole read that may
    // follow, each of its chunks a trip to the disk of its own; the kernel's own serves both.
    return static_cast<ReadingHandle>(fd);
  }

  int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count) {
    if (file < 0) return -1;
    const int64_t got =
        ReadFullAt(static_cast<int>(file), static_cast<uint8_t*>(buffer), count, offset);
    if (got >= 0 && got < count && offset + got > 0 && offset + got < kPageBytes) {
      const std::vector<uint8_t>& marks = readingThread.pageMarks;
      const size_t fd = static_cast<size_t>(file);
      if (fd >= marks.size() || marks[fd] == kPageUnknown) MarkPage(file, kPageToAsk);
    }
    return got;
  }

  static void MarkPage(ReadingHandle file, PageMark mark) {
    std::vector<uint8_t>& marks = readingThread.pageMarks;
    const size_t fd = static_cast<size_t>(file);
    if (fd >= marks.size()) {
      if (mark == kPageUnknown || mark == kPageKept) return;
      marks.resize(fd + 1, kPageUnknown);
    }
    marks[fd] = mark;
  }

  bool SameData(ReadingHandle a, ReadingHandle b, int64_t size) override {
    // A place on the disk means nothing on another volume, which two volumes made alike lay
    // out alike.
    struct stat stA;
    struct stat stB;
    if (a < 0 || b < 0 || size <= 0 || fstat(static_cast<int>(a), &stA) != 0) return false;
    const Sharing sharing = SharingOf(static_cast<int>(a), stA.st_dev);
    if (sharing == Sharing::kNone || fstat(static_cast<int>(b), &stB) != 0 ||
        stA.st_dev != stB.st_dev) {
      return false;
    }
    std::unique_lock<SpinningMutex> turn = OneAtATime(sharing);
    // Written out first: bytes written to a file that shares its blocks wait in memory for
    // blocks of their own, and until they are written out the file system still lists the
    // shared ones.
    return SharedBytes(static_cast<int>(a), static_cast<int>(b), size, true, true) == size;
  }

  bool DataPlace(ReadingHandle file, uint64_t volume, int64_t size, uint64_t* place,
                 int64_t* own) override {
    if (own != nullptr) *own = -1;
    if (file < 0 || size <= 0) return false;
    const int fd = static_cast<int>(file);
    const dev_t device = static_cast<dev_t>(volume);
    const Sharing sharing = SharingOf(fd, device);
    if (sharing == Sharing::kNone) return false;
    std::vector<struct fiemap_extent> extents;
    {
      std::unique_lock<SpinningMutex> turn = OneAtATime(sharing);
      // Written out first: see SameData.
      if (!Extents(fd, true, &extents)) return false;
    }
    if (own != nullptr) *own = OwnBytes(extents);
    bool single = false;
    uint64_t start = 0;
    if (!SharedPlace(extents, size, place, &single, &start)) return false;
    // All in one extent, the place is where it starts, which extents begin at whole blocks:
    // exact. Any other place is a mix, and files of two volumes never have one such place.
    if (single && (start & kExactPlace) == 0) {
      *place = start | kExactPlace;
    } else {
      *place = MixPlace(*place, static_cast<uint64_t>(device)) & ~kExactPlace;
    }
    return true;
  }

  // Whether a volume can keep two files' data in one place, and how its extents are best listed.
  enum class Sharing {
    kNone,
    kShares,
    // XFS: each listing of a file's extents looks its blocks up in the volume's tree of shared
    // blocks, and listings on several threads at once wait on that tree's buffers in the kernel,
    // each far longer than a listing takes alone (15 threads took 2.5 times as long as one).
    kSharesListedOneAtATime,
  };

  // How the file system `device` of the open file `fd` shares data: only where it does is
  // listing extents worth its calls. Asked of each volume once.
  Sharing SharingOf(int fd, dev_t device) {
    std::lock_guard<std::mutex> lock(sharingVolumesMutex_);
    auto known = sharingVolumes_.find(device);
    if (known != sharingVolumes_.end()) return known->second;
    struct statfs volume;
    constexpr decltype(volume.f_type) kXfs = 0x58465342;
    constexpr decltype(volume.f_type) kBtrfs = 0x9123683E;
    Sharing sharing = Sharing::kNone;
    if (fstatfs(fd, &volume) == 0) {
      if (volume.f_type == kXfs) sharing = Sharing::kSharesListedOneAtATime;
      if (volume.f_type == kBtrfs) sharing = Sharing::kShares;
    }
    sharingVolumes_[device] = sharing;
    return sharing;
  }

  // A lock to take around listing extents on a volume that `sharing` describes, or one not
  // taken. A listing takes microseconds: a thread that finds the lock held spins a moment on it
  // before it sleeps, and never gives its processor up in a loop of its own.
  std::unique_lock<SpinningMutex> OneAtATime(Sharing sharing) {
    if (sharing != Sharing::kSharesListedOneAtATime) return std::unique_lock<SpinningMutex>();
    return std::unique_lock<SpinningMutex>(listingMutex_);
  }

  void CloseReading(ReadingHandle file) {
    if (file < 0) return;
    std::vector<uint8_t>& marks = readingThread.pageMarks;
    const size_t fd = static_cast<size_t>(file);
    const uint8_t mark = fd < marks.size() ? marks[fd] : uint8_t{kPageUnknown};
    if (mark != kPageUnknown) marks[fd] = kPageUnknown;
    struct stat st;
    if ((mark == kPageDropped || mark == kPageToAsk) && DroppingPages() &&
        (mark == kPageDropped || (fstat(static_cast<int>(file), &st) == 0 && BytesInInode(st)))) {
      std::vector<int>& drop = readingThread.pagesToDrop;
      drop.push_back(static_cast<int>(file));
      if (drop.size() >= kPagesDroppedTogether) DropPages();
      return;
    }
    close(static_cast<int>(file));
  }

  // Whether the calling thread drops the pages of the files kept in their inodes that it lets go,
  // by the free memory read at this layer's first such file on the thread or at most
  // kFilesBetweenMemoryReadings such files ago.
  bool DroppingPages() const {
    ReadingThread& thread = readingThread;
    if (thread.filesUntilMemoryReading == 0 || thread.memoryReadFor != serial_) {
      struct sysinfo memory;
      thread.droppingPages =
          sysinfo(&memory) != 0 || DropPagesWhileFree(uint64_t{memory.freeram} * memory.mem_unit,
                                                      uint64_t{memory.totalram} * memory.mem_unit);
      thread.filesUntilMemoryReading = kFilesBetweenMemoryReadings;
      thread.memoryReadFor = serial_;
    }
    --thread.filesUntilMemoryReading;
    return thread.droppingPages;
  }

  // Drops the pages of the files the thread's batch let go with bytes in their inodes, and
  // closes them. Together rather than each at its close: the kernel moves a new page onto the
  // lists of pages in use in groups, but takes each page off them alone, and both under one lock
  // of the whole system, for which the threads queue; the first drop moves the group of pages
  // read since, and the others find their page on the list.
  static void DropPages() {
    std::vector<int>& drop = readingThread.pagesToDrop;
    for (int fd : drop) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    for (int fd : drop) close(fd);
    drop.clear();
  }

  void ReadBatch(const ReadRequest* requests, ReadAnswer* answers, size_t count) override {
    FolderTable* folders = ring_ ? ReadingFolders() : nullptr;
    ReadRing* ring = folders != nullptr ? ThreadRing() : nullptr;
    if (ring == nullptr) {
      ReadOneByOne(*this, requests, answers, count);
      DropPages();
      return;
    }
    ring->Make(*folders, kReadingFlags, requests, answers, count, [&](size_t begin, size_t end) {
      ReadOneByOne(*this, requests + begin, answers + begin, end - begin);
    });
    DropPages();
  }

  const char* BatchReadsName() const override {
    return ring_ ? "io_uring, files in slots of the ring's own" : plainName_.c_str();
  }

  uint32_t ProcessorCount() override {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<uint32_t>(count) : 1;
  }

  bool DescribePath(const PathString& path, FileInformation* info) override {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return Fail(errno), false;
    FillInformation(BaseName(path), st, info);
    return true;
  }

  uint32_t LastError() override { return errors_.Get(); }

  uint32_t TickCount() override {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
  }

 private:
  void Fail(int error) { errors_.Set(static_cast<uint32_t>(error)); }

  // Puts `item` in the first slot of `slots` that `isFree` finds free, or in a new one, and
  // returns the slot's number: the handle of what it holds.
  template <typename Item, typename IsFree>
  static intptr_t Store(std::vector<Item>* slots, Item item, const IsFree& isFree) {
    for (size_t i = 0; i < slots->size(); ++i) {
      if (isFree((*slots)[i])) {
        (*slots)[i] = std::move(item);
        return static_cast<intptr_t>(i);
      }
    }
    slots->push_back(std::move(item));
    return static_cast<intptr_t>(slots->size() - 1);
  }

  Search* SearchOf(SearchHandle handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= searches_.size()) return nullptr;
    return searches_[static_cast<size_t>(handle)].get();
  }

  // The open folder of `handle`, held open for the caller whatever another thread closes, or
  // null. Null on a thread with a table of open files of its own, where the folder's descriptor
  // is not open or is another file's.
  SharedFolder FolderOf(FolderHandle handle) {
    if (OwnFiles()) return nullptr;
    std::lock_guard<std::mutex> lock(openFoldersMutex_);
    if (handle < 0 || static_cast<size_t>(handle) >= openFolders_.size()) return nullptr;
    return openFolders_[static_cast<size_t>(handle)];
  }

  // The descriptor of `folder`, or -1 for none, which every call refuses with EBADF.
  static int Fd(const SharedFolder& folder) { return folder ? folder->fd() : -1; }

  // Whether the calling thread has a table of open files of its own, taken for the reads of
  // this layer or of another.
  static bool OwnFiles() { return readingThread.ownFiles; }

  OpenFile* FileOf(FileHandle handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= files_.size()) return nullptr;
    OpenFile* file = &files_[static_cast<size_t>(handle)];
    return file->fd >= 0 ? file : nullptr;
  }

  ThreadErrors errors_;
  // Threads that read folders ahead: few, since the folder walk consumes one folder at a time.
  static constexpr uint32_t kPrefetchThreads = 4;

  // The folders the calling thread opens files to read through, or null when it has a table
  // of open files of its own that was copied while it served another layer, which holds none of
  // this layer's folders.
  FolderTable* ReadingFolders() {
    if (std::this_thread::get_id() == layerThread_) return &folders_;
    ReadingThread& thread = readingThread;
    if (thread.layer != serial_) {
      if (thread.ownFiles) return nullptr;
      thread.layer = serial_;
      thread.folders = folders_.ForOwnFileTable();
      thread.ownFiles = thread.folders != nullptr;
    }
    return thread.ownFiles ? thread.folders.get() : &folders_;
  }

  // The calling thread's ring, made at its first batch; null where the system refused it.
  static ReadRing* ThreadRing() {
    ReadingThread& thread = readingThread;
    if (!thread.ring && !thread.ringRefused) {
      thread.ring = ReadRing::Create();
      thread.ringRefused = !thread.ring;
    }
    return thread.ring.get();
  }

  // Whether batches of reads go through rings; chosen once, at the start.
  bool ring_ = false;
  std::string plainName_;
  const std::thread::id layerThread_ = std::this_thread::get_id();
  const uint64_t serial_ = ++layerSerials;
  FolderTable folders_;
  // Any thread opens and closes folders.
  std::mutex openFoldersMutex_;
  std::vector<SharedFolder> openFolders_;
  std::unique_ptr<FolderPrefetcher> prefetcher_;
  std::vector<std::unique_ptr<Search>> searches_;
  std::vector<OpenFile> files_;
  std::mutex guardsMutex_;
  std::vector<int> guards_;  // descriptors holding leases, -1 once released
  // Whether each volume seen can share data between files; any thread of the reads asks.
  std::mutex sharingVolumesMutex_;
  std::unordered_map<dev_t, Sharing> sharingVolumes_;
  // Held while extents are listed on a volume that lists them best one at a time.
  SpinningMutex listingMutex_;
};

// The system's codes ErrorKind reads, the first of each kind the one ErrorCodeOf gives.
constexpr ErrorKindRow kErrorKinds[] = {
    {0, FsError::kNone},
    {ENOENT, FsError::kNotFound},
    {ENOTDIR, FsError::kNotFound},
    {EEXIST, FsError::kExists},
    {EXDEV, FsError::kCrossDevice},
    {EACCES, FsError::kAccessDenied},
    // What an immutable or append-only file answers to an unlink.
    {EPERM, FsError::kAccessDenied},
    {ENOSPC, FsError::kNoSpace},
    {EDQUOT, FsError::kNoSpace},
    {EIO, FsError::kOther},
};

}  // namespace

FsError ErrorKind(uint32_t code) {
  return KindByTable(code, kErrorKinds, sizeof kErrorKinds / sizeof kErrorKinds[0]);
}

uint32_t ErrorCodeOf(FsError kind) {
  return CodeByTable(kind, kErrorKinds, sizeof kErrorKinds / sizeof kErrorKinds[0], EIO);
}

std::unique_ptr<FileSystem> CreateSystemFileSystem(bool kernelBatches) {
  return std::make_unique<PosixFileSystem>(kernelBatches);
}

std::unique_ptr<FileSystem> CreateSystemFileSystem() {
  auto set = [](const char* name) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("OSTRABEL_PLAIN_READS")) {
    return std::make_unique<PosixFileSystem>(false, "OSTRABEL_PLAIN_READS is set");
  }
  // The reads of the search come in batches of a few small files, each thread with a table of
  // open files of its own: a ring costs the kernel as much for each of their steps as the
  // plain call does, and more for each batch, so that no run was faster through it.
  if (!set("OSTRABEL_IO_URING")) {
    return std::make_unique<PosixFileSystem>(
        false, "the default; OSTRABEL_IO_URING asks for io_uring, no faster on these batches");
  }
  return std::make_unique<PosixFileSystem>(true);
}

}  // namespace ostrabel
