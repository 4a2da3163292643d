// The file-system layer over POSIX calls, mapping each Windows notion as the project's platform
// notes describe (docs/posix.md).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/fs.h"

namespace ostrabel {
namespace {

uint32_t AttributesOf(const std::string& name, const struct stat& st, bool isMountPoint,
                      bool linkToFolder) {
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode) || linkToFolder) attributes |= kAttributeDirectory;
  if (S_ISLNK(st.st_mode) || isMountPoint) attributes |= kAttributeReparsePoint;
  if (!name.empty() && name[0] == '.') attributes |= kAttributeHidden;
  if ((st.st_mode & 0222) == 0) attributes |= kAttributeReadOnly;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    attributes |= kAttributeSystem;
  }
  if (attributes == 0) attributes = kAttributeNormal;
  return attributes;
}

void FillInformation(const std::string& name, const struct stat& st, FileInformation* info) {
  info->attributes = AttributesOf(name, st, false, false);
  info->lastWriteTime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<uint64_t>(st.st_mtim.tv_nsec);
  info->identity.volume = static_cast<uint64_t>(st.st_dev);
  info->identity.index = static_cast<uint64_t>(st.st_ino);
  info->size = static_cast<int64_t>(st.st_size);
  info->permissions = static_cast<uint32_t>(st.st_mode & 07777);
  info->owner = static_cast<uint32_t>(st.st_uid);
  info->group = static_cast<uint32_t>(st.st_gid);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsHiddenName(const std::string& path) { return BaseName(path).rfind('.', 0) == 0; }

// Reads up to `count` bytes at `offset`, retrying interrupted and short reads; the bytes read,
// fewer only at the end of the file, or -1 on failure.
int64_t ReadFullAt(int fd, uint8_t* buffer, uint32_t count, int64_t offset) {
  uint32_t total = 0;
  while (total < count) {
    ssize_t got = pread(fd, buffer + total, count - total, offset + total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<uint32_t>(got);
  }
  return total;
}

// Gives a look-ahead thread other than the one that made the layer its own table of open files:
// threads that open and close many files in one table queue up on its lock.
void UseOwnFileTable(std::thread::id layerThread) {
  thread_local bool own = false;
  if (own || std::this_thread::get_id() == layerThread) return;
  own = true;
  unshare(CLONE_FILES);
}

// Reads the `total` bytes at the start of the file into `parts` in turn, as ReadFullAt does.
int64_t ReadFullAt(int fd, struct iovec (&parts)[2], uint32_t total) {
  ssize_t got = preadv(fd, parts, 2, 0);
  while (got < 0 && errno == EINTR) got = preadv(fd, parts, 2, 0);
  if (got < 0) return -1;
  if (static_cast<uint32_t>(got) == total) return got;
  // A short read: take the rest one part at a time.
  uint32_t done = static_cast<uint32_t>(got);
  for (struct iovec& part : parts) {
    uint32_t length = static_cast<uint32_t>(part.iov_len);
    if (done >= length) {
      done -= length;
      continue;
    }
    uint8_t* base = static_cast<uint8_t*>(part.iov_base);
    int64_t more = ReadFullAt(fd, base + done, length - done, static_cast<int64_t>(got));
    if (more < 0) return -1;
    got += more;
    if (static_cast<uint32_t>(more) < length - done) return got;
    done = 0;
  }
  return got;
}

// A file opened for the look-ahead: never in the handle table, closed on every path.
class LookAheadFile {
 public:
  LookAheadFile(const std::string& path, std::thread::id layerThread)
      : fd_((UseOwnFileTable(layerThread),
             open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK))) {}
  ~LookAheadFile() {
    if (fd_ >= 0) close(fd_);
  }
  LookAheadFile(const LookAheadFile&) = delete;
  LookAheadFile& operator=(const LookAheadFile&) = delete;

  // Describes the file; false unless it is open and a regular file.
  bool Describe(const std::string& path, FileInformation* info, int64_t* size) {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FillInformation(IsHiddenName(path) ? "." : "", st, info);
    *size = static_cast<int64_t>(st.st_size);
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Bytes of each read of SameContent: big enough to keep the calls few, small enough that every
// thread of the look-ahead can hold two.
constexpr uint32_t kLookAheadChunk = 32768;

struct Search {
  std::vector<DirectoryEntry> entries;  // sorted by name, each described as it was read
  size_t next = 0;
  int readError = 0;  // errno of a failed folder read, reported after the entries read before it
};

// Reads the folder of `pattern` (the folder, a separator and "*") and describes its entries.
// Null, with `error` set, when the folder cannot be opened.
std::unique_ptr<Search> ReadFolder(const std::string& pattern, int* error) {
  std::string folder = pattern;
  if (!folder.empty() && folder.back() == '*') folder.pop_back();
  if (folder.empty()) folder = ".";
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return *error = errno, nullptr;
  struct stat st;
  DIR* dir = fstat(fd, &st) == 0 ? fdopendir(dup(fd)) : nullptr;
  if (dir == nullptr) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  auto search = std::make_unique<Search>();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) {
      search->readError = errno;
      break;
    }
    names.emplace_back(d->d_name);
  }
  closedir(dir);
  // readdir order is arbitrary, and the scan order decides which file of a pair stays.
  std::sort(names.begin(), names.end());
  search->entries.reserve(names.size());
  for (std::string& name : names) {
    struct stat entry;
    if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // vanished since the folder was read
    }
    bool linkToFolder = false;
    if (S_ISLNK(entry.st_mode)) {
      struct stat target;
      linkToFolder = fstatat(fd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    bool isMountPoint = S_ISDIR(entry.st_mode) && entry.st_dev != st.st_dev;
    DirectoryEntry described;
    described.attributes = AttributesOf(name, entry, isMountPoint, linkToFolder);
    uint64_t size = S_ISREG(entry.st_mode) ? static_cast<uint64_t>(entry.st_size) : 0;
    described.sizeHigh = static_cast<uint32_t>(size >> 32);
    described.sizeLow = static_cast<uint32_t>(size & 0xFFFFFFFFu);
    described.name = std::move(name);
    search->entries.push_back(std::move(described));
  }
  close(fd);
  return search;
}

// Reads folders ahead on threads of its own, in the order they were asked for, holding at most
// kFoldersAhead of them, or kEntriesAhead entries, read and not yet taken.
class FolderPrefetcher {
 public:
  FolderPrefetcher(uint32_t threads, std::thread::id layerThread) {
    for (uint32_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this, layerThread] { Work(layerThread); });
      } catch (const std::system_error&) {
        break;  // the folders not read ahead are read when they are searched
      }
    }
  }
  ~FolderPrefetcher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  FolderPrefetcher(const FolderPrefetcher&) = delete;
  FolderPrefetcher& operator=(const FolderPrefetcher&) = delete;

  void Ask(const std::string& pattern) {
    if (threads_.empty()) return;
    auto job = std::make_shared<Job>();
    job->pattern = pattern;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(job);
      jobs_[pattern].push_back(job);
    }
    changed_.notify_one();
  }

  // The folder asked for as `pattern`, read ahead or, when no thread has started on it yet,
  // read now. False when it was not asked for.
  bool Take(const std::string& pattern, std::unique_ptr<Search>* search, int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto asked = jobs_.find(pattern);
    if (asked == jobs_.end()) return false;
    std::shared_ptr<Job> job = asked->second.front();
    asked->second.pop_front();
    if (asked->second.empty()) jobs_.erase(asked);
    if (!job->started) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), job));
      lock.unlock();
      *search = ReadFolder(pattern, error);
      return true;
    }
    changed_.wait(lock, [&job] { return job->done; });
    --readNotTaken_;
    if (job->search) entriesNotTaken_ -= job->search->entries.size();
    lock.unlock();
    changed_.notify_all();
    *search = std::move(job->search);
    *error = job->error;
    return true;
  }

 private:
  static constexpr size_t kFoldersAhead = 256;
  static constexpr size_t kEntriesAhead = 4096;

  struct Job {
    std::string pattern;
    bool started = false;
    bool done = false;
    std::unique_ptr<Search> search;
    int error = 0;
  };

  void Work(std::thread::id layerThread) {
    // Signals go to the threads of the phases, which block them around each replacement; one
    // taken here would end the run in the middle of it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    UseOwnFileTable(layerThread);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] {
        return stopping_ || (!waiting_.empty() && readNotTaken_ + reading_ < kFoldersAhead &&
                             entriesNotTaken_ < kEntriesAhead);
      });
      if (stopping_) return;
      std::shared_ptr<Job> job = waiting_.front();
      waiting_.pop_front();
      job->started = true;
      ++reading_;
      lock.unlock();
      int error = 0;
      std::unique_ptr<Search> search = ReadFolder(job->pattern, &error);
      lock.lock();
      job->search = std::move(search);
      job->error = error;
      job->done = true;
      --reading_;
      ++readNotTaken_;
      if (job->search) entriesNotTaken_ += job->search->entries.size();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> waiting_;  // asked for, not started, in the order asked
  std::map<std::string, std::deque<std::shared_ptr<Job>>> jobs_;  // asked for, not taken
  size_t reading_ = 0;
  size_t readNotTaken_ = 0;
  size_t entriesNotTaken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct OpenFile {
  int fd = -1;
  bool hidden = false;
};

class PosixFileSystem : public FileSystem {
 public:
  ~PosixFileSystem() override {
    prefetcher_.reset();
    for (auto& file : files_) {
      if (file.fd >= 0) close(file.fd);
    }
  }

  SearchHandle FindFirst(const PathString& pattern, DirectoryEntry* entry) override {
    std::unique_ptr<Search> search;
    int error = 0;
    if (!prefetcher_ || !prefetcher_->Take(pattern, &search, &error)) {
      search = ReadFolder(pattern, &error);
    }
    if (!search) return Fail(error), kInvalidSearch;
    SearchHandle handle = Store(std::move(search));
    if (!FindNext(handle, entry)) {
      // An empty listing still has "." and ".."; reaching here means the read failed at once.
      uint32_t lastError = lastError_;
      FindClose(handle);
      lastError_ = lastError == kErrorNoMoreFiles ? ENOENT : lastError;
      return kInvalidSearch;
    }
    return handle;
  }

  bool FindNext(SearchHandle handle, DirectoryEntry* entry) override {
    Search* search = SearchOf(handle);
    if (search == nullptr) return Fail(EBADF), false;
    if (search->next < search->entries.size()) {
      *entry = std::move(search->entries[search->next++]);
      return true;
    }
    lastError_ = search->readError != 0 ? static_cast<uint32_t>(search->readError)
                                        : kErrorNoMoreFiles;
    return false;
  }

  void Prefetch(const PathString& pattern) override {
    if (!prefetcher_) {
      prefetcher_ = std::make_unique<FolderPrefetcher>(
          std::min<uint32_t>(ProcessorCount(), kPrefetchThreads), layerThread_);
    }
    prefetcher_->Ask(pattern);
  }

  void FindClose(SearchHandle handle) override {
    Search* search = SearchOf(handle);
    if (search == nullptr) return;
    searches_[static_cast<size_t>(handle)].reset();
  }

  FileHandle OpenRead(const PathString& path) override {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
    for (size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].fd < 0) {
        files_[i] = file;
        return static_cast<FileHandle>(i);
      }
    }
    files_.push_back(file);
    return static_cast<FileHandle>(files_.size() - 1);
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

  bool Move(const PathString& from, const PathString& to) override {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return Fail(errno), false;
    // The file system cannot rename without replacing: a link fails on an existing name, so it
    // keeps the promise; the old name goes only once the new one exists.
    if (link(from.c_str(), to.c_str()) != 0) return Fail(errno), false;
    if (unlink(from.c_str()) != 0) {
      int error = errno;
      unlink(to.c_str());
      return Fail(error), false;
    }
    return true;
  }

  bool Link(const PathString& existing, const PathString& newPath) override {
    if (link(existing.c_str(), newPath.c_str()) != 0) return Fail(errno), false;
    return true;
  }

  bool Delete(const PathString& path) override {
    if (unlink(path.c_str()) != 0) return Fail(errno), false;
    return true;
  }

  bool SetAttributesNormal(const PathString& path) override {
    // Permission bits never stop an unlink on POSIX; the immutable and append-only flags do.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Fail(errno), false;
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

  bool GetFolderIdentity(const PathString& path, FileIdentity* identity) override {
    struct stat st;
    if (stat(path.empty() ? "." : path.c_str(), &st) != 0) return Fail(errno), false;
    identity->volume = static_cast<uint64_t>(st.st_dev);
    identity->index = static_cast<uint64_t>(st.st_ino);
    return true;
  }

  bool ReadSample(const PathString& path, uint8_t* head, uint32_t headSize, uint8_t* tail,
                  uint32_t tailSize, FileSample* sample) override {
    LookAheadFile file(path, layerThread_);
    int64_t size = 0;
    if (!file.Describe(path, &sample->info, &size)) return false;
    uint32_t headWant = static_cast<uint32_t>(std::min<int64_t>(size, headSize));
    int64_t tailStart = std::max<int64_t>(headSize, size - tailSize);
    uint32_t tailWant = size > tailStart ? static_cast<uint32_t>(size - tailStart) : 0;
    if (tailStart == headWant) {
      // The tail follows the head: the whole file in one read, and no read-ahead to spare.
      struct iovec parts[2] = {{head, headWant}, {tail, tailWant}};
      if (ReadFullAt(file.fd(), parts, headWant + tailWant) != headWant + tailWant) return false;
    } else {
      // Read-ahead would fetch bytes from the disk that no one asks for.
      posix_fadvise(file.fd(), 0, 0, POSIX_FADV_RANDOM);
      if (ReadFullAt(file.fd(), head, headWant, 0) != headWant ||
          ReadFullAt(file.fd(), tail, tailWant, tailStart) != tailWant) {
        return false;
      }
    }
    sample->headCount = headWant;
    sample->tailCount = tailWant;
    return true;
  }

  ContentMatch SameContent(const PathString& pathA, const PathString& pathB, int64_t size,
                           FileInformation* infoA, FileInformation* infoB) override {
    LookAheadFile fileA(pathA, layerThread_);
    LookAheadFile fileB(pathB, layerThread_);
    int64_t sizeA = 0;
    int64_t sizeB = 0;
    if (!fileA.Describe(pathA, infoA, &sizeA) || !fileB.Describe(pathB, infoB, &sizeB) ||
        sizeA != size || sizeB != size) {
      return ContentMatch::kUnknown;
    }
    thread_local std::unique_ptr<uint8_t[]> buffers;
    if (!buffers) buffers = std::make_unique<uint8_t[]>(2 * kLookAheadChunk);
    uint8_t* bufferA = buffers.get();
    uint8_t* bufferB = bufferA + kLookAheadChunk;
    // A wider read-ahead pays only where more than one read is made.
    if (size > kLookAheadChunk) {
      posix_fadvise(fileA.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
      posix_fadvise(fileB.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    for (int64_t offset = 0;;) {
      int64_t remaining = size - offset;
      // The read that reaches the end asks for one byte more, which only a file that grew gives.
      uint32_t want = remaining < kLookAheadChunk ? static_cast<uint32_t>(remaining + 1)
                                                  : kLookAheadChunk;
      int64_t expected = std::min<int64_t>(want, remaining);
      if (ReadFullAt(fileA.fd(), bufferA, want, offset) != expected ||
          ReadFullAt(fileB.fd(), bufferB, want, offset) != expected) {
        return ContentMatch::kUnknown;
      }
      if (std::memcmp(bufferA, bufferB, static_cast<size_t>(expected)) != 0) {
        return ContentMatch::kDifferent;
      }
      offset += expected;
      if (want > remaining) return ContentMatch::kEqual;
    }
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

  uint32_t LastError() override { return lastError_; }

  uint32_t TickCount() override {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                  static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
  }

 private:
  void Fail(int error) { lastError_ = static_cast<uint32_t>(error); }

  SearchHandle Store(std::unique_ptr<Search> search) {
    for (size_t i = 0; i < searches_.size(); ++i) {
      if (!searches_[i]) {
        searches_[i] = std::move(search);
        return static_cast<SearchHandle>(i);
      }
    }
    searches_.push_back(std::move(search));
    return static_cast<SearchHandle>(searches_.size() - 1);
  }

  Search* SearchOf(SearchHandle handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= searches_.size()) return nullptr;
    return searches_[static_cast<size_t>(handle)].get();
  }

  OpenFile* FileOf(FileHandle handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= files_.size()) return nullptr;
    OpenFile* file = &files_[static_cast<size_t>(handle)];
    return file->fd >= 0 ? file : nullptr;
  }

  uint32_t lastError_ = 0;
  // Threads that read folders ahead: few, since the folder walk consumes one folder at a time.
  static constexpr uint32_t kPrefetchThreads = 4;

  const std::thread::id layerThread_ = std::this_thread::get_id();
  std::unique_ptr<FolderPrefetcher> prefetcher_;
  std::vector<std::unique_ptr<Search>> searches_;
  std::vector<OpenFile> files_;
};

}  // namespace

std::unique_ptr<FileSystem> CreateSystemFileSystem() {
  return std::make_unique<PosixFileSystem>();
}

}  // namespace ostrabel
