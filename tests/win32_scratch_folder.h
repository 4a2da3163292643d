// A scratch folder on a Windows disk for the Windows test programs, which share no library: the
// unit tests and the Ctrl-C test.
#ifndef OSTRABEL_TESTS_WIN32_SCRATCH_FOLDER_H_
#define OSTRABEL_TESTS_WIN32_SCRATCH_FOLDER_H_

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrabel {

// `path`, a full path, in the form the system takes at any length.
inline std::wstring Long(const std::wstring& path) { return L"\\\\?\\" + path; }

// A folder of its own below `base`, named after `prefix`, removed with its contents at
// destruction. Its own calls reach names at any depth.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::wstring& base, const std::wstring& prefix = L"ostrabel-fs-") {
    for (unsigned attempt = GetTickCount();; ++attempt) {
      path_ = base + prefix + std::to_wstring(attempt);
      if (CreateDirectoryW(path_.c_str(), nullptr)) break;
      if (GetLastError() != ERROR_ALREADY_EXISTS) {
        path_.clear();
        break;
      }
    }
  }
  ~ScratchFolder() {
    if (!path_.empty()) RemoveTree(path_);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }
  const std::wstring& path() const { return path_; }

  // Writes a new file, and the folders above it.
  void Write(const std::wstring& name, const std::string& content) const {
    for (size_t at = name.find(L'\\'); at != std::wstring::npos; at = name.find(L'\\', at + 1)) {
      CreateDirectoryW(Long(*this / name.substr(0, at)).c_str(), nullptr);
    }
    HANDLE file = CreateFileW(Long(*this / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(written, content.size());
  }

  std::string Read(const std::wstring& name) const {
    HANDLE file = CreateFileW(Long(*this / name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) {
      content.append(chunk, read);
    }
    CloseHandle(file);
    return content;
  }

  bool Exists(const std::wstring& name) const {
    return GetFileAttributesW(Long(*this / name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  void Mkdir(const std::wstring& name) const {
    ASSERT_TRUE(CreateDirectoryW(Long(*this / name).c_str(), nullptr)) << GetLastError();
  }

  // The file index of a name, 0 when it cannot be opened.
  uint64_t Index(const std::wstring& name) const {
    HANDLE file = CreateFileW(Long(*this / name).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION data;
    uint64_t index = 0;
    if (GetFileInformationByHandle(file, &data)) {
      index = static_cast<uint64_t>(data.nFileIndexHigh) << 32 | data.nFileIndexLow;
    }
    CloseHandle(file);
    return index;
  }

  // Every file below the folder or its folder `below`, relative, in the order the system lists
  // them.
  std::vector<std::wstring> Files(const std::wstring& below = L"") const {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW data;
    HANDLE search =
        FindFirstFileW(Long((below.empty() ? path_ : *this / below) + L"\\*").c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring relative = below.empty() ? name : below + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        for (const std::wstring& file : Files(relative)) files.push_back(file);
      } else {
        files.push_back(relative);
      }
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return files;
  }

 private:
  static void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(Long(folder + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = folder + L"\\" + name;
        SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        // A link to a folder is the test's own to remove (FolderLink): never its target's files.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path);
        } else {
          DeleteFileW(Long(path).c_str());
        }
      } while (FindNextFileW(search, &data));
      FindClose(search);
    }
    RemoveDirectoryW(Long(folder).c_str());
  }

  std::wstring path_;
};

// The folder for temporary files, with its final separator.
inline std::wstring TempBase() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  return std::wstring(buffer, length);
}

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_WIN32_SCRATCH_FOLDER_H_
