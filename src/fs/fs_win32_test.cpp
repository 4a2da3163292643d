// The Windows layer on the real disk (under Wine in CI): the codes and results the phases rely on.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "detect/compare_buffer.h"
#include "fs/fs.h"

namespace ostrabel {
namespace {

// A folder of its own below `base`, removed with its contents at destruction.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::wstring& base) {
    for (unsigned attempt = GetTickCount();; ++attempt) {
      path_ = base + L"ostrabel-fs-" + std::to_wstring(attempt);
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

  void Write(const std::wstring& name, const std::string& content) const {
    HANDLE file = CreateFileW((*this / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_EQ(written, content.size());
  }

  std::string Read(const std::wstring& name) const {
    HANDLE file = CreateFileW((*this / name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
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
    return GetFileAttributesW((*this / name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  static void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = folder + L"\\" + name;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path);
        } else {
          DeleteFileW(path.c_str());
        }
      } while (FindNextFileW(search, &data));
      FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
  }

  std::wstring path_;
};

std::wstring TempBase() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  return std::wstring(buffer, length);
}

// A folder of the command line, whatever its path names.
FolderPlace Named(const std::wstring& path) {
  FolderPlace place;
  place.path = path;
  place.rootLength = path.size();
  return place;
}

class Win32FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.ok()); }

  // The scratch folder, held open by the layer for calls on its names.
  FolderHandle Here() {
    if (here_ == kInvalidFolder) here_ = fs->OpenFolder(Named(folder.path()));
    return here_;
  }

  // Declared first, so that the layer lets the folder go before it is removed.
  ScratchFolder folder{TempBase()};
  std::unique_ptr<FileSystem> fs = CreateSystemFileSystem();

 private:
  FolderHandle here_ = kInvalidFolder;
};

TEST_F(Win32FileSystemTest, ASearchListsTheDotsAndEveryNameThenEndsWithNoMoreFiles) {
  folder.Write(L"b.txt", "bb");
  folder.Write(L"a.txt", "a");
  DirectoryEntry entry;
  SearchHandle search = fs->FindFirst(folder.path() + L"\\*", &entry);
  ASSERT_NE(search, kInvalidSearch);
  std::wstring names = entry.name;
  int64_t sizeOfB = -1;
  while (fs->FindNext(search, &entry)) {
    names += L"|" + entry.name;
    if (entry.name == L"b.txt") sizeOfB = entry.size();
  }
  EXPECT_EQ(fs->LastError(), kErrorNoMoreFiles);
  fs->FindClose(search);
  EXPECT_EQ(fs->LastError(), kErrorNoMoreFiles);
  EXPECT_EQ(names, L".|..|a.txt|b.txt");
  EXPECT_EQ(sizeOfB, 2);
}

TEST_F(Win32FileSystemTest, EachFailureLeavesTheSystemsCodeForIt) {
  folder.Write(L"file", "x");
  const std::wstring missing = folder / L"missing";
  DirectoryEntry entry;
  struct Case {
    const char* what;
    std::function<bool()> fails;
    DWORD code;
  } cases[] = {
      {"search of a missing folder",
       [&] { return fs->FindFirst(missing + L"\\*", &entry) == kInvalidSearch; },
       ERROR_PATH_NOT_FOUND},
      {"open of a missing file", [&] { return fs->OpenRead(missing) == kInvalidFile; },
       ERROR_FILE_NOT_FOUND},
      {"a missing folder", [&] { return fs->OpenFolder(Named(missing)) == kInvalidFolder; },
       ERROR_FILE_NOT_FOUND},
      {"link of a missing file", [&] { return !fs->LinkIn(Here(), L"missing", Here(), L"f"); },
       ERROR_FILE_NOT_FOUND},
      {"delete of a missing file", [&] { return !fs->DeleteIn(Here(), L"missing"); },
       ERROR_FILE_NOT_FOUND},
      {"attributes of a missing file",
       [&] { return !fs->SetAttributesNormalIn(Here(), L"missing"); }, ERROR_FILE_NOT_FOUND},
      {"a swap of two names", [&] { return !fs->ExchangeIn(Here(), L"file", L"other"); },
       kErrorCannotExchange},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(fs->LastError(), c.code) << c.what;
  }
}

TEST_F(Win32FileSystemTest, ARenameReplacesOnlyTheFileItWasToldOf) {
  folder.Write(L"new", "new");
  folder.Write(L"old", "old");
  FileInformation old;
  ASSERT_TRUE(fs->DescribeIn(Here(), L"old", &old));
  FileStamp changed = StampOf(old);
  changed.changeTime += 1;
  EXPECT_FALSE(fs->RenameOverIn(Here(), L"new", L"old", changed));
  EXPECT_EQ(fs->LastError(), kErrorNotAsListed);
  EXPECT_EQ(folder.Read(L"old"), "old");
  EXPECT_TRUE(fs->RenameOverIn(Here(), L"new", L"old", StampOf(old)));
  EXPECT_EQ(folder.Read(L"old"), "new");
  EXPECT_FALSE(folder.Exists(L"new"));
}

TEST_F(Win32FileSystemTest, AFolderThatIsNoLongerTheOneListedIsRefused) {
  ASSERT_TRUE(CreateDirectoryW((folder / L"sub").c_str(), nullptr));
  FolderPlace sub = Named(folder / L"sub");
  FolderHandle first = fs->OpenFolder(sub);
  ASSERT_NE(first, kInvalidFolder);
  FileInformation info;
  ASSERT_TRUE(fs->DescribeIn(first, L".", &info));
  fs->CloseFolder(first);
  sub.listed = true;
  sub.identity = info.identity;
  ASSERT_TRUE(MoveFileW((folder / L"sub").c_str(), (folder / L"moved").c_str()));
  ASSERT_TRUE(CreateDirectoryW((folder / L"sub").c_str(), nullptr));
  EXPECT_EQ(fs->OpenFolder(sub), kInvalidFolder);
  EXPECT_EQ(fs->LastError(), kErrorNotAsListed);
}

TEST_F(Win32FileSystemTest, ALinkIsASecondNameOfOneFile) {
  folder.Write(L"keep", "shared");
  ASSERT_TRUE(fs->LinkIn(Here(), L"keep", Here(), L"replace"));
  EXPECT_EQ(folder.Read(L"replace"), "shared");
  FileHandle a = fs->OpenRead(folder / L"keep");
  FileHandle b = fs->OpenRead(folder / L"replace");
  ASSERT_NE(a, kInvalidFile);
  ASSERT_NE(b, kInvalidFile);
  FileInformation infoA;
  FileInformation infoB;
  EXPECT_TRUE(fs->GetInformation(a, &infoA));
  EXPECT_TRUE(fs->GetInformation(b, &infoB));
  fs->Close(a);
  fs->Close(b);
  EXPECT_EQ(infoA.identity, infoB.identity);
  EXPECT_EQ(infoA.size, 6);
  // The existing name stays the file's; a link never lands on an existing name.
  EXPECT_FALSE(fs->LinkIn(Here(), L"keep", Here(), L"replace"));
  EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
  FileInformation described;
  ASSERT_TRUE(fs->DescribeIn(Here(), L"keep", &described));
  EXPECT_EQ(described.linkCount, 2u);
}

TEST_F(Win32FileSystemTest, ANameIsDescribedAsItsOpenFileEvenWhileAnotherProgramWritesToIt) {
  folder.Write(L"file", "twelve bytes");
  FileHandle opened = fs->OpenRead(folder / L"file");
  ASSERT_NE(opened, kInvalidFile);
  FileInformation before;
  ASSERT_TRUE(fs->GetInformation(opened, &before));
  fs->Close(opened);
  FileInformation described;
  ASSERT_TRUE(fs->DescribePath(folder / L"file", &described));
  EXPECT_EQ(StampOf(described), StampOf(before));

  // A writer that shares nothing keeps every reader out, but not a look at the file's stamp.
  HANDLE writer = CreateFileW((folder / L"file").c_str(), GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fs->OpenRead(folder / L"file"), kInvalidFile);
  SetFilePointer(writer, 0, nullptr, FILE_END);
  DWORD written = 0;
  WriteFile(writer, "!", 1, &written, nullptr);
  EXPECT_TRUE(fs->DescribePath(folder / L"file", &described));
  EXPECT_EQ(described.size, 13);
  EXPECT_NE(StampOf(described), StampOf(before));
  CloseHandle(writer);

  EXPECT_FALSE(fs->DescribePath(folder / L"missing", &described));
  EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32FileSystemTest, TwoFilesOfEqualContentAreNotOneFile) {
  folder.Write(L"a", "same");
  folder.Write(L"b", "same");
  FileHandle a = fs->OpenRead(folder / L"a");
  FileHandle b = fs->OpenRead(folder / L"b");
  FileInformation infoA;
  FileInformation infoB;
  ASSERT_TRUE(fs->GetInformation(a, &infoA));
  ASSERT_TRUE(fs->GetInformation(b, &infoB));
  fs->Close(a);
  fs->Close(b);
  EXPECT_EQ(infoA.identity.volume, infoB.identity.volume);
  EXPECT_NE(infoA.identity, infoB.identity);
}

TEST_F(Win32FileSystemTest, ALinkToAnotherVolumeIsRefused) {
  // Wine's drive Z: is the root of the machine; /dev/shm is another file system than the prefix.
  ScratchFolder other(L"Z:\\dev\\shm\\");
  if (!other.ok()) GTEST_SKIP() << "no second file system at Z:\\dev\\shm";
  folder.Write(L"keep", "data");
  FolderHandle there = fs->OpenFolder(Named(other / L""));
  EXPECT_FALSE(fs->LinkIn(Here(), L"keep", there, L"replace"));
  EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_NOT_SAME_DEVICE));
  EXPECT_FALSE(other.Exists(L"replace"));
}

TEST_F(Win32FileSystemTest, AReadOnlyFileIsDeletedOnlyAfterItsAttributesAreCleared) {
  folder.Write(L"backup", "x");
  ASSERT_TRUE(SetFileAttributesW((folder / L"backup").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(fs->DeleteIn(Here(), L"backup"));
  EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(folder.Exists(L"backup"));
  EXPECT_TRUE(fs->SetAttributesNormalIn(Here(), L"backup"));
  EXPECT_TRUE(fs->DeleteIn(Here(), L"backup"));
  EXPECT_FALSE(folder.Exists(L"backup"));
}

TEST_F(Win32FileSystemTest, UnbufferedReadsFillAlignedChunksAndReturnTheRestAtTheEnd) {
  std::string content(5000, 'x');
  content[4095] = 'y';
  content[4999] = 'z';
  folder.Write(L"file", content);
  std::unique_ptr<CompareBuffer> buffer = CompareBuffer::Create(8192, kReadAlignment);
  ASSERT_NE(buffer, nullptr);
  FileHandle file = fs->OpenRead(folder / L"file");
  ASSERT_NE(file, kInvalidFile);
  EXPECT_EQ(fs->Read(file, buffer->data(), 4096), 4096u);
  EXPECT_EQ(buffer->data()[4095], 'y');
  EXPECT_EQ(fs->Read(file, buffer->data(), 8192), 904u);
  EXPECT_EQ(buffer->data()[903], 'z');
  EXPECT_EQ(fs->Read(file, buffer->data(), 8192), 0u);
  fs->Close(file);
}

TEST_F(Win32FileSystemTest, OnlyFilesOnDiskAreOpenedForReading) {
  ASSERT_TRUE(CreateDirectoryW((folder / L"sub").c_str(), nullptr));
  // "nul" inside a path names the null device, never a file in the folder.
  const std::wstring refused[] = {folder / L"sub", folder / L"nul"};
  for (const std::wstring& path : refused) {
    FileHandle file = fs->OpenRead(path);
    EXPECT_EQ(file, kInvalidFile) << std::string(path.begin(), path.end());
    if (file != kInvalidFile) fs->Close(file);
    EXPECT_NE(fs->LastError(), 0u);
  }
}

TEST_F(Win32FileSystemTest, AFolderHasOneIdentityUnderEverySpelling) {
  ASSERT_TRUE(CreateDirectoryW((folder / L"sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((folder / L"other").c_str(), nullptr));
  FileIdentity plain;
  FileIdentity dotted;
  FileIdentity other;
  ASSERT_TRUE(fs->GetFolderIdentity(folder / L"sub", &plain));
  ASSERT_TRUE(fs->GetFolderIdentity(folder / L"other\\..\\sub\\", &dotted));
  ASSERT_TRUE(fs->GetFolderIdentity(folder / L"other", &other));
  EXPECT_EQ(plain, dotted);
  EXPECT_NE(plain, other);
  EXPECT_FALSE(fs->GetFolderIdentity(folder / L"missing", &other));
  EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace ostrabel
