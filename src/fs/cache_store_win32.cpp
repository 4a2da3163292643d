/*
 * Keeps cache files in one folder on Windows, each replaced whole or left as it was.
 * OpenCacheStore makes the folder when it is missing, accepts only a plain folder and hands back a
 * store that knows it by path. A read takes the size from the open handle, checks it against the
 * caller's limit and then loads the bytes. A write fills a temporary file beside the target,
 * flushes and closes it, then moves it over the name. The two file time functions go together: one
 * gives the count, the other its unit.
 */
#include "fs/cache_store.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "fs/win32/extended_path.h"

namespace ostrabel {
namespace {

// A folder that the name shows itself, not through a link or a junction.
bool IsPlainFolder(const PathString& path) {
  const DWORD attributes = GetFileAttributesW(ExtendedPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// True also when a plain file already has the name, so success does not prove that a folder is
// there; OpenCacheStore looks at the attributes afterwards.
bool MakeFolder(const PathString& path) {
  return CreateDirectoryW(ExtendedPath(path).c_str(), nullptr) ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

PathString InFolder(const PathString& folder, const PathString& name) {
  return ExtendedPath(JoinPath(folder, name));
}

class Win32CacheStore : public CacheStore {
 public:
  explicit Win32CacheStore(const PathString& folder) : folder_(folder) {}

  // `error` is set only with kFailed, and `bytes` holds something only with kRead.
  CacheRead Read(const PathString& name, size_t limit, std::vector<uint8_t>* bytes,
                 uint32_t* error) override {
    bytes->clear();
    // A reparse point at the name is opened as itself, and then refused.
    HANDLE file = CreateFileW(InFolder(folder_, name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return CacheRead::kMissing;
      *error = code;
      return CacheRead::kFailed;
    }
    CacheRead outcome = ReadAll(file, limit, bytes, error);
    CloseHandle(file);
    if (outcome != CacheRead::kRead) bytes->clear();
    return outcome;
  }

  bool Write(const PathString& name, const std::vector<uint8_t>& bytes, uint32_t* error) override {
    // A name of its own, so that two runs writing at once never share a half-written file: the
    // last move wins, and each move puts a whole file in place. A name that a run killed while
    // writing left behind is passed over.
    PathString temporaryPath;
    HANDLE file = INVALID_HANDLE_VALUE;
    // The counter belongs to the store and starts at 0, so two stores in one process can try the
    // same name: if the first is still writing "volume.new-812-0", the second fails on it and goes
    // on to "volume.new-812-1".
    for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
      temporaryPath = InFolder(folder_, name + L".new-" + std::to_wstring(GetCurrentProcessId()) +
                                            L"-" + std::to_wstring(writes_.fetch_add(1)));
      // CREATE_NEW: whatever has the name already, a link too, makes the call fail.
      file = CreateFileW(temporaryPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      // Only a taken name is worth another try; with other errors a new number would not help.
      if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
          GetLastError() != ERROR_ALREADY_EXISTS) {
        break;
      }
    }
    if (file == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return false;
    }
    // Flushed before the move, so that the name does not come to stand for bytes not yet on the
    // disk.
    bool written = WriteAll(file, bytes) && FlushFileBuffers(file);
    // Taken before CloseHandle, which may change the last error.
    if (!written) *error = GetLastError();
    // The handle shares nothing, so the move would fail while it is open.
    CloseHandle(file);
    if (written && MoveFileExW(temporaryPath.c_str(), InFolder(folder_, name).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    if (written) *error = GetLastError();
    DeleteFileW(temporaryPath.c_str());
    return false;
  }

 private:
  static CacheRead ReadAll(HANDLE file, size_t limit, std::vector<uint8_t>* bytes,
                           uint32_t* error) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) {
      *error = GetLastError();
      return CacheRead::kFailed;
    }
    if ((information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      *error = ERROR_INVALID_PARAMETER;
      return CacheRead::kFailed;
    }
    // Windows gives the size as two 32-bit halves.
    const uint64_t size =
        (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    // Checked before the buffer grows: 14 bytes against a limit of 13 end here with nothing
    // allocated.
    if (size > limit) return CacheRead::kTooLarge;
    // One byte more than the size: a file that grew since shows it.
    bytes->resize(static_cast<size_t>(size) + 1);
    size_t done = 0;
    while (done < bytes->size()) {
      DWORD count = 0;
      if (!ReadFile(file, bytes->data() + done, static_cast<DWORD>(bytes->size() - done), &count,
                    nullptr)) {
        *error = GetLastError();
        return CacheRead::kFailed;
      }
      if (count == 0) break;
      done += count;
    }
    // For a size of 14 the buffer has 15 bytes: an unchanged file stops at 14, while a fifteenth
    // byte means that it grew.
    if (done > size) return CacheRead::kTooLarge;
    bytes->resize(done);
    return CacheRead::kRead;
  }

  static bool WriteAll(HANDLE file, const std::vector<uint8_t>& bytes) {
    // WriteFile counts in 32 bits, so large data goes in pieces of at most 1 GiB; 2.5 GiB takes at
    // least three calls. Empty data makes no call and leaves an empty file.
    for (size_t done = 0; done < bytes.size();) {
      DWORD count = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
      if (!WriteFile(file, bytes.data() + done, want, &count, nullptr)) return false;
      done += count;
    }
    return true;
  }

  PathString folder_;
  std::atomic<uint32_t> writes_{0};
};

}  // namespace

PathString DefaultCacheFolder(PathString* parent) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
  // 0 means unset or empty; a value that does not fit gives the size it needs instead. Either way
  // `parent` is left alone. Trailing separators then go, but three characters stay, so that "C:\"
  // does not become "C:", which names the drive's current folder.
  if (length == 0 || length >= 32768) return PathString();
  *parent = PathString(value, length);
  while (parent->size() > 3 && IsPathSeparator(parent->back())) parent->pop_back();
  return JoinPath(*parent, L"Ostrabel");
}

uint64_t FileTimeNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// A FILETIME counts steps of 100 nanoseconds.
uint64_t FileTimeUnitsPerSecond() { return 10000000; }

std::unique_ptr<CacheStore> OpenCacheStore(const PathString& folder, const PathString* parent,
                                           CacheFolderFault* fault, uint32_t* error) {
  if (GetFileAttributesW(ExtendedPath(folder).c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (parent != nullptr) MakeFolder(*parent);
    // Made with the default rights of its parent: in the user's profile, the user's alone.
    MakeFolder(folder);
  }
  const DWORD attributes = GetFileAttributesW(ExtendedPath(folder).c_str());
  // What MakeFolder returned is not used: this second look decides. A missing folder skips
  // IsPlainFolder, so GetLastError still tells of the call above.
  if (attributes == INVALID_FILE_ATTRIBUTES || !IsPlainFolder(folder)) {
    *fault = CacheFolderFault::kSystem;
    *error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
    return nullptr;
  }
  *fault = CacheFolderFault::kNone;
  return std::make_unique<Win32CacheStore>(folder);
}

}  // namespace ostrabel
