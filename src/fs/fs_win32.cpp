// The file-system layer over the wide kernel32 calls, with the values and results the phases
// rely on. Handles are the system's own, so kInvalidSearch and kInvalidFile are
// INVALID_HANDLE_VALUE.
#include <windows.h>

#include <map>
#include <vector>

#include "fs/fs.h"

namespace ostrabel {
namespace {

// Unbuffered reads (FILE_FLAG_NO_BUFFERING) with the sequential-scan hint.
constexpr DWORD kReadFlags = FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN;
static_assert(kReadFlags == 0x28000000, "the read flags are the unbuffered sequential pair");

HANDLE ToHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

void CopyEntry(const WIN32_FIND_DATAW& data, DirectoryEntry* entry) {
  entry->name = data.cFileName;
  entry->attributes = data.dwFileAttributes;
  entry->sizeHigh = data.nFileSizeHigh;
  entry->sizeLow = data.nFileSizeLow;
}

uint64_t Join(DWORD high, DWORD low) { return static_cast<uint64_t>(high) << 32 | low; }

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& data) {
  return FileIdentity{data.dwVolumeSerialNumber, Join(data.nFileIndexHigh, data.nFileIndexLow)};
}

// Fills `info` for the open `file`; false when the system cannot describe it.
bool Describe(HANDLE file, FileInformation* info) {
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(file, &data)) return false;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return false;
  info->attributes = data.dwFileAttributes;
  info->lastWriteTime =
      Join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
  info->changeTime = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
  info->identity = IdentityOf(data);
  info->size = static_cast<int64_t>(Join(data.nFileSizeHigh, data.nFileSizeLow));
  info->linkCount = data.nNumberOfLinks;
  info->permissions = 0;
  info->owner = 0;
  info->group = 0;
  return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a name itself with attribute access only, which conflicts with no other program's handle;
// a reparse point is described itself unless `follow`.
HANDLE OpenName(const PathString& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                     nullptr);
}

// A folder the layer holds open: its handle keeps it from being renamed or deleted meanwhile.
struct HeldFolder {
  HANDLE handle = INVALID_HANDLE_VALUE;
  PathString path;
  FileIdentity identity;
  bool follow = false;  // its last name may be a junction
};

class Win32FileSystem : public FileSystem {
 public:
  ~Win32FileSystem() override {
    for (HeldFolder& folder : folders_) {
      if (folder.handle != INVALID_HANDLE_VALUE) CloseHandle(folder.handle);
    }
  }

  SearchHandle FindFirst(const PathString& pattern, DirectoryEntry* entry) override {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return Fail(), kInvalidSearch;
    CopyEntry(data, entry);
    return FromHandle(search);
  }

  SearchHandle FindFirstIn(const PathString& pattern, const FolderPlace& folder,
                           DirectoryEntry* entry) override {
    HeldFolder held;
    if (!Reach(folder, &held)) return kInvalidSearch;
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
      Fail();
      CloseHandle(held.handle);
      return kInvalidSearch;
    }
    // Held while the folder is listed, so that it is not renamed away in the middle.
    searches_[FromHandle(search)] = held;
    CopyEntry(data, entry);
    Identify(held, entry);
    return FromHandle(search);
  }

  bool FindNext(SearchHandle search, DirectoryEntry* entry) override {
    WIN32_FIND_DATAW data;
    if (!FindNextFileW(ToHandle(search), &data)) return Fail(), false;
    CopyEntry(data, entry);
    auto held = searches_.find(search);
    if (held != searches_.end()) Identify(held->second, entry);
    return true;
  }

  void FindClose(SearchHandle search) override {
    ::FindClose(ToHandle(search));
    auto held = searches_.find(search);
    if (held == searches_.end()) return;
    CloseHandle(held->second.handle);
    searches_.erase(held);
  }

  FolderHandle OpenFolder(const FolderPlace& place) override {
    HeldFolder held;
    if (!Reach(place, &held)) return kInvalidFolder;
    for (size_t i = 0; i < folders_.size(); ++i) {
      if (folders_[i].handle == INVALID_HANDLE_VALUE) {
        folders_[i] = held;
        return static_cast<FolderHandle>(i);
      }
    }
    folders_.push_back(held);
    return static_cast<FolderHandle>(folders_.size() - 1);
  }

  void CloseFolder(FolderHandle handle) override {
    HeldFolder* folder = FolderOf(handle);
    if (folder == nullptr) return;
    CloseHandle(folder->handle);
    folder->handle = INVALID_HANDLE_VALUE;
  }

  bool DescribeIn(FolderHandle handle, const PathString& name, FileInformation* info) override {
    PathString path;
    return PathIn(handle, name, &path) && DescribePath(path, info);
  }

  bool LinkIn(FolderHandle handle, const PathString& name, FolderHandle newHandle,
              const PathString& newName) override {
    PathString existing;
    PathString created;
    if (!PathIn(handle, name, &existing) || !PathIn(newHandle, newName, &created)) return false;
    if (!CreateHardLinkW(created.c_str(), existing.c_str(), nullptr)) return Fail(), false;
    return true;
  }

  bool ExchangeIn(FolderHandle, const PathString&, const PathString&) override {
    // Windows cannot swap two names in one step.
    lastError_ = kErrorCannotExchange;
    return false;
  }

  bool RenameOverIn(FolderHandle handle, const PathString& from, const PathString& to,
                    const FileStamp& expected) override {
    PathString source;
    PathString target;
    if (!PathIn(handle, from, &source) || !PathIn(handle, to, &target)) return false;
    // Reading without sharing writes keeps every other program from writing to the file while
    // it is checked, and fails while one holds it open for writing. The handle must go before
    // the rename, which refuses a file that is open: what is left open is that one step.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
      DWORD error = GetLastError();
      lastError_ = error == ERROR_SHARING_VIOLATION ? kErrorNotAsListed : error;
      return false;
    }
    FileInformation info;
    bool same = Describe(held, &info) && StampOf(info) == expected;
    CloseHandle(held);
    if (!same) {
      lastError_ = kErrorNotAsListed;
      return false;
    }
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return Fail(), false;
    }
    return true;
  }

  bool DeleteIn(FolderHandle handle, const PathString& name) override {
    PathString path;
    if (!PathIn(handle, name, &path)) return false;
    if (!DeleteFileW(path.c_str())) return Fail(), false;
    return true;
  }

  bool SetAttributesNormalIn(FolderHandle handle, const PathString& name) override {
    PathString path;
    if (!PathIn(handle, name, &path)) return false;
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) return Fail(), false;
    return true;
  }

  FileHandle OpenRead(const PathString& path) override {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              kReadFlags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(), kInvalidFile;
    // A device name such as "nul" inside a path opens the device, not a file of that name.
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      lastError_ = ERROR_INVALID_FUNCTION;
      return kInvalidFile;
    }
    return FromHandle(file);
  }

  bool GetInformation(FileHandle file, FileInformation* info) override {
    if (!Describe(ToHandle(file), info)) return Fail(), false;
    return true;
  }

  uint32_t Read(FileHandle file, void* buffer, uint32_t count) override {
    // One call only: unbuffered reads must start at a sector boundary, so after a short read at
    // the end of the file there is nothing a second call could add.
    DWORD read = 0;
    if (!ReadFile(ToHandle(file), buffer, count, &read, nullptr)) return Fail(), 0;
    return read;
  }

  void Close(FileHandle file) override { CloseHandle(ToHandle(file)); }

  bool GetFolderIdentity(const PathString& path, FileIdentity* identity) override {
    // Backup semantics open a folder; without FILE_FLAG_OPEN_REPARSE_POINT a junction leads to
    // its target.
    HANDLE folder = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return Fail(), false;
    BY_HANDLE_FILE_INFORMATION data;
    bool ok = GetFileInformationByHandle(folder, &data) != 0;
    if (!ok) Fail();
    CloseHandle(folder);
    if (!ok) return false;
    identity->volume = data.dwVolumeSerialNumber;
    identity->index = Join(data.nFileIndexHigh, data.nFileIndexLow);
    return true;
  }

  bool DescribePath(const PathString& path, FileInformation* info) override {
    // Reading attributes only, sharing everything, conflicts with no other program's handle; the
    // reparse-point flag describes a symbolic link or junction itself instead of its target.
    HANDLE file = OpenName(path, false);
    if (file == INVALID_HANDLE_VALUE) return Fail(), false;
    bool ok = Describe(file, info);
    if (!ok) Fail();
    CloseHandle(file);
    return ok;
  }

  ReadingHandle OpenReading(const PathString& path, ReadPattern pattern) override {
    // Through the system's cache, so that reads at any offset and alignment work; the hint
    // tells its read-ahead what to expect.
    DWORD flags = pattern == ReadPattern::kThrough  ? FILE_FLAG_SEQUENTIAL_SCAN
                  : pattern == ReadPattern::kSparse ? FILE_FLAG_RANDOM_ACCESS
                                                    : 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidReading;
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      return kInvalidReading;
    }
    return FromHandle(file);
  }

  bool DescribeReading(ReadingHandle file, FileInformation* info) override {
    return Describe(ToHandle(file), info);
  }

  int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count) override {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    while (total < count) {
      // The offset travels with each call, so threads never share a file position.
      OVERLAPPED at = {};
      uint64_t position = static_cast<uint64_t>(offset) + total;
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      DWORD read = 0;
      if (!ReadFile(ToHandle(file), out + total, count - total, &read, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return -1;
      }
      if (read == 0) break;
      total += read;
    }
    return total;
  }

  void CloseReading(ReadingHandle file) override { CloseHandle(ToHandle(file)); }

  uint32_t ProcessorCount() override {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;
  }

  uint32_t LastError() override { return lastError_; }

  uint32_t TickCount() override { return GetTickCount(); }

 private:
  // Takes the system's code at once, before any other call can change it.
  void Fail() { lastError_ = GetLastError(); }

  // Opens the folder of `place` into `held`: the part named on the command line as named, any
  // other folder without following a reparse point but at a junction the walk entered, and
  // checked against the identity its listing gave. The handle does not share deletion, so the
  // folder itself cannot be renamed away while it is held.
  bool Reach(const FolderPlace& place, HeldFolder* held) {
    held->path = place.path;
    held->follow = !place.listed || place.junction;
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (held->follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    PathString path = place.path.empty() ? PathString(L".") : place.path;
    held->handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                               nullptr);
    if (held->handle == INVALID_HANDLE_VALUE) return Fail(), false;
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(held->handle, &data)) {
      Fail();
      CloseHandle(held->handle);
      return false;
    }
    held->identity = IdentityOf(data);
    bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool reparse = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!folder || (reparse && !held->follow) ||
        (place.listed && held->identity != place.identity)) {
      CloseHandle(held->handle);
      lastError_ = kErrorNotAsListed;
      return false;
    }
    return true;
  }

  // Gives a folder entry of the search of `held` the identity of the folder it leads to.
  void Identify(const HeldFolder& held, DirectoryEntry* entry) {
    if ((entry->attributes & kAttributeDirectory) == 0) return;
    if (entry->name == L"." || entry->name == L"..") return;
    HANDLE folder = OpenName(held.path + L'\\' + entry->name, true);
    if (folder == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION data;
    if (GetFileInformationByHandle(folder, &data)) entry->identity = IdentityOf(data);
    CloseHandle(folder);
  }

  HeldFolder* FolderOf(FolderHandle handle) {
    if (handle < 0 || static_cast<size_t>(handle) >= folders_.size()) return nullptr;
    HeldFolder* folder = &folders_[static_cast<size_t>(handle)];
    return folder->handle != INVALID_HANDLE_VALUE ? folder : nullptr;
  }

  // The path of `name` in the held folder, once its path is checked to lead to that folder
  // still: a folder above it may have been swapped for a junction meanwhile. What is left open is
  // the moment between this check and the call that uses the path.
  bool PathIn(FolderHandle handle, const PathString& name, PathString* path) {
    HeldFolder* folder = FolderOf(handle);
    if (folder == nullptr) {
      lastError_ = ERROR_INVALID_HANDLE;
      return false;
    }
    HANDLE again = OpenName(folder->path.empty() ? PathString(L".") : folder->path,
                            folder->follow);
    if (again == INVALID_HANDLE_VALUE) return Fail(), false;
    BY_HANDLE_FILE_INFORMATION data;
    bool same = GetFileInformationByHandle(again, &data) && IdentityOf(data) == folder->identity;
    CloseHandle(again);
    if (!same) {
      lastError_ = kErrorNotAsListed;
      return false;
    }
    *path = folder->path + L'\\' + name;
    return true;
  }

  uint32_t lastError_ = 0;
  std::vector<HeldFolder> folders_;
  std::map<SearchHandle, HeldFolder> searches_;  // the folder each search lists, held
};

}  // namespace

std::unique_ptr<FileSystem> CreateSystemFileSystem() {
  return std::make_unique<Win32FileSystem>();
}

}  // namespace ostrabel
