// What the Windows layer hands to the system for each kind of path the program builds or is given.
#include "fs/win32/extended_path.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace ostrabel {
namespace {

// Cuts each character to a char so that a failed check prints readable text. Only ASCII comes
// through unchanged, which covers the literals in the tables.
std::string Narrow(const PathString& text) { return std::string(text.begin(), text.end()); }

// The current folder, without a trailing separator unless it is a drive's root.
PathString CurrentFolder() {
  wchar_t buffer[MAX_PATH + 1];
  // On success the length leaves out the terminating null, so it is the number of characters to
  // copy.
  DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, buffer);
  return PathString(buffer, length);
}

// `folder` must not be empty, since back() is read first. An empty `name` just closes the folder
// with a separator: "C:\work" gives "C:\work\", and "C:\" stays as it is.
PathString Joined(const PathString& folder, const PathString& name) {
  return folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

TEST(ExtendedPathTest, EachPathIsHandedOverInItsFullExtendedForm) {
  const PathString here = CurrentFolder();
  // The rows built from `drive` expect the tests to run in a folder on a drive letter, where the
  // first two characters are such as "C:".
  const PathString drive = here.substr(0, 2);
  const PathString extended = L"\\\\?\\";
  const struct {
    const char* what;
    PathString given;
    PathString handed;
  } cases[] = {
      {"a drive path", L"C:\\photos\\2024", L"\\\\?\\C:\\photos\\2024"},
      {"the root of a drive", L"C:\\", L"\\\\?\\C:\\"},
      {"a trailing separator", L"C:\\photos\\", L"\\\\?\\C:\\photos\\"},
      {". and ..", L"C:\\photos\\.\\2024\\..\\2025", L"\\\\?\\C:\\photos\\2025"},
      {".. above the root", L"C:\\..\\photos", L"\\\\?\\C:\\photos"},
      {"forward slashes", L"C:/photos/2024/", L"\\\\?\\C:\\photos\\2024\\"},
      {"trailing dots and blanks of the last name", L"C:\\photos\\2024. .",
       L"\\\\?\\C:\\photos\\2024"},
      {"a share", L"\\\\server\\share\\photos\\..\\music", L"\\\\?\\UNC\\server\\share\\music"},
      {"a share with forward slashes", L"//server/share/photos",
       L"\\\\?\\UNC\\server\\share\\photos"},
      {"a relative path", L"photos\\2024", extended + Joined(here, L"photos\\2024")},
      {"the current folder", L".", extended + here},
      {"a path from the root of the current drive", L"\\photos", extended + drive + L"\\photos"},
      {"the current folder of a drive", drive, extended + Joined(here, L"")},
      {"a path already extended, left as it is", L"\\\\?\\C:\\photos\\..\\x. ",
       L"\\\\?\\C:\\photos\\..\\x. "},
      {"a share already extended", L"\\\\?\\UNC\\server\\share\\x",
       L"\\\\?\\UNC\\server\\share\\x"},
      {"an NT path, left as it is", L"\\??\\C:\\photos", L"\\??\\C:\\photos"},
      {"a device, left as it is", L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(ExtendedPath(c.given)), Narrow(c.handed)) << c.what;
  }
}

// The root's length splits the path, and only the part before it goes through GetFullPathNameW.
// For root "C:\t " the length is 5, the name below starts at 6, and the blank is dropped from the
// root alone: "\\?\C:\t" joined with "sub". A listed "sub." keeps its dot because the system never
// normalizes it.
TEST(ExtendedPathTest, OnlyTheFolderOfTheCommandLineIsMadeFullAndTheNamesBelowStandAsListed) {
  const PathString here = CurrentFolder();
  const PathString drive = here.substr(0, 2);
  const struct {
    const char* what;
    // Just its length reaches the call, so `path` must begin with exactly this text. Where both
    // are equal, nothing is left below and the whole path is made full.
    PathString root;  // the folder of the command line
    PathString path;  // a folder below it
    PathString handed;
  } cases[] = {
      {"a trailing blank of the root", L"C:\\t ", L"C:\\t \\sub", L"\\\\?\\C:\\t\\sub"},
      {"a trailing separator", L"C:\\t\\", L"C:\\t\\sub", L"\\\\?\\C:\\t\\sub"},
      {"the extended form with a trailing separator", L"\\\\?\\C:\\t\\",
       L"\\\\?\\C:\\t\\sub\\deeper", L"\\\\?\\C:\\t\\sub\\deeper"},
      {"the current folder of a drive", drive, drive + L"sub", L"\\\\?\\" + Joined(here, L"sub")},
      {"a listed name with a trailing dot", L"C:\\t", L"C:\\t\\sub.", L"\\\\?\\C:\\t\\sub."},
      {"the root itself", L"C:\\t ", L"C:\\t ", L"\\\\?\\C:\\t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(ExtendedPath(c.path, c.root.size())), Narrow(c.handed)) << c.what;
  }
}

TEST(ExtendedPathTest, PathsFarBeyondMaxPathKeepEveryName) {
  PathString deep = L"C:\\photos";
  // Each level adds 101 characters, so the path ends at 9 + 300 * 101 = 30309. That is far over
  // the first buffer of MAX_PATH and makes FullPath go round again with the length the system
  // asked for.
  for (int level = 0; level < 300; ++level) deep += L"\\" + PathString(100, L'a' + level % 26);
  ASSERT_GT(deep.size(), 30000u);
  EXPECT_EQ(Narrow(ExtendedPath(deep)), Narrow(L"\\\\?\\" + deep));

  // Built from a long folder name on the command line: the text is long, the folder is not.
  PathString dotted = L"C:\\photos";
  // Adds 32000 characters that all vanish when the path is made full.
  for (int level = 0; level < 16000; ++level) dotted += L"\\.";
  EXPECT_EQ(Narrow(ExtendedPath(dotted + L"\\2024")), "\\\\?\\C:\\photos\\2024");
}

}  // namespace
}  // namespace ostrabel
