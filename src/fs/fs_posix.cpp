// The file-system layer over POSIX calls, mapping each Windows notion as the project's platform
// notes describe (docs/posix.md).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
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

struct Search {
  int folder = -1;  // descriptor of the folder, for describing entries relative to it
  dev_t device = 0;
  std::vector<std::string> names;
  size_t next = 0;
  int readError = 0;  // errno of a failed folder read, reported after the names read before it
};

struct OpenFile {
  int fd = -1;
  bool hidden = false;
};

class PosixFileSystem : public FileSystem {
 public:
  ~PosixFileSystem() override {
    for (auto& search : searches_) {
      if (search) close(search->folder);
    }
    for (auto& file : files_) {
      if (file.fd >= 0) close(file.fd);
    }
  }

  SearchHandle FindFirst(const PathString& pattern, DirectoryEntry* entry) override {
    // The pattern is the folder, a separator and "*"; POSIX reads the folder itself.
    std::string folder = pattern;
    if (!folder.empty() && folder.back() == '*') folder.pop_back();
    if (folder.empty()) folder = ".";
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(errno), kInvalidSearch;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int error = errno;
      close(fd);
      return Fail(error), kInvalidSearch;
    }
    DIR* dir = fdopendir(dup(fd));
    if (dir == nullptr) {
      int error = errno;
      close(fd);
      return Fail(error), kInvalidSearch;
    }
    auto search = std::make_unique<Search>();
    search->folder = fd;
    search->device = st.st_dev;
    for (;;) {
      errno = 0;
      struct dirent* d = readdir(dir);
      if (d == nullptr) {
        search->readError = errno;
        break;
      }
      search->names.emplace_back(d->d_name);
    }
    closedir(dir);
    // readdir order is arbitrary, and the scan order decides which file of a pair stays.
    std::sort(search->names.begin(), search->names.end());
    SearchHandle handle = Store(std::move(search));
    if (!FindNext(handle, entry)) {
      // An empty listing still has "." and ".."; reaching here means the read failed at once.
      uint32_t error = lastError_;
      FindClose(handle);
      lastError_ = error == kErrorNoMoreFiles ? ENOENT : error;
      return kInvalidSearch;
    }
    return handle;
  }

  bool FindNext(SearchHandle handle, DirectoryEntry* entry) override {
    Search* search = SearchOf(handle);
    if (search == nullptr) return Fail(EBADF), false;
    while (search->next < search->names.size()) {
      const std::string& name = search->names[search->next++];
      struct stat st;
      if (fstatat(search->folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // vanished since the folder was read
      }
      bool linkToFolder = false;
      if (S_ISLNK(st.st_mode)) {
        struct stat target;
        linkToFolder = fstatat(search->folder, name.c_str(), &target, 0) == 0 &&
                       S_ISDIR(target.st_mode);
      }
      bool isMountPoint = S_ISDIR(st.st_mode) && st.st_dev != search->device;
      entry->name = name;
      entry->attributes = AttributesOf(name, st, isMountPoint, linkToFolder);
      uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
      entry->sizeHigh = static_cast<uint32_t>(size >> 32);
      entry->sizeLow = static_cast<uint32_t>(size & 0xFFFFFFFFu);
      return true;
    }
    lastError_ = search->readError != 0 ? static_cast<uint32_t>(search->readError)
                                        : kErrorNoMoreFiles;
    return false;
  }

  void FindClose(SearchHandle handle) override {
    Search* search = SearchOf(handle);
    if (search == nullptr) return;
    close(search->folder);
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
    file.hidden = BaseName(path).rfind('.', 0) == 0;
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
  std::vector<std::unique_ptr<Search>> searches_;
  std::vector<OpenFile> files_;
};

}  // namespace

std::unique_ptr<FileSystem> CreateSystemFileSystem() {
  return std::make_unique<PosixFileSystem>();
}

}  // namespace ostrabel
