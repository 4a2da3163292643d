#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "fs/posix/folder_reads.h"

namespace ostrabel {

SpinningMutex::SpinningMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Should the library refuse the kind, the lock is a plain one.
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void FillInformation(const std::string& name, const struct stat& st, FileInformation* info) {
  info->attributes = AttributesOf(name.c_str(), st, false, false);
  info->lastWriteTime = Nanoseconds(st.st_mtim);
  info->changeTime = Nanoseconds(st.st_ctim);
  info->identity = IdentityOf(st);
  info->size = static_cast<int64_t>(st.st_size);
  info->linkCount = static_cast<uint32_t>(st.st_nlink);
  info->permissions = static_cast<uint32_t>(st.st_mode & 07777);
  info->owner = static_cast<uint32_t>(st.st_uid);
  info->group = static_cast<uint32_t>(st.st_gid);
  info->allocated = static_cast<int64_t>(st.st_blocks) * 512;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsHiddenName(const std::string& path) { return BaseName(path).rfind('.', 0) == 0; }

uint32_t AttributesOf(const char* name, const struct stat& st, bool isMountPoint,
                      bool linkToFolder) {
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode) || linkToFolder) attributes |= kAttributeDirectory;
  if (S_ISLNK(st.st_mode) || isMountPoint) attributes |= kAttributeReparsePoint;
  if (name[0] == '.') attributes |= kAttributeHidden;
  if ((st.st_mode & 0222) == 0) attributes |= kAttributeReadOnly;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    attributes |= kAttributeSystem;
  }
  if (attributes == 0) attributes = kAttributeNormal;
  return attributes;
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

uint64_t Nanoseconds(const struct timespec& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
}

std::unique_ptr<Search> ListFolder(const FolderFd& folder, int* error) {
  // The first listing of a folder opened for it reads from the descriptor's start; any other
  // needs a description of its own, since a duplicate would share the read position of a folder
  // listed before, or being listed on another thread.
  const bool own = !folder.TakeFirstListing();
  const int listed =
      own ? openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : folder.fd();
  if (listed < 0) {
    *error = errno;
    return nullptr;
  }
  auto search = std::make_unique<Search>();
  std::string& names = search->names;
  // Where each name begins in `names`, and its length.
  std::vector<std::pair<size_t, uint32_t>> found;
  constexpr size_t kListingBuffer = 32768;
  auto buffer = std::make_unique<char[]>(kListingBuffer);
  for (;;) {
    const ssize_t got = getdents64(listed, buffer.get(), kListingBuffer);
    if (got < 0) {
      search->readError = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      const size_t length = std::strlen(d->d_name);
      found.emplace_back(names.size(), static_cast<uint32_t>(length));
      names.append(d->d_name, length + 1);
      at += d->d_reclen;
    }
  }
  if (own) close(listed);
  // The listing's order is arbitrary, and the scan order decides which file of a pair stays.
  // Names hold no NUL, so the order of strcmp is the order of the strings.
  const char* base = names.data();
  std::sort(found.begin(), found.end(),
            [base](const std::pair<size_t, uint32_t>& a, const std::pair<size_t, uint32_t>& b) {
              return std::strcmp(base + a.first, base + b.first) < 0;
            });
  search->entries.reserve(found.size());
  for (const auto& [nameAt, nameLength] : found) {
    const char* name = base + nameAt;
    ListedEntry listing;
    listing.nameAt = nameAt;
    listing.nameLength = nameLength;
    DirectoryEntry& described = listing.facts;
    // "." and ".." come as every listing has them, and the scan passes them by.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      described.attributes = kAttributeDirectory | kAttributeHidden;
      search->entries.push_back(std::move(listing));
      continue;
    }
    struct stat entry;
    if (fstatat(folder.fd(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // vanished since the folder was read
    }
    described.identity = IdentityOf(entry);
    bool linkToFolder = false;
    if (S_ISLNK(entry.st_mode)) {
      struct stat target;
      linkToFolder = fstatat(folder.fd(), name, &target, 0) == 0 && S_ISDIR(target.st_mode);
      if (linkToFolder) described.identity = IdentityOf(target);
    }
    bool isMountPoint =
        S_ISDIR(entry.st_mode) && static_cast<uint64_t>(entry.st_dev) != folder.device();
    described.attributes = AttributesOf(name, entry, isMountPoint, linkToFolder);
    uint64_t size = S_ISREG(entry.st_mode) ? static_cast<uint64_t>(entry.st_size) : 0;
    if (S_ISREG(entry.st_mode)) {
      described.described = true;
      described.lastWriteTime = Nanoseconds(entry.st_mtim);
      described.changeTime = Nanoseconds(entry.st_ctim);
    }
    described.sizeHigh = static_cast<uint32_t>(size >> 32);
    described.sizeLow = static_cast<uint32_t>(size & 0xFFFFFFFFu);
    search->entries.push_back(std::move(listing));
  }
  return search;
}

namespace {

// OpenBelow found a link or something other than a folder on the way.
constexpr int kWalkRefused = -2;

// `path` below the open folder `from`, opened with `flags` in one call that follows no link on
// the way, and `resolve` besides; -1 with errno set on failure.
int OpenWithoutLinks(int from, const char* path, int flags, uint64_t resolve = 0) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | resolve;
  return static_cast<int>(syscall(SYS_openat2, from, path, &how, sizeof how));
}

// The system has no openat2, or refuses it to this process.
bool Openat2Refused(int error) { return error == ENOSYS || error == EPERM || error == E2BIG; }

// The folder `below` (names after a separator) leads to from the open folder `from`, opened in
// one call that follows no link on the way; -1 where the system has no such call, so that the
// caller walks the names one at a time, and kWalkRefused where the walk met a link or a file.
int OpenBelow(int from, const std::string& below) {
  static std::atomic<bool> missing{false};
  size_t first = below.find_first_not_of('/');
  if (missing.load(std::memory_order_relaxed) || first == std::string::npos) return -1;
  int fd = OpenWithoutLinks(from, below.c_str() + first, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return fd;
  // An older kernel, or a sandbox that refuses the call: the walk one name at a time.
  if (Openat2Refused(errno)) {
    missing = true;
    return -1;
  }
  if (errno == ELOOP || errno == ENOTDIR) return kWalkRefused;
  // Any other failure is for the walk to meet and report as it always has.
  return -1;
}

}  // namespace

SharedFolder FolderTable::Reach(const FolderPlace& place, int* error) {
  const std::string& path = place.path;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    const Held* held = FindLocked(path);
    if (held != nullptr) return Checked(*held, place, error);
  }
  if (path.size() <= place.rootLength) {
    // The folder of the command line: whatever its name leads to, as the user gave it.
    int fd = open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return *error = errno, nullptr;
    return Keep(path, fd, true, true, place, error);
  }
  // The nearest folder above it that is held, or the root of its walk.
  size_t start = place.rootLength;
  SharedFolder from;
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    from = HeldAboveLocked(place, &start);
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
  int fd = place.junction ? -1 : OpenBelow(from->fd(), path.substr(start));
  if (fd == kWalkRefused) return *error = static_cast<int>(kErrorNotAsListed), nullptr;
  for (size_t begin = fd >= 0 ? path.size() : start; begin < path.size();) {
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
        *error = openError == ELOOP || openError == ENOTDIR ? static_cast<int>(kErrorNotAsListed)
                                                            : openError;
        return nullptr;
      }
      fd = next;
    }
    begin = end + 1;
  }
  // No name below: the folder held, under a name of its own, sharing its read position.
  const bool fresh = fd >= 0;
  if (fd < 0) fd = fcntl(from->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return *error = errno, nullptr;
  return Keep(path, fd, fresh, place.junction, place, error);
}

SharedFolder FolderTable::HeldFor(const FolderPlace& place, const std::string& name,
                                  std::string* below) {
  const std::string& path = place.path;
  if (place.junction || path.size() <= place.rootLength) return nullptr;
  SharedFolder from;
  size_t start = path.size();
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    const Held* held = FindLocked(path);
    from = held != nullptr ? held->folder : HeldAboveLocked(place, &start);
  }
  if (!from) return nullptr;
  if (start == path.size()) {
    below->clear();
    return from;
  }
  const size_t first = path.find_first_not_of('/', start);
  if (first == std::string::npos) return nullptr;
  *below = path.substr(first) + "/" + name;
  return from;
}

int FolderTable::OpenBelowHeld(const FolderPlace& place, const std::string& name, int flags,
                               int* error) {
  std::string below;
  SharedFolder from = HeldFor(place, name, &below);
  if (!from) return kNotOpenedBelow;
  int fd = -1;
  if (below.empty()) {
    fd = openat(from->fd(), name.c_str(), flags);
  } else {
    fd = OpenWithoutLinks(from->fd(), below.c_str(), flags, RESOLVE_BENEATH);
    if (fd < 0 && Openat2Refused(errno)) return kNotOpenedBelow;
  }
  if (fd < 0) *error = errno;
  return fd;
}

std::unique_ptr<FolderTable> FolderTable::ForOwnFileTable() {
  auto own = std::make_unique<FolderTable>();
  own->recentLimit_ = kRecentFoldersOfOwnTable;
  // The folders held to the end are never let go before the table is, and none is added while
  // the lock is held, so each of their numbers names the same folder in the copy.
  std::lock_guard<SpinningMutex> lock(mutex_);
  if (unshare(CLONE_FILES) != 0) return nullptr;
  for (const auto& kept : kept_) {
    // The copy shares each folder's read position with the folder it copies.
    own->kept_.emplace(kept.first,
                       Held{std::make_shared<const FolderFd>(kept.second.folder->fd(),
                                                             kept.second.folder->device(), false),
                            kept.second.identity});
  }
  return own;
}

SharedFolder FolderTable::HeldAboveLocked(const FolderPlace& place, size_t* start) const {
  const std::string& path = place.path;
  for (size_t end = path.find_last_of('/'); end != std::string::npos && end >= place.rootLength;
       end = end == 0 ? std::string::npos : path.find_last_of('/', end - 1)) {
    const Held* held = FindLocked(path.substr(0, end));
    if (held != nullptr) {
      *start = end;
      return held->folder;
    }
  }
  return nullptr;
}

const FolderTable::Held* FolderTable::FindLocked(const std::string& path) const {
  auto kept = kept_.find(path);
  if (kept != kept_.end()) return &kept->second;
  auto recent = recentIndex_.find(path);
  return recent != recentIndex_.end() ? &recent->second->second : nullptr;
}

SharedFolder FolderTable::Checked(const Held& held, const FolderPlace& place, int* error) {
  if (place.listed && held.identity != place.identity) {
    *error = static_cast<int>(kErrorNotAsListed);
    return nullptr;
  }
  return held.folder;
}

SharedFolder FolderTable::Keep(const std::string& path, int fd, bool fresh, bool toTheEnd,
                               const FolderPlace& place, int* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  Held held{std::make_shared<const FolderFd>(fd, static_cast<uint64_t>(st.st_dev), fresh),
            IdentityOf(st)};
  std::lock_guard<SpinningMutex> lock(mutex_);
  if (toTheEnd) {
    kept_.emplace(path, held);
  } else if (recentIndex_.count(path) == 0) {
    recent_.emplace_front(path, held);
    recentIndex_[path] = recent_.begin();
    if (recent_.size() > recentLimit_) {
      recentIndex_.erase(recent_.back().first);
      recent_.pop_back();
    }
  }
  return Checked(held, place, error);
}

FolderPrefetcher::FolderPrefetcher(uint32_t threads, FolderTable& folders)
    : folders_(folders), threads_(threads) {
  // The pool counts its maker's thread, which reads nothing ahead.
  pool_ = std::make_unique<WorkerPool>(1);
}

void FolderPrefetcher::StartThreads() {
  const uint32_t wanted = static_cast<uint32_t>(
      std::min<size_t>(threads_, (asked_ + kFoldersPerThread - 1) / kFoldersPerThread));
  // Threads the system refused are not asked for again at every folder.
  if (wanted <= tried_) return;
  tried_ = wanted;
  // Signals go to the threads of the phases, which block them around each replacement; one
  // taken here would end the run in the middle of it. A thread starts with the signal mask of
  // the thread that starts it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  // When fewer threads start, the folders not read ahead are read when they are searched.
  pool_->Grow(wanted + 1);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

FolderPrefetcher::~FolderPrefetcher() {
  {
    std::lock_guard<SpinningMutex> lock(mutex_);
    stopping_ = true;
  }
  // The reads handed on and not begun return at once; the pool waits for those begun.
  pool_.reset();
}

void FolderPrefetcher::Ask(const std::string& pattern, const FolderPlace& place) {
  ++asked_;
  StartThreads();
  if (pool_->size() < 2) return;
  auto job = std::make_shared<Job>();
  job->pattern = pattern;
  job->place = place;
  std::lock_guard<SpinningMutex> lock(mutex_);
  waiting_.push_back(job);
  jobs_[pattern].push_back(job);
  StartReadsLocked();
}

bool FolderPrefetcher::Take(const std::string& pattern, std::unique_ptr<Search>* search,
                            int* error) {
  std::unique_lock<SpinningMutex> lock(mutex_);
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
  // A folder asked for earlier is being read: rather than sleep until it is read, the caller
  // reads those waiting after it itself. Each wait costs two switches of thread, and with as
  // many threads as processors the caller mostly waits for the readers.
  while (!job->done) {
    if (MayReadLocked()) {
      ReadFirstWaitingLocked(lock);
    } else {
      changed_.wait(lock, [&job, this] { return job->done || MayReadLocked(); });
    }
  }
  --readNotTaken_;
  if (job->search) entriesNotTaken_ -= job->search->entries.size();
  StartReadsLocked();
  lock.unlock();
  *search = std::move(job->search);
  *error = job->error;
  return true;
}

std::unique_ptr<Search> FolderPrefetcher::Read(const Job& job, int* error) {
  SharedFolder folder = folders_.Reach(job.place, error);
  return folder ? ListFolder(*folder, error) : nullptr;
}

void FolderPrefetcher::StartReadsLocked() {
  // Once stopping_ is set the pool is being taken down.
  if (stopping_) return;
  // No more reads handed on than threads to begin them: each read takes the first folder
  // waiting when it begins, so the folders are read in the order asked all the same.
  size_t threads = pool_->size() - 1;
  while (handedOn_ < waiting_.size() && handedOn_ + reading_ < threads &&
         readNotTaken_ + reading_ + handedOn_ < kFoldersAhead && entriesNotTaken_ < kEntriesAhead) {
    ++handedOn_;
    pool_->Start([this] { ReadNext(); });
  }
}

void FolderPrefetcher::ReadNext() {
  std::unique_lock<SpinningMutex> lock(mutex_);
  --handedOn_;
  // Take may have read the folder itself meanwhile, or taken nothing since the last read filled
  // the limits.
  if (!MayReadLocked()) return;
  // The thread goes on to the next folder waiting while the limits let it: a read handed on
  // for each folder cost the threads a wake-up each.
  do {
    ReadFirstWaitingLocked(lock);
    changed_.notify_all();
  } while (MayReadLocked());
  StartReadsLocked();
}

void FolderPrefetcher::ReadFirstWaitingLocked(std::unique_lock<SpinningMutex>& lock) {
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
}

}  // namespace ostrabel
