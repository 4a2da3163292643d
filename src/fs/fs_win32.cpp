// The file-system layer over the wide kernel32 calls, with the values and results the phases
// rely on. Handles are the system's own, so kInvalidSearch and kInvalidFile are
// INVALID_HANDLE_VALUE.
#include <windows.h>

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

void FillInformation(const BY_HANDLE_FILE_INFORMATION& data, FileInformation* info) {
  info->attributes = data.dwFileAttributes;
  info->lastWriteTime =
      Join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
  info->identity.volume = data.dwVolumeSerialNumber;
  info->identity.index = Join(data.nFileIndexHigh, data.nFileIndexLow);
  info->size = static_cast<int64_t>(Join(data.nFileSizeHigh, data.nFileSizeLow));
  info->permissions = 0;
  info->owner = 0;
  info->group = 0;
}

class Win32FileSystem : public FileSystem {
 public:
  SearchHandle FindFirst(const PathString& pattern, DirectoryEntry* entry) override {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(pattern.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return Fail(), kInvalidSearch;
    CopyEntry(data, entry);
    return FromHandle(search);
  }

  bool FindNext(SearchHandle search, DirectoryEntry* entry) override {
    WIN32_FIND_DATAW data;
    if (!FindNextFileW(ToHandle(search), &data)) return Fail(), false;
    CopyEntry(data, entry);
    return true;
  }

  void FindClose(SearchHandle search) override { ::FindClose(ToHandle(search)); }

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
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(ToHandle(file), &data)) return Fail(), false;
    FillInformation(data, info);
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

  bool Move(const PathString& from, const PathString& to) override {
    if (!MoveFileW(from.c_str(), to.c_str())) return Fail(), false;
    return true;
  }

  bool Link(const PathString& existing, const PathString& newPath) override {
    if (!CreateHardLinkW(newPath.c_str(), existing.c_str(), nullptr)) return Fail(), false;
    return true;
  }

  bool Delete(const PathString& path) override {
    if (!DeleteFileW(path.c_str())) return Fail(), false;
    return true;
  }

  bool SetAttributesNormal(const PathString& path) override {
    if (!SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL)) return Fail(), false;
    return true;
  }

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
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(), false;
    BY_HANDLE_FILE_INFORMATION data;
    bool ok = GetFileInformationByHandle(file, &data) != 0;
    if (!ok) Fail();
    CloseHandle(file);
    if (!ok) return false;
    FillInformation(data, info);
    return true;
  }

  uint32_t LastError() override { return lastError_; }

  uint32_t TickCount() override { return GetTickCount(); }

 private:
  // Takes the system's code at once, before any other call can change it.
  void Fail() { lastError_ = GetLastError(); }

  uint32_t lastError_ = 0;
};

}  // namespace

std::unique_ptr<FileSystem> CreateSystemFileSystem() {
  return std::make_unique<Win32FileSystem>();
}

}  // namespace ostrabel
