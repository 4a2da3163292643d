// The cache store on Windows: the folder made where it is missing, files replaced whole, none
// left half-written or under a temporary name, and the user's folder found in the environment.
#include "fs/cache_store.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32_scratch_folder.h"

namespace ostrabel {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The names in `folder`, "." and ".." left out.
std::vector<std::wstring> Names(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Long(folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

TEST(CacheStoreWin32Test, MakesTheFolderAndReplacesFilesWhole) {
  ScratchFolder scratch{TempBase()};
  ASSERT_TRUE(scratch.ok());
  const std::wstring parent = scratch / L"Local";
  const std::wstring folder = parent + L"\\Ostrabel";
  CacheFolderFault fault = CacheFolderFault::kSystem;
  uint32_t error = 0;
  auto store = OpenCacheStore(folder, &parent, &fault, &error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_EQ(fault, CacheFolderFault::kNone);
  ASSERT_TRUE(store->Write(L"volume", Bytes("first"), &error)) << error;
  ASSERT_TRUE(store->Write(L"volume", Bytes("second, longer"), &error)) << error;
  std::vector<uint8_t> read;
  EXPECT_EQ(store->Read(L"volume", 100, &read, &error), CacheRead::kRead);
  EXPECT_EQ(read, Bytes("second, longer"));
  EXPECT_EQ(store->Read(L"volume", 13, &read, &error), CacheRead::kTooLarge);
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(store->Read(L"other", 100, &read, &error), CacheRead::kMissing);
  EXPECT_EQ(Names(folder), std::vector<std::wstring>{L"volume"});
  // A second store of the same folder, as a second run has, replaces the file too.
  auto second = OpenCacheStore(folder, nullptr, &fault, &error);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Write(L"volume", Bytes("third"), &error)) << error;
  EXPECT_EQ(store->Read(L"volume", 100, &read, &error), CacheRead::kRead);
  EXPECT_EQ(read, Bytes("third"));
  // A folder at the file's name is no file to read.
  scratch.Mkdir(L"Local\\Ostrabel\\folder");
  EXPECT_EQ(store->Read(L"folder", 100, &read, &error), CacheRead::kFailed);
}

TEST(CacheStoreWin32Test, RefusesAFileInPlaceOfTheFolder) {
  ScratchFolder scratch{TempBase()};
  ASSERT_TRUE(scratch.ok());
  scratch.Write(L"file", "x");
  CacheFolderFault fault = CacheFolderFault::kNone;
  uint32_t error = 0;
  EXPECT_EQ(OpenCacheStore(scratch / L"file", nullptr, &fault, &error), nullptr);
  EXPECT_EQ(fault, CacheFolderFault::kSystem);
  EXPECT_EQ(OpenCacheStore(scratch / L"missing\\below", nullptr, &fault, &error), nullptr);
  EXPECT_EQ(fault, CacheFolderFault::kSystem);
}

TEST(CacheStoreWin32Test, FindsTheUsersCacheFolderInTheEnvironment) {
  wchar_t saved[32768];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 32768);
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\u\\AppData\\Local\\");
  PathString parent;
  EXPECT_EQ(DefaultCacheFolder(&parent), L"C:\\Users\\u\\AppData\\Local\\Ostrabel");
  EXPECT_EQ(parent, L"C:\\Users\\u\\AppData\\Local");
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_EQ(DefaultCacheFolder(&parent), L"");
  SetEnvironmentVariableW(L"LOCALAPPDATA", length > 0 ? saved : nullptr);
}

}  // namespace
}  // namespace ostrabel
