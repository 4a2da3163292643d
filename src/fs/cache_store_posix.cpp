#include "fs/cache_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace ostrabel {
namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

// The path without the slashes it ends with: with one, O_NOFOLLOW would follow a final link.
PathString WithoutTrailingSlashes(PathString path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

int OpenFolder(const PathString& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether `path` leads to a folder of the user's own; the path is followed as the user named it.
bool OwnFolder(const PathString& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid();
}

PathString FolderAbove(const PathString& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == PathString::npos ? PathString("/") : path.substr(0, slash);
}

bool MakeFolder(const PathString& path) {
  return mkdir(path.c_str(), kPrivateFolder) == 0 || errno == EEXIST;
}

class PosixCacheStore : public CacheStore {
 public:
  explicit PosixCacheStore(int folder) : folder_(folder) {}
  ~PosixCacheStore() override { close(folder_); }

  CacheRead Read(const PathString& name, size_t limit, std::vector<uint8_t>* bytes,
                 uint32_t* error) override {
    bytes->clear();
    // O_NONBLOCK: a FIFO planted at the name must not hold the run.
    const int file = openat(folder_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
      if (errno == ENOENT) return CacheRead::kMissing;
      *error = static_cast<uint32_t>(errno);
      return CacheRead::kFailed;
    }
    CacheRead outcome = ReadAll(file, limit, bytes, error);
    close(file);
    if (outcome != CacheRead::kRead) bytes->clear();
    return outcome;
  }

  bool Write(const PathString& name, const std::vector<uint8_t>& bytes, uint32_t* error) override {
    // A name of its own, so that two runs writing at once never share a half-written file: the
    // last rename wins, and each rename puts a whole file in place. A name that a run killed
    // while writing left behind is passed over.
    PathString temporary;
    int file = -1;
    for (int attempt = 0; file < 0 && attempt < 100; ++attempt) {
      temporary =
          name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(writes_.fetch_add(1));
      file = openat(folder_, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile);
      if (file < 0 && errno != EEXIST) break;
    }
    if (file < 0) return Failed(error);
    // The umask may have taken more away; the owner must still read it.
    bool written = fchmod(file, kPrivateFile) == 0 && WriteAll(file, bytes) && fsync(file) == 0;
    if (close(file) != 0) written = false;
    if (written && renameat(folder_, temporary.c_str(), folder_, name.c_str()) == 0) {
      // The rename itself lasts once the folder is on the disk.
      fsync(folder_);
      return true;
    }
    Failed(error);
    unlinkat(folder_, temporary.c_str(), 0);
    return false;
  }

 private:
  static bool Failed(uint32_t* error) {
    *error = static_cast<uint32_t>(errno);
    return false;
  }

  static CacheRead ReadAll(int file, size_t limit, std::vector<uint8_t>* bytes, uint32_t* error) {
    struct stat status;
    if (fstat(file, &status) != 0) {
      *error = static_cast<uint32_t>(errno);
      return CacheRead::kFailed;
    }
    if (!S_ISREG(status.st_mode)) {
      *error = EINVAL;
      return CacheRead::kFailed;
    }
    if (static_cast<uint64_t>(status.st_size) > limit) return CacheRead::kTooLarge;
    // One byte more than the size: a file that grew since is read to its new end, or to the limit.
    bytes->resize(static_cast<size_t>(status.st_size) + 1);
    size_t done = 0;
    for (;;) {
      if (done == bytes->size()) {
        if (bytes->size() > limit) return CacheRead::kTooLarge;
        bytes->resize(std::min(limit + 1, bytes->size() * 2));
      }
      const ssize_t count = read(file, bytes->data() + done, bytes->size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        *error = static_cast<uint32_t>(errno);
        return CacheRead::kFailed;
      }
      if (count == 0) break;
      done += static_cast<size_t>(count);
    }
    if (done > limit) return CacheRead::kTooLarge;
    bytes->resize(done);
    return CacheRead::kRead;
  }

  static bool WriteAll(int file, const std::vector<uint8_t>& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t count = write(file, bytes.data() + done, bytes.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        if (count == 0) errno = EIO;
        return false;
      }
      done += static_cast<size_t>(count);
    }
    return true;
  }

  int folder_;
  std::atomic<uint32_t> writes_{0};
};

}  // namespace

PathString DefaultCacheFolder(PathString* parent) {
  const char* cacheHome = getenv("XDG_CACHE_HOME");
  // A relative path is not one to use: it would name a folder below wherever the run started.
  if (cacheHome != nullptr && cacheHome[0] == '/') {
    *parent = WithoutTrailingSlashes(cacheHome);
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') return PathString();
    const PathString homeFolder = WithoutTrailingSlashes(home);
    *parent = (homeFolder == "/" ? PathString() : homeFolder) + "/.cache";
  }
  return (*parent == "/" ? PathString() : *parent) + "/ostrabel";
}

uint64_t FileTimeNow() {
  // The clock that stamps files' times is the real-time one.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t FileTimeUnitsPerSecond() { return 1000000000; }

std::unique_ptr<CacheStore> OpenCacheStore(const PathString& folder, const PathString* parent,
                                           CacheFolderFault* fault, uint32_t* error) {
  const PathString path = WithoutTrailingSlashes(folder);
  int opened = OpenFolder(path);
  if (opened < 0 && errno == ENOENT) {
    if (parent != nullptr) {
      // The user's cache folder is made only in folders of the user's own: a run as root with
      // another user's $HOME, as sudo may leave it, must not put root's folders in that home.
      const PathString above = WithoutTrailingSlashes(*parent);
      if (!OwnFolder(above) && OwnFolder(FolderAbove(above))) MakeFolder(above);
      if (!OwnFolder(above)) {
        *fault = CacheFolderFault::kNotPrivate;
        return nullptr;
      }
    }
    if (MakeFolder(path)) opened = OpenFolder(path);
  }
  if (opened < 0) {
    *fault = CacheFolderFault::kSystem;
    *error = static_cast<uint32_t>(errno);
    return nullptr;
  }
  struct stat status;
  if (fstat(opened, &status) != 0) {
    *fault = CacheFolderFault::kSystem;
    *error = static_cast<uint32_t>(errno);
    close(opened);
    return nullptr;
  }
  // Another user who may write in the folder could read what it holds of this user's files, or
  // swap them: the digests of files that user may not read tell of their bytes.
  if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *fault = CacheFolderFault::kNotPrivate;
    close(opened);
    return nullptr;
  }
  *fault = CacheFolderFault::kNone;
  return std::make_unique<PosixCacheStore>(opened);
}

}  // namespace ostrabel
