// The file-system layer over the wide kernel32 calls and, for the calls on names in an open
// folder, the handle-relative forms of ntdll, with the values and results the phases rely on.
// Every path goes to the system in its extended form (ExtendedPath), so paths work up to the
// length of a PathBuffer. File and folder handles are the system's own, so kInvalidFile and
// kInvalidFolder are INVALID_HANDLE_VALUE; search handles are numbers of the layer's own.
#include <aclapi.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/error_table.h"
#include "fs/fs.h"
#include "fs/one_by_one_reads.h"
#include "fs/thread_errors.h"
#include "fs/win32/extended_path.h"

namespace ostrabel {
namespace {

// Unbuffered reads (FILE_FLAG_NO_BUFFERING) with the sequential-scan hint.
constexpr DWORD kReadFlags = FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN;
static_assert(kReadFlags == 0x28000000, "the read flags are the unbuffered sequential pair");

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a folder is opened for: listing it, and opening, linking and renaming names in it.
constexpr DWORD kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// The system's codes that the layer tells apart.
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kStatusSharingViolation = static_cast<NTSTATUS>(0xC0000043);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);
// FileRenameInformationEx (Windows 10 1709 and later), with the flags it takes.
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;

// Block cloning, as ReFS offers it; the MinGW headers know neither the calls nor the flag.
constexpr DWORD kSupportsBlockCloning = 0x08000000;     // FILE_SUPPORTS_BLOCK_REFCOUNTING
constexpr DWORD kDuplicateExtentsToFile = 0x00098344;   // FSCTL_DUPLICATE_EXTENTS_TO_FILE
constexpr DWORD kGetIntegrityInformation = 0x0009027C;  // FSCTL_GET_INTEGRITY_INFORMATION
struct DuplicateExtents {                               // DUPLICATE_EXTENTS_DATA
  HANDLE fileHandle;
  LARGE_INTEGER sourceOffset;
  LARGE_INTEGER targetOffset;
  LARGE_INTEGER byteCount;
};
struct IntegrityInformation {  // FSCTL_GET_INTEGRITY_INFORMATION_BUFFER
  WORD checksumAlgorithm;
  WORD reserved;
  DWORD flags;
  DWORD checksumChunkSize;
  DWORD clusterSize;
};

HANDLE ToHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t FromHandle(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

uint64_t Join(DWORD high, DWORD low) { return static_cast<uint64_t>(high) << 32 | low; }

FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& data) {
  return FileIdentity{data.dwVolumeSerialNumber, Join(data.nFileIndexHigh, data.nFileIndexLow)};
}

// Numbers for the security identifiers (SIDs) that own files: one SID, one number, from 1 up,
// for the life of the table, so that two numbers are equal exactly when their SIDs are. Any
// thread may use it.
class OwnerNumbers {
 public:
  // Sets the owner and group of `info` to the numbers of the owner and primary group SIDs of
  // `file`, which must be open with READ_CONTROL; 0 for a SID that cannot be read.
  void Fill(HANDLE file, FileInformation* info) {
    info->owner = 0;
    info->group = 0;
    PSID owner = nullptr;
    PSID group = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &owner, &group,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      info->owner = NumberOf(owner);
      info->group = NumberOf(group);
    }
    LocalFree(descriptor);
  }

 private:
  // Called with the mutex held. Two valid SIDs are equal (EqualSid) exactly when their bytes
  // are, so the bytes are the key.
  uint32_t NumberOf(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return 0;
    std::string key(static_cast<const char*>(sid), GetLengthSid(sid));
    auto found = numbers_.emplace(std::move(key), static_cast<uint32_t>(numbers_.size() + 1));
    return found.first->second;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, uint32_t> numbers_;
};

// Fills `info` for an open file; 0 or the system's code. The owner and group are numbered by
// `owners` (the file open with READ_CONTROL), or 0 where `owners` is null.
DWORD Describe(HANDLE file, FileInformation* info, OwnerNumbers* owners) {
  BY_HANDLE_FILE_INFORMATION data;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(file, &data) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return GetLastError();
  }
  info->attributes = data.dwFileAttributes;
  info->lastWriteTime =
      Join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
  info->changeTime = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
  info->identity = IdentityOf(data);
  info->size = static_cast<int64_t>(Join(data.nFileSizeHigh, data.nFileSizeLow));
  info->linkCount = data.nNumberOfLinks;
  // What a file gives back is taken as its size on this platform, which is all the figures ask.
  info->allocated = info->size;
  info->permissions = 0;
  info->owner = 0;
  info->group = 0;
  if (owners != nullptr) owners->Fill(file, info);
  return 0;
}

// A name alone: no separator, no stream, and neither "." nor "..", so that a call on a name
// never leaves its folder.
bool IsPlainName(const PathString& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == PathString::npos;
}

// Opens the name `name` in the open folder `folder` itself: never through the folder's path,
// so a folder renamed or replaced meanwhile changes nothing.
NTSTATUS OpenIn(HANDLE folder, const PathString& name, ACCESS_MASK access, ULONG share,
                ULONG options, HANDLE* file) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK status;
  return NtCreateFile(
      file, access | SYNCHRONIZE, &attributes, &status, nullptr, 0, share, FILE_OPEN,
      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
}

// Gives the open file `file` the name `name` in `folder`: a new name (FileLinkInformation) or
// its only one (the rename classes). The three records share this layout, the flags word
// standing for the ReplaceIfExists byte of the older two.
NTSTATUS SetName(HANDLE file, FILE_INFORMATION_CLASS kind, ULONG flags, HANDLE folder,
                 const PathString& name) {
  struct NameRecord {
    ULONG flags;
    HANDLE folder;
    ULONG nameLength;
    WCHAR name[1];
  };
  const size_t nameBytes = name.size() * sizeof(wchar_t);
  // The record's own size and the name besides, as the system measures what it is given.
  const size_t size = sizeof(NameRecord) + nameBytes;
  std::vector<uint64_t> storage((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  NameRecord* record = reinterpret_cast<NameRecord*>(storage.data());
  record->flags = flags;
  record->folder = folder;
  record->nameLength = static_cast<ULONG>(nameBytes);
  memcpy(record->name, name.data(), nameBytes);
  IO_STATUS_BLOCK status;
  return NtSetInformationFile(file, &status, record, static_cast<ULONG>(size), kind);
}

// One search: the entries of a folder, one after the other.
class Search {
 public:
  virtual ~Search() = default;
  // Fills `entry` with the next entry; 0, or the system's code (ERROR_NO_MORE_FILES at the end).
  virtual DWORD Next(DirectoryEntry* entry) = 0;
};

// A search of an open folder, read through its handle, so that it lists that very folder.
// Folder entries are given the identity of the folder they lead to, opened in it; files are
// described by their entries, with the folder's volume.
class FolderSearch : public Search {
 public:
  explicit FolderSearch(HANDLE folder) : folder_(folder), buffer_(kBufferWords) {
    BY_HANDLE_FILE_INFORMATION data;
    if (GetFileInformationByHandle(folder_, &data)) {
      volume_ = data.dwVolumeSerialNumber;
      knowsVolume_ = true;
    }
  }
  ~FolderSearch() override { CloseHandle(folder_); }

  // The first entry; 0 or the system's code. A folder without a single entry (the root of an
  // empty drive) answers as FindFirstFileW does, with ERROR_FILE_NOT_FOUND.
  DWORD First(DirectoryEntry* entry) {
    DWORD code = Read(FileIdBothDirectoryRestartInfo);
    if (code == ERROR_NO_MORE_FILES) return ERROR_FILE_NOT_FOUND;
    return code != 0 ? code : Next(entry);
  }

  DWORD Next(DirectoryEntry* entry) override {
    if (!filled_) {
      DWORD code = Read(FileIdBothDirectoryInfo);
      if (code != 0) return code;
    }
    auto* data = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
        reinterpret_cast<const char*>(buffer_.data()) + offset_);
    entry->name.assign(data->FileName, data->FileNameLength / sizeof(wchar_t));
    entry->attributes = data->FileAttributes;
    uint64_t size = static_cast<uint64_t>(data->EndOfFile.QuadPart);
    entry->sizeHigh = static_cast<uint32_t>(size >> 32);
    entry->sizeLow = static_cast<uint32_t>(size);
    entry->identity = FileIdentity{};
    entry->described = false;
    if ((entry->attributes & FILE_ATTRIBUTE_DIRECTORY) && IsPlainName(entry->name)) {
      entry->identity = IdentityIn(entry->name);
    } else if (knowsVolume_ &&
               !(entry->attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
      // The same identity and times as the file's handle gives, without opening it.
      entry->described = true;
      entry->identity = FileIdentity{volume_, static_cast<uint64_t>(data->FileId.QuadPart)};
      entry->lastWriteTime = static_cast<uint64_t>(data->LastWriteTime.QuadPart);
      entry->changeTime = static_cast<uint64_t>(data->ChangeTime.QuadPart);
    }
    if (data->NextEntryOffset == 0) {
      filled_ = false;
    } else {
      offset_ += data->NextEntryOffset;
    }
    return 0;
  }

 private:
  static constexpr size_t kBufferWords = 8192;  // 64 KiB of entries per call

  DWORD Read(FILE_INFO_BY_HANDLE_CLASS kind) {
    if (!GetFileInformationByHandleEx(folder_, kind, buffer_.data(),
                                      static_cast<DWORD>(buffer_.size() * sizeof(uint64_t)))) {
      return GetLastError();
    }
    filled_ = true;
    offset_ = 0;
    return 0;
  }

  FileIdentity IdentityIn(const PathString& name) const {
    HANDLE file;
    if (OpenIn(folder_, name, FILE_READ_ATTRIBUTES, kShareAll, 0, &file) != 0) return {};
    BY_HANDLE_FILE_INFORMATION data;
    FileIdentity identity;
    if (GetFileInformationByHandle(file, &data)) identity = IdentityOf(data);
    CloseHandle(file);
    return identity;
  }

  HANDLE folder_;
  std::vector<uint64_t> buffer_;  // 8-byte aligned, as the entries must be
  // The volume of the folder, which its files share.
  uint64_t volume_ = 0;
  bool knowsVolume_ = false;
  bool filled_ = false;
  size_t offset_ = 0;
};

// Opens the folder `place` names, as fs.h promises: its last name is followed only when the
// place is a junction the walk entered or the folder of the command line itself; a listed
// folder must show the identity its listing gave. Returns 0, with the folder's handle and
// identity, or a code (kErrorNotAsListed when what is there is not that folder).
DWORD Reach(const FolderPlace& place, DWORD share, HANDLE* folder, FileIdentity* identity) {
  const bool follow = place.junction || place.rootLength >= place.path.size();
  HANDLE handle = CreateFileW(
      ExtendedPath(place.path, place.rootLength).c_str(), kFolderAccess, share, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
      nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A missing folder, as FindFirstFileW reports it.
    return code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code;
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(handle, &data)) {
    DWORD code = GetLastError();
    CloseHandle(handle);
    return code;
  }
  const DWORD attributes = data.dwFileAttributes;
  const bool asListed = (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                        (follow || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) &&
                        (!place.listed || IdentityOf(data) == place.identity);
  if (!asListed) {
    CloseHandle(handle);
    return kErrorNotAsListed;
  }
  *folder = handle;
  *identity = IdentityOf(data);
  return 0;
}

// The folders the reads of the search open files in, the most recently reached held open. Any
// thread may use it.
class ReadingFolders {
 public:
  // The open folder of `place`, reached as Reach does, or null. It stays open while the caller
  // holds it, whatever the table lets go meanwhile.
  std::shared_ptr<void> Reach(const FolderPlace& place) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto held = recent_.begin(); held != recent_.end(); ++held) {
        if (held->first != place.path) continue;
        if (place.listed && held->second.identity != place.identity) return nullptr;
        recent_.splice(recent_.begin(), recent_, held);
        return held->second.folder;
      }
    }
    HANDLE handle;
    FileIdentity identity;
    if (ostrabel::Reach(place, kShareAll, &handle, &identity) != 0) return nullptr;
    std::shared_ptr<void> folder(handle, CloseHandle);
    std::lock_guard<std::mutex> lock(mutex_);
    recent_.emplace_front(place.path, Held{folder, identity});
    if (recent_.size() > kHeld) recent_.pop_back();
    return folder;
  }

 private:
  // Enough for the folders that the threads of the search read in at one time.
  static constexpr size_t kHeld = 64;

  struct Held {
    std::shared_ptr<void> folder;
    FileIdentity identity;
  };

  std::mutex mutex_;
  std::list<std::pair<PathString, Held>> recent_;  // the most recently reached first
};

class Win32FileSystem : public FileSystem {
 public:
  SearchHandle FindFirstIn(const PathString& pattern, const FolderPlace& folder,
                           DirectoryEntry* entry) override {
    // The folder's handle says which folder is listed; the pattern adds nothing to it.
    (void)pattern;
    HANDLE handle;
    FileIdentity identity;
    DWORD code = Reach(folder, kShareAll, &handle, &identity);
    if (code != 0) return FailWith(code), kInvalidSearch;
    auto search = std::make_unique<FolderSearch>(handle);
    code = search->First(entry);
    if (code != 0) return FailWith(code), kInvalidSearch;
    return Keep(std::move(search));
  }

  bool FindNext(SearchHandle search, DirectoryEntry* entry) override {
    auto found = searches_.find(search);
    if (found == searches_.end()) return FailWith(ERROR_INVALID_HANDLE), false;
    DWORD code = found->second->Next(entry);
    if (code != 0) return FailWith(code), false;
    return true;
  }

  void FindClose(SearchHandle search) override { searches_.erase(search); }

  FileHandle OpenRead(const PathString& path) override {
    HANDLE file = CreateFileW(ExtendedPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, kReadFlags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(), kInvalidFile;
    // A device name such as "nul" inside a path opens the device, not a file of that name.
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      return FailWith(ERROR_INVALID_FUNCTION), kInvalidFile;
    }
    return FromHandle(file);
  }

  FileHandle OpenReadIn(FolderHandle folder, const PathString& name) override {
    HANDLE file;
    // The options of kReadFlags, as the system's own open takes them.
    if (!OpenName(folder, name, FILE_GENERIC_READ, FILE_SHARE_READ,
                  FILE_NON_DIRECTORY_FILE | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SEQUENTIAL_ONLY,
                  &file)) {
      return kInvalidFile;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      return FailWith(ERROR_INVALID_FUNCTION), kInvalidFile;
    }
    return FromHandle(file);
  }

  bool GetInformation(FileHandle file, FileInformation* info) override {
    // OpenRead and OpenReadIn open for reading, which holds READ_CONTROL.
    DWORD code = Describe(ToHandle(file), info, &owners_);
    if (code != 0) return FailWith(code), false;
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

  FolderHandle OpenFolder(const FolderPlace& place) override {
    HANDLE folder;
    FolderPlace held = place;
    // Held without FILE_SHARE_DELETE: the folder itself cannot be renamed away while it is open.
    DWORD code = Reach(place, FILE_SHARE_READ | FILE_SHARE_WRITE, &folder, &held.identity);
    if (code != 0) return FailWith(code), kInvalidFolder;
    // Whatever the place said, from now on it must lead to this folder.
    held.listed = true;
    std::lock_guard<std::mutex> lock(foldersMutex_);
    folders_[FromHandle(folder)] = held;
    return FromHandle(folder);
  }

  void CloseFolder(FolderHandle folder) override {
    size_t erased = 0;
    {
      std::lock_guard<std::mutex> lock(foldersMutex_);
      erased = folders_.erase(folder);
    }
    // Closed once out of the table: the system may give its number to a folder another thread
    // opens next, which must not find this one's place.
    if (erased != 0) CloseHandle(ToHandle(folder));
  }

  bool DescribeIn(FolderHandle folder, const PathString& name, FileInformation* info) override {
    HANDLE file;
    // READ_CONTROL reads the owners, and like FILE_READ_ATTRIBUTES it takes no part in sharing.
    // A file whose rights refuse it is still described as before, without its owners.
    DWORD code =
        OpenNameCode(folder, name, FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, 0, &file);
    const bool owned = code == 0;
    if (code == ERROR_ACCESS_DENIED) {
      if (!OpenName(folder, name, FILE_READ_ATTRIBUTES, kShareAll, 0, &file)) return false;
    } else if (code != 0) {
      return FailWith(code), false;
    }
    code = Describe(file, info, owned ? &owners_ : nullptr);
    CloseHandle(file);
    if (code != 0) return FailWith(code), false;
    return true;
  }

  bool LinkIn(FolderHandle folder, const PathString& name, FolderHandle newFolder,
              const PathString& newName, const FileStamp* expected) override {
    if (!IsPlainName(newName)) return FailWith(ERROR_INVALID_NAME), false;
    if (!StillThere(folder) || !StillThere(newFolder)) return false;
    HANDLE file;
    // Linking writes the file's metadata (its link count), which the system asks this for. Held
    // without delete sharing, the file keeps its name from the check to the link, and the new
    // name is given to this handle's file, whatever bears the old name.
    if (!OpenName(folder, name, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_NON_DIRECTORY_FILE, &file)) {
      return false;
    }
    if (expected != nullptr) {
      FileInformation shown;
      DWORD code = Describe(file, &shown, nullptr);
      if (code == 0 && !StampOf(shown).SameWrites(*expected)) code = kErrorNotAsListed;
      if (code != 0) {
        CloseHandle(file);
        return FailWith(code), false;
      }
    }
    NTSTATUS status = SetName(file, FileLinkInformation, 0, ToHandle(newFolder), newName);
    CloseHandle(file);
    if (status != 0) return FailStatus(status), false;
    return true;
  }

  bool ExchangeIn(FolderHandle folder, const PathString& a, const PathString& b) override {
    // Windows has no call that swaps two names in one step.
    (void)folder, (void)a, (void)b;
    return FailWith(kErrorCannotExchange), false;
  }

  bool RenameOverIn(FolderHandle folder, const PathString& from, const PathString& to,
                    const FileStamp& expected) override {
    if (!IsPlainName(from)) return FailWith(ERROR_INVALID_NAME), false;
    if (!StillThere(folder)) return false;
    // Read access without FILE_SHARE_WRITE: the open fails while another program has the file
    // open for writing, and no program can open it for writing while this handle lives. Whatever
    // else now bears the name, a folder too, shows another stamp.
    HANDLE target;
    DWORD code = OpenNameCode(folder, to, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, 0, &target);
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_FILE_NOT_FOUND) code = kErrorNotAsListed;
    if (code != 0) return FailWith(code), false;
    bool renamed = RenameOverHeld(ToHandle(folder), from, to, expected, &target);
    if (target != INVALID_HANDLE_VALUE) CloseHandle(target);
    return renamed;
  }

  bool DeleteIn(FolderHandle folder, const PathString& name) override {
    if (!StillThere(folder)) return false;
    HANDLE file;
    // Deletion on close, as DeleteFileW does it: the system refuses it for a read-only file.
    if (!OpenName(folder, name, DELETE, kShareAll, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE,
                  &file)) {
      return false;
    }
    CloseHandle(file);
    return true;
  }

  bool SetAttributesNormalIn(FolderHandle folder, const PathString& name) override {
    if (!StillThere(folder)) return false;
    HANDLE file;
    if (!OpenName(folder, name, FILE_WRITE_ATTRIBUTES, kShareAll, 0, &file)) return false;
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    bool set = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
    if (!set) Fail();
    CloseHandle(file);
    return set;
  }

  // The replacement on Windows renames over the replaced file while RenameOverIn holds it open
  // without write sharing, after a check of its stamp, whose change time any write moves: a
  // writer is refused or seen there. So the guard holds nothing itself (a handle held here would
  // keep the rename from replacing the file where the system lacks POSIX semantics); it checks
  // that no program has the file open for writing now, and describes it.
  GuardHandle GuardIn(FolderHandle folder, const PathString& name, FileInformation* info) override {
    if (!StillThere(folder)) return kInvalidGuard;
    HANDLE file;
    DWORD code = OpenNameCode(folder, name, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE, &file);
    if (code == ERROR_SHARING_VIOLATION) code = kErrorInUse;
    if (code != 0) return FailWith(code), kInvalidGuard;
    code = Describe(file, info, nullptr);
    CloseHandle(file);
    if (code != 0) return FailWith(code), kInvalidGuard;
    return 0;
  }
  bool GuardBroken(GuardHandle) override { return false; }

  bool ShareIn(FolderHandle keepFolder, const PathString& keepName, FolderHandle folder,
               const PathString& name, int64_t size, int64_t* newlyShared,
               const FileIdentity* keepIdentity, const FileIdentity* identity) override {
    *newlyShared = 0;
    if (!StillThere(keepFolder) || !StillThere(folder)) return false;
    // A volume that does not say what it can is taken to clone nothing.
    DWORD volumeFlags = 0;
    if (!GetVolumeInformationByHandleW(ToHandle(folder), nullptr, 0, nullptr, nullptr, &volumeFlags,
                                       nullptr, 0) ||
        (volumeFlags & kSupportsBlockCloning) == 0) {
      return FailWith(kErrorCannotShare), false;
    }
    // Both files are held without write sharing from the comparison to the end: the system's
    // cloning copies extents without comparing them, so no program may write in between.
    HANDLE source;
    if (!OpenName(keepFolder, keepName, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                  FILE_NON_DIRECTORY_FILE, &source)) {
      return false;
    }
    HANDLE target;
    if (!OpenName(folder, name,
                  FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE, &target)) {
      CloseHandle(source);
      return false;
    }
    // The files held are the ones the caller checked, or nothing is shared.
    FileInformation held;
    DWORD code = 0;
    if (keepIdentity != nullptr) {
      code = Describe(source, &held, nullptr);
      if (code == 0 && held.identity != *keepIdentity) code = kErrorNotAsListed;
    }
    if (code == 0 && identity != nullptr) {
      code = Describe(target, &held, nullptr);
      if (code == 0 && held.identity != *identity) code = kErrorNotAsListed;
    }
    if (code == 0) code = CloneHeld(source, target, size);
    CloseHandle(target);
    CloseHandle(source);
    if (code != 0) return FailWith(code), false;
    // The volume does not say what the two files shared before.
    *newlyShared = size;
    return true;
  }
  void ReleaseGuard(GuardHandle) override {}

  bool GetFolderIdentity(const PathString& path, FileIdentity* identity) override {
    // Backup semantics open a folder; without FILE_FLAG_OPEN_REPARSE_POINT a junction leads to
    // its target.
    HANDLE folder = CreateFileW(ExtendedPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return Fail(), false;
    BY_HANDLE_FILE_INFORMATION data;
    bool ok = GetFileInformationByHandle(folder, &data) != 0;
    if (!ok) Fail();
    CloseHandle(folder);
    if (!ok) return false;
    *identity = IdentityOf(data);
    return true;
  }

  bool DescribePath(const PathString& path, FileInformation* info) override {
    // Reading attributes and owners only (READ_CONTROL, as in DescribeIn), sharing everything,
    // conflicts with no other program's handle; the reparse-point flag describes a symbolic link
    // or junction itself instead of its target.
    const PathString extended = ExtendedPath(path);
    const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE file = CreateFileW(extended.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                              nullptr, OPEN_EXISTING, flags, nullptr);
    const bool owned = file != INVALID_HANDLE_VALUE;
    if (!owned && GetLastError() == ERROR_ACCESS_DENIED) {
      file = CreateFileW(extended.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return Fail(), false;
    DWORD code = Describe(file, info, owned ? &owners_ : nullptr);
    CloseHandle(file);
    if (code != 0) return FailWith(code), false;
    return true;
  }

  void ReadBatch(const ReadRequest* requests, ReadAnswer* answers, size_t count) override {
    ReadOneByOne(*this, requests, answers, count);
  }

  // The single-file reading calls its batches are made with (see ReadOneByOne).
  ReadingHandle OpenReading(const FolderPlace* folder, const PathString& name,
                            FileInformation* info) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (folder == nullptr) {
      // Through the system's cache, so that reads at any offset and alignment work.
      file = CreateFileW(ExtendedPath(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) return kInvalidReading;
    } else {
      std::shared_ptr<void> open = readingFolders_.Reach(*folder);
      if (!open || !IsPlainName(name) ||
          OpenIn(open.get(), name, FILE_GENERIC_READ, FILE_SHARE_READ,
                 FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &file) != 0) {
        return kInvalidReading;
      }
    }
    // Both opens are for reading, which holds READ_CONTROL.
    if (GetFileType(file) != FILE_TYPE_DISK ||
        (info != nullptr && Describe(file, info, &owners_) != 0)) {
      CloseHandle(file);
      return kInvalidReading;
    }
    return FromHandle(file);
  }

  // The folder is reached and checked either way: the handle-relative open has no other path.
  ReadingHandle OpenReadingUnchecked(const FolderPlace* folder, const PathString& name) {
    return OpenReading(folder, name, nullptr);
  }

  bool DescribeReading(ReadingHandle file, const PathString&, FileInformation* info) {
    return file != kInvalidReading && Describe(ToHandle(file), info, &owners_) == 0;
  }

  int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count) {
    // The offset travels with each call, so threads never share a file position. A short read
    // is the end of the file, as fs.h lets it be.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD read = 0;
    if (!ReadFile(ToHandle(file), buffer, count, &read, &at)) {
      return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return read;
  }

  void CloseReading(ReadingHandle file) { CloseHandle(ToHandle(file)); }

  // A file gives back its size here, as its description tells.
  bool VolumeSharesBlocks(uint64_t volume) override { return (void)volume, false; }

  uint32_t ProcessorCount() override {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwNumberOfProcessors > 0 ? system.dwNumberOfProcessors : 1;
  }

  uint32_t LastError() override { return errors_.Get(); }

  uint32_t TickCount() override { return GetTickCount(); }

 private:
  // Takes the system's code at once, before any other call can change it.
  void Fail() { errors_.Set(GetLastError()); }
  void FailWith(uint32_t code) { errors_.Set(code); }
  void FailStatus(NTSTATUS status) { errors_.Set(RtlNtStatusToDosError(status)); }

  SearchHandle Keep(std::unique_ptr<Search> search) {
    SearchHandle handle = nextSearch_++;
    searches_[handle] = std::move(search);
    return handle;
  }

  // Opens `name` in the open folder `folder`, never following a link at that name. False, with
  // the last error set, when it cannot.
  bool OpenName(FolderHandle folder, const PathString& name, ACCESS_MASK access, ULONG share,
                ULONG options, HANDLE* file) {
    DWORD code = OpenNameCode(folder, name, access, share, options, file);
    if (code != 0) return FailWith(code), false;
    return true;
  }

  // As OpenName, but returns 0 or the code of the failure, leaving the last error as it was.
  DWORD OpenNameCode(FolderHandle folder, const PathString& name, ACCESS_MASK access, ULONG share,
                     ULONG options, HANDLE* file) {
    {
      std::lock_guard<std::mutex> lock(foldersMutex_);
      if (folders_.count(folder) == 0) return ERROR_INVALID_HANDLE;
    }
    if (!IsPlainName(name)) return ERROR_INVALID_NAME;
    NTSTATUS status =
        OpenIn(ToHandle(folder), name, access, share, options | FILE_OPEN_REPARSE_POINT, file);
    return status != 0 ? RtlNtStatusToDosError(status) : 0;
  }

  // Whether the open folder's path still leads to it, checked right before a call changes a
  // name in it. The handle-relative calls land in the open folder on Windows; Wine carries
  // them out on the folder's path, which a rename of a folder above it would lead elsewhere.
  // The rest of ShareIn once both files are held: compares their bytes, then clones the source's
  // extents into the target and puts the target's times back. 0 or the code of the failure.
  DWORD CloneHeld(HANDLE source, HANDLE target, int64_t size) {
    FileInformation sourceInfo;
    FileInformation targetInfo;
    DWORD code = Describe(source, &sourceInfo, nullptr);
    if (code == 0) code = Describe(target, &targetInfo, nullptr);
    if (code != 0) return code;
    if (sourceInfo.identity.volume != targetInfo.identity.volume) return ERROR_NOT_SAME_DEVICE;
    if (sourceInfo.size != size || targetInfo.size != size) return kErrorNotSame;
    constexpr DWORD kChunk = 1048576;
    std::vector<uint8_t> bytesA(kChunk);
    std::vector<uint8_t> bytesB(kChunk);
    for (int64_t offset = 0; offset < size; offset += kChunk) {
      DWORD want = static_cast<DWORD>(std::min<int64_t>(kChunk, size - offset));
      DWORD gotA = 0;
      DWORD gotB = 0;
      if (!ReadAtOffset(source, offset, bytesA.data(), want, &gotA) ||
          !ReadAtOffset(target, offset, bytesB.data(), want, &gotB)) {
        return GetLastError();
      }
      if (gotA != want || gotB != want || std::memcmp(bytesA.data(), bytesB.data(), want) != 0) {
        return kErrorNotSame;
      }
    }
    FILE_BASIC_INFO times{};
    if (!GetFileInformationByHandleEx(target, FileBasicInfo, &times, sizeof times)) {
      return GetLastError();
    }
    // Ranges must begin and end at a cluster, but for the last, which may end past the end of
    // the file.
    IntegrityInformation integrity{};
    DWORD returned = 0;
    if (!DeviceIoControl(target, kGetIntegrityInformation, nullptr, 0, &integrity, sizeof integrity,
                         &returned, nullptr) ||
        integrity.clusterSize == 0) {
      return GetLastError() != 0 ? GetLastError() : kErrorCannotShare;
    }
    const int64_t cluster = integrity.clusterSize;
    const int64_t rounded = (size + cluster - 1) / cluster * cluster;
    constexpr int64_t kRange = int64_t{1} << 30;
    for (int64_t offset = 0; offset < rounded; offset += kRange) {
      DuplicateExtents extents{};
      extents.fileHandle = source;
      extents.sourceOffset.QuadPart = offset;
      extents.targetOffset.QuadPart = offset;
      extents.byteCount.QuadPart = std::min(kRange, rounded - offset);
      if (!DeviceIoControl(target, kDuplicateExtentsToFile, &extents, sizeof extents, nullptr, 0,
                           &returned, nullptr)) {
        return GetLastError();
      }
    }
    // Cloning counts as a write; the file's content is what it was, and so are its times.
    FILE_BASIC_INFO back = times;
    back.FileAttributes = 0;
    SetFileInformationByHandle(target, FileBasicInfo, &back, sizeof back);
    return 0;
  }

  // Reads `count` bytes at `offset` of `file`, opened for synchronous reads.
  static bool ReadAtOffset(HANDLE file, int64_t offset, void* buffer, DWORD count, DWORD* read) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return ReadFile(file, buffer, count, read, &at) != 0;
  }

  bool StillThere(FolderHandle folder) {
    FolderPlace place;
    {
      std::lock_guard<std::mutex> lock(foldersMutex_);
      auto held = folders_.find(folder);
      if (held == folders_.end()) return FailWith(ERROR_INVALID_HANDLE), false;
      place = held->second;
    }
    HANDLE again;
    FileIdentity identity;
    if (Reach(place, kShareAll, &again, &identity) != 0) {
      return FailWith(kErrorNotAsListed), false;
    }
    CloseHandle(again);
    return true;
  }

  // The rest of RenameOverIn once `*target` holds the file named `to`: checks its stamp, then
  // renames `from` over it, closing `*target` first (setting it to INVALID_HANDLE_VALUE) where
  // the system cannot replace a file that is open.
  bool RenameOverHeld(HANDLE folder, const PathString& from, const PathString& to,
                      const FileStamp& expected, HANDLE* target) {
    FileInformation shown;
    // Only the stamp and attributes count here.
    DWORD code = Describe(*target, &shown, nullptr);
    if (code != 0) return FailWith(code), false;
    if (StampOf(shown) != expected) return FailWith(kErrorNotAsListed), false;
    // Windows refuses to replace a read-only file. Said here, through the held handle, so that
    // every file system (and Wine, which would replace it) answers alike.
    if (shown.attributes & FILE_ATTRIBUTE_READONLY) return FailWith(ERROR_ACCESS_DENIED), false;
    HANDLE source;
    NTSTATUS status = OpenIn(folder, from, DELETE, kShareAll,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &source);
    if (status != 0) return FailStatus(status), false;
    // POSIX semantics replace a file that is open, the held handle included.
    status = SetName(source, kFileRenameInformationEx,
                     kRenameReplaceIfExists | kRenamePosixSemantics, folder, to);
    if (status == kStatusNotImplemented || status == kStatusInvalidInfoClass ||
        status == kStatusNotSupported || status == kStatusInvalidParameter) {
      // An older system, another file system or Wine: the file must be closed to be replaced.
      CloseHandle(*target);
      *target = INVALID_HANDLE_VALUE;
      status = SetName(source, FileRenameInformation, TRUE, folder, to);
      // Not read-only, as seen above: another program has the file open.
      if (status == kStatusAccessDenied) status = kStatusSharingViolation;
    }
    CloseHandle(source);
    if (status != 0) return FailStatus(status), false;
    return true;
  }

  ThreadErrors errors_;
  std::unordered_map<SearchHandle, std::unique_ptr<Search>> searches_;
  SearchHandle nextSearch_ = 1;
  // The open folders, with the place each was reached as and the identity found there; any
  // thread opens and closes folders.
  std::mutex foldersMutex_;
  std::unordered_map<FolderHandle, FolderPlace> folders_;
  ReadingFolders readingFolders_;
  // Shared by every call that describes a file, so that all of them number owners alike.
  OwnerNumbers owners_;
};

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

// The system's codes ErrorKind reads, the first of each kind the one ErrorCodeOf gives.
constexpr ErrorKindRow kErrorKinds[] = {
    {ERROR_SUCCESS, FsError::kNone},
    {ERROR_FILE_NOT_FOUND, FsError::kNotFound},
    {ERROR_PATH_NOT_FOUND, FsError::kNotFound},
    {ERROR_ALREADY_EXISTS, FsError::kExists},
    {ERROR_FILE_EXISTS, FsError::kExists},
    {ERROR_NOT_SAME_DEVICE, FsError::kCrossDevice},
    {ERROR_ACCESS_DENIED, FsError::kAccessDenied},
    {ERROR_DISK_FULL, FsError::kNoSpace},
    {ERROR_HANDLE_DISK_FULL, FsError::kNoSpace},
    {kErrorDiskQuotaExceeded, FsError::kNoSpace},
    {ERROR_GEN_FAILURE, FsError::kOther},
};

}  // namespace

FsError ErrorKind(uint32_t code) {
  return KindByTable(code, kErrorKinds, sizeof kErrorKinds / sizeof kErrorKinds[0]);
}

uint32_t ErrorCodeOf(FsError kind) {
  return CodeByTable(kind, kErrorKinds, sizeof kErrorKinds / sizeof kErrorKinds[0],
                     ERROR_GEN_FAILURE);
}

std::unique_ptr<FileSystem> CreateSystemFileSystem(bool) {
  return std::make_unique<Win32FileSystem>();
}

std::unique_ptr<FileSystem> CreateSystemFileSystem() { return std::make_unique<Win32FileSystem>(); }

}  // namespace ostrabel
