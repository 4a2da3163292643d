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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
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

uint64_t Nanoseconds(const struct timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void FillInformation(const std::string& name, const struct stat& st, FileInformation* info) {
  info->attributes = AttributesOf(name, st, false, false);
  info->lastWriteTime = Nanoseconds(st.st_mtim);
  info->changeTime = Nanoseconds(st.st_ctim);
  info->identity = IdentityOf(st);
  info->size = static_cast<int64_t>(st.st_size);
  info->linkCount = static_cast<uint32_t>(st.st_nlink);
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

struct Search {
  std::vector<DirectoryEntry> entries;  // sorted by name, each described as it was read
  size_t next = 0;
  int readError = 0;  // errno of a failed folder read, reported after the entries read before it
};

// An open folder, closed when the last holder lets it go.
class FolderFd {
 public:
  explicit FolderFd(int fd) : fd_(fd) {}
  ~FolderFd() { close(fd_); }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};
using SharedFolder = std::shared_ptr<const FolderFd>;

// Lists the open folder `folder` and describes its entries, relative to it. Null, with `error`
// set, when it cannot be read at all.
std::unique_ptr<Search> ListFolder(int folder, int* error) {
  struct stat st;
  // A description of its own: a duplicate would share the read position of a folder held open
  // and listed before.
  int listed = fstat(folder, &st) == 0
                   ? openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                   : -1;
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    *error = errno;
    if (listed >= 0) close(listed);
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
    if (fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // vanished since the folder was read
    }
    DirectoryEntry described;
    described.identity = IdentityOf(entry);
    bool linkToFolder = false;
    if (S_ISLNK(entry.st_mode)) {
      struct stat target;
      linkToFolder = fstatat(folder, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
      if (linkToFolder) described.identity = IdentityOf(target);
    }
    bool isMountPoint = S_ISDIR(entry.st_mode) && entry.st_dev != st.st_dev;
    described.attributes = AttributesOf(name, entry, isMountPoint, linkToFolder);
    uint64_t size = S_ISREG(entry.st_mode) ? static_cast<uint64_t>(entry.st_size) : 0;
    described.sizeHigh = static_cast<uint32_t>(size >> 32);
    described.sizeLow = static_cast<uint32_t>(size & 0xFFFFFFFFu);
    described.name = std::move(name);
    search->entries.push_back(std::move(described));
  }
  return search;
}

// The folder a search pattern names: the pattern without its "*".
std::string FolderOfPattern(const std::string& pattern) {
  std::string folder = pattern;
  if (!folder.empty() && folder.back() == '*') folder.pop_back();
  return folder.empty() ? "." : folder;
}

// Reads the folder of `pattern` (the folder, a separator and "*") by its path, links followed,
// and describes its entries. Null, with `error` set, when the folder cannot be opened.
std::unique_ptr<Search> ReadFolder(const std::string& pattern, int* error) {
  int fd = open(FolderOfPattern(pattern).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return *error = errno, nullptr;
  std::unique_ptr<Search> search = ListFolder(fd, error);
  close(fd);
  return search;
}

// The folders of the scan, reached as their places describe them: each through the nearest
// folder above it that is held open, one name at a time, without following a link. The folders
// of the command line and the junctions entered are held to the end of the run, since everything
// below them is reached through them; of the others, the most recently reached are held. Any
// thread may use it.
class FolderTable {
 public:
  // The folder of `place`, or null with `error` set (kErrorNotAsListed when what was reached is
  // not the folder the place describes).
  SharedFolder Reach(const FolderPlace& place, int* error) {
    const std::string& path = place.path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const Held* held = FindLocked(path);
      if (held != nullptr) return Checked(*held, place, error);
    }
    if (path.size() <= place.rootLength) {
      // The folder of the command line: whatever its name leads to, as the user gave it.
      int fd = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return *error = errno, nullptr;
      return Keep(path, fd, true, place, error);
    }
    // The nearest folder above it that is held, or the root of its walk.
    size_t start = place.rootLength;
    SharedFolder from;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t end = path.find_last_of('/'); end != std::string::npos && end >= start;
           end = end == 0 ? std::string::npos : path.find_last_of('/', end - 1)) {
        const Held* held = FindLocked(path.substr(0, end));
        if (held != nullptr) {
          from = held->folder;
          start = end;
          break;
        }
      }
    }
    if (!from) {
      FolderPlace root;
      root.path = path.substr(0, place.rootLength);
      root.rootLength = place.rootLength;
      from = Reach(root, error);
      if (!from) return nullptr;
    }
    // Each name below, one at a time: a link is never followed but where the walk was asked to
    // enter a junction, which is its last name.
    int fd = -1;
    for (size_t begin = start; begin < path.size();) {
      size_t end = path.find('/', begin);
      if (end == std::string::npos) end = path.size();
      if (end > begin) {
        std::string name = path.substr(begin, end - begin);
        bool last = path.find_first_not_of('/', end) == std::string::npos;
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        if (!(last && place.junction)) flags |= O_NOFOLLOW;
        int next = openat(fd >= 0 ? fd : from->fd(), name.c_str(), flags);
        int openError = errno;
        if (fd >= 0) close(fd);
        if (next < 0) {
          *error = openError == ELOOP || openError == ENOTDIR
                       ? static_cast<int>(kErrorNotAsListed)
                       : openError;
          return nullptr;
        }
        fd = next;
      }
      begin = end + 1;
    }
    if (fd < 0) fd = fcntl(from->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return *error = errno, nullptr;
    return Keep(path, fd, place.junction, place, error);
  }

 private:
  // Folders held besides those kept to the end of the run.
  static constexpr size_t kRecentFolders = 256;

  struct Held {
    SharedFolder folder;
    FileIdentity identity;
  };

  const Held* FindLocked(const std::string& path) const {
    auto kept = kept_.find(path);
    if (kept != kept_.end()) return &kept->second;
    auto recent = recentIndex_.find(path);
    return recent != recentIndex_.end() ? &recent->second->second : nullptr;
  }

  static SharedFolder Checked(const Held& held, const FolderPlace& place, int* error) {
    if (place.listed && held.identity != place.identity) {
      *error = static_cast<int>(kErrorNotAsListed);
      return nullptr;
    }
    return held.folder;
  }

  SharedFolder Keep(const std::string& path, int fd, bool toTheEnd, const FolderPlace& place,
                    int* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *error = errno;
      close(fd);
      return nullptr;
    }
    Held held{std::make_shared<const FolderFd>(fd), IdentityOf(st)};
    std::lock_guard<std::mutex> lock(mutex_);
    if (toTheEnd) {
      kept_.emplace(path, held);
    } else if (recentIndex_.count(path) == 0) {
      recent_.emplace_front(path, held);
      recentIndex_[path] = recent_.begin();
      if (recent_.size() > kRecentFolders) {
        recentIndex_.erase(recent_.back().first);
        recent_.pop_back();
      }
    }
    return Checked(held, place, error);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Held> kept_;
  std::list<std::pair<std::string, Held>> recent_;  // the most recently reached first
  std::unordered_map<std::string, std::list<std::pair<std::string, Held>>::iterator> recentIndex_;
};

// Reads folders ahead on threads of its own, in the order they were asked for, holding at most
// kFoldersAhead of them, or kEntriesAhead entries, read and not yet taken.
class FolderPrefetcher {
 public:
  FolderPrefetcher(uint32_t threads, FolderTable& folders) : folders_(folders) {
    for (uint32_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] { Work(); });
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

  void Ask(const std::string& pattern, const FolderPlace& place) {
    if (threads_.empty()) return;
    auto job = std::make_shared<Job>();
    job->pattern = pattern;
    job->place = place;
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
      *search = Read(*job, error);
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
    FolderPlace place;
    bool started = false;
    bool done = false;
    std::unique_ptr<Search> search;
    int error = 0;
  };

  std::unique_ptr<Search> Read(const Job& job, int* error) {
    SharedFolder folder = folders_.Reach(job.place, error);
    return folder ? ListFolder(folder->fd(), error) : nullptr;
  }

  void Work() {
    // Signals go to the threads of the phases, which block them around each replacement; one
    // taken here would end the run in the middle of it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // These threads share the layer's table of open files: the folders they open are held for
    // the whole layer, which reaches the folders below through them.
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
      std::unique_ptr<Search> search = Read(*job, &error);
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

  FolderTable& folders_;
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
    int error = 0;
    std::unique_ptr<Search> search = ReadFolder(pattern, &error);
    return Begin(std::move(search), error, entry);
  }

  SearchHandle FindFirstIn(const PathString& pattern, const FolderPlace& folder,
                           DirectoryEntry* entry) override {
    std::unique_ptr<Search> search;
    int error = 0;
    if (!prefetcher_ || !prefetcher_->Take(pattern, &search, &error)) {
      SharedFolder open = folders_.Reach(folder, &error);
      if (open) search = ListFolder(open->fd(), &error);
    }
    return Begin(std::move(search), error, entry);
  }

  SearchHandle Begin(std::unique_ptr<Search> search, int error, DirectoryEntry* entry) {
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
    int error = 0;
    SharedFolder folder = folders_.Reach(place, &error);
    if (!folder) return Fail(error), kInvalidFolder;
    for (size_t i = 0; i < openFolders_.size(); ++i) {
      if (!openFolders_[i]) {
        openFolders_[i] = std::move(folder);
        return static_cast<FolderHandle>(i);
      }
    }
    openFolders_.push_back(std::move(folder));
    return static_cast<FolderHandle>(openFolders_.size() - 1);
  }

  void CloseFolder(FolderHandle handle) override {
    if (FolderOf(handle) >= 0) openFolders_[static_cast<size_t>(handle)].reset();
  }

  bool DescribeIn(FolderHandle handle, const PathString& name, FileInformation* info) override {
    struct stat st;
    if (fstatat(FolderOf(handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(errno), false;
    }
    FillInformation(name, st, info);
    return true;
  }

  bool LinkIn(FolderHandle handle, const PathString& name, FolderHandle newHandle,
              const PathString& newName) override {
    // Without AT_SYMLINK_FOLLOW a link at `name` gets the new name itself, never its target.
    if (linkat(FolderOf(handle), name.c_str(), FolderOf(newHandle), newName.c_str(), 0) != 0) {
      return Fail(errno), false;
    }
    return true;
  }

  bool ExchangeIn(FolderHandle handle, const PathString& a, const PathString& b) override {
    int folder = FolderOf(handle);
    if (renameat2(folder, a.c_str(), folder, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    // Older kernels lack the call, and some file systems (NFS, many FUSE ones) the flag.
    bool cannot = errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
    return Fail(cannot ? static_cast<int>(kErrorCannotExchange) : errno), false;
  }

  bool RenameOverIn(FolderHandle handle, const PathString& from, const PathString& to,
                    const FileStamp& expected) override {
    FileInformation info;
    if (!DescribeIn(handle, to, &info)) return false;
    if (StampOf(info) != expected) return Fail(static_cast<int>(kErrorNotAsListed)), false;
    int folder = FolderOf(handle);
    if (renameat(folder, from.c_str(), folder, to.c_str()) != 0) return Fail(errno), false;
    return true;
  }

  bool DeleteIn(FolderHandle handle, const PathString& name) override {
    if (unlinkat(FolderOf(handle), name.c_str(), 0) != 0) return Fail(errno), false;
    return true;
  }

  bool SetAttributesNormalIn(FolderHandle handle, const PathString& name) override {
    int fd = openat(FolderOf(handle), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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

  ReadingHandle OpenReading(const PathString& path, ReadPattern pattern,
                            FileInformation* info) override {
    UseOwnFileTable(layerThread_);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return kInvalidReading;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return kInvalidReading;
    }
    FillInformation(IsHiddenName(path) ? "." : "", st, info);
    // A wider read-ahead pays only where many reads follow; for a few reads far apart it would
    // fetch bytes from the disk that no one asks for.
    if (pattern == ReadPattern::kThrough) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (pattern == ReadPattern::kSparse) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return static_cast<ReadingHandle>(fd);
  }

  int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count) override {
    if (file < 0) return -1;
    return ReadFullAt(static_cast<int>(file), static_cast<uint8_t*>(buffer), count, offset);
  }

  void CloseReading(ReadingHandle file) override {
    if (file >= 0) close(static_cast<int>(file));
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

  // The descriptor of an open folder, or -1 (which every call refuses with EBADF).
  int FolderOf(FolderHandle handle) const {
    if (handle < 0 || static_cast<size_t>(handle) >= openFolders_.size()) return -1;
    const SharedFolder& folder = openFolders_[static_cast<size_t>(handle)];
    return folder ? folder->fd() : -1;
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
  FolderTable folders_;
  std::vector<SharedFolder> openFolders_;
  std::unique_ptr<FolderPrefetcher> prefetcher_;
  std::vector<std::unique_ptr<Search>> searches_;
  std::vector<OpenFile> files_;
};

}  // namespace

std::unique_ptr<FileSystem> CreateSystemFileSystem() {
  return std::make_unique<PosixFileSystem>();
}

}  // namespace ostrabel
