// The resources of ostrabel.exe: what Windows shows in the file's properties and as its icon.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/version.h"

namespace ostrabel {
namespace {

// The program as this test sees it: the build machine's path, which Wine shows on drive Z:.
std::wstring ProgramFile() {
  std::string host = OSTRABEL_PROGRAM_FILE;
  // Only a path that begins with "/" gets the drive: "/build/x.exe" becomes "Z:\build\x.exe",
  // while one with a drive letter just has its slashes turned.
  std::wstring path = host.rfind('/', 0) == 0 ? L"Z:" : L"";
  for (char c : host) path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return path;
}

// Widens byte by byte, so the text has to be ASCII.
std::wstring Wide(const char* ascii) { return std::wstring(ascii, ascii + strlen(ascii)); }

TEST(ProgramResourcesTest, TheVersionRecordShowsTheBannersVersion) {
  const std::wstring program = ProgramFile();
  DWORD ignored = 0;
  // The first call only gives the size of the record, and zero means that it could not be found or
  // read.
  DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version record, error " << GetLastError();
  std::vector<char> record(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, record.data()));

  // VerQueryValueW hands out pointers into `record`, which therefore has to outlive `fixed` and
  // each `value` below.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  const WORD numbers[] = {OSTRABEL_VERSION_NUMBERS};
  // The high word holds the first number and the low word the second: 1.2 is stored as 0x00010002.
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), numbers[0]);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), numbers[1]);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  const struct {
    const wchar_t* name;
    std::wstring expected;
  } strings[] = {
      {L"FileVersion", Wide(OSTRABEL_VERSION_TEXT)},
      {L"ProductVersion", Wide(OSTRABEL_VERSION_TEXT)},
      {L"ProductName", L"Ostrabel"},
      {L"LegalCopyright", Wide(OSTRABEL_CREDITS_TEXT)},
      {L"OriginalFilename", L"ostrabel.exe"},
  };
  for (const auto& s : strings) {
    wchar_t* value = nullptr;
    // The block is named by language and code page, four hex digits each, and has to be spelled as
    // in the program's resources or the lookup fails.
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + s.name;
    ASSERT_TRUE(
        VerQueryValueW(record.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
        << std::string(key.begin(), key.end());
    EXPECT_EQ(std::wstring(value), s.expected) << std::string(key.begin(), key.end());
  }
  // The checks above take their expected values from macros and follow any change to them; this
  // literal does not, and has to be edited with each new version.
  EXPECT_EQ(Wide(OSTRABEL_VERSION_TEXT), L"1.2a");
}

TEST(ProgramResourcesTest, TheIconHoldsTheSizesWindowsShows) {
  // Loaded as data, the program's resources can be read without running any of its code.
  HMODULE module = LoadLibraryExW(ProgramFile().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  // The group's directory: three words, then one 14-byte record per image, its width first
  // (0 standing for 256).
  const BYTE* directory = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
  ASSERT_NE(directory, nullptr);
  // The count is the third word, at byte 4, and the records begin at byte 6, so the width of image
  // 2 is at 6 + 14 * 2 = 34.
  WORD count = *reinterpret_cast<const WORD*>(directory + 4);
  std::vector<int> sides;
  for (WORD i = 0; i < count; ++i) {
    int side = directory[6 + 14 * i];
    sides.push_back(side == 0 ? 256 : side);
  }
  // LoadImageW stretches another image when the size asked for is absent, so its success alone
  // would not prove that the size is there. The directory shows that, and the load shows that an
  // icon can be made from it.
  for (int side : {16, 32, 48, 256}) {
    EXPECT_NE(std::find(sides.begin(), sides.end(), side), sides.end()) << side;
    HICON icon = static_cast<HICON>(
        LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
    EXPECT_NE(icon, nullptr) << side;
    if (icon != nullptr) DestroyIcon(icon);
  }
  // `directory` points into the module, so this comes after its last use.
  FreeLibrary(module);
}

TEST(ProgramResourcesTest, TheManifestAsksForLongPathsNamesTheSupportedWindowsAndNoElevation) {
  HMODULE module = LoadLibraryExW(ProgramFile().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  // Type 24 is that of manifests, and 1 is the id that a program's own manifest has.
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(resource, nullptr) << "no application manifest";
  const char* text = static_cast<const char*>(LockResource(LoadResource(module, resource)));
  ASSERT_NE(text, nullptr);
  // The resource has no terminating zero, so its size is passed, and the text is copied before
  // FreeLibrary takes the memory away.
  const std::string manifest(text, SizeofResource(module, resource));
  FreeLibrary(module);
  const char* lines[] = {
      "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
      "</longPathAware>",
      "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
      "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",  // 10 and 11
      "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",  // 8.1
      "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>",  // 8
      "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>",  // 7
  };
  // The match is on exact text, so a change of spacing or attribute order in the manifest fails
  // here even where its meaning stays the same.
  for (const char* line : lines) EXPECT_NE(manifest.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace ostrabel
