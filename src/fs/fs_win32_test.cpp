// The Windows layer on the real disk (under Wine in CI): the system's own codes, and what only
// Windows and Wine do. What every layer promises is the contract suite's (fs_contract_test.cpp).
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aligned_buffer.h"
#include "fs/fs.h"
#include "kept_file.h"
#include "win32_scratch_folder.h"

namespace ostrabel {
namespace {

// A folder named on the command line: whatever its path leads to.
FolderPlace NamedPlace(const std::wstring& path) {
  FolderPlace place;
  place.path = path;
  // The whole path counts as the root here, while ListedPlace copies its parent's rootLength, so a
  // listed folder's own name lies beyond the root. The identity and the listed flag keep their
  // defaults, as no listing has vouched for this path.
  place.rootLength = path.size();
  return place;
}

// Google Test builds a new fixture for each test, so every test starts with its own scratch folder
// and its own file system layer. The test bodies prepare files through the folder or plain Windows
// calls, act through fs, and compare what both sides then see.
class Win32FileSystemTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may use the folder
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(folder.ok()); }

  // The scratch folder, held open by the layer for calls on its names.
  FolderHandle Here() {
    // Opened at the first call and then reused, so a test that does not call Here() works without
    // this handle on its scratch folder. A failed open leaves kInvalidFolder in place, and the
    // next call tries again.
    if (here_ == kInvalidFolder) here_ = fs->OpenFolder(NamedPlace(folder.path()));
    return here_;
  }

  // Declared first, so that the layer lets the folder go before it is removed.
  ScratchFolder folder{TempBase()};
  std::unique_ptr<FileSystem> fs = CreateSystemFileSystem();

 private:
  FolderHandle here_ = kInvalidFolder;
};

// The kinds of these failures are the contract suite's; here, the very codes Windows gives.
TEST_F(Win32FileSystemTest, EachFailureLeavesTheSystemsCodeForIt) {
  folder.Write(L"file", "x");
  folder.Write(L"other", "y");
  folder.Write(L"read-only", "z");
  // The attribute is what makes the delete below fail with ERROR_ACCESS_DENIED; the name exists
  // and nobody holds it open.
  ASSERT_TRUE(SetFileAttributesW((folder / L"read-only").c_str(), FILE_ATTRIBUTE_READONLY));
  const std::wstring missing = folder / L"missing";
  DirectoryEntry entry;
  FileInformation info;
  FileIdentity identity;
  struct Case {
    const char* what;
    std::function<bool()> fails;
    DWORD code;
  } cases[] = {
      {"search of a missing folder",
       [&] {
         return fs->FindFirstIn(missing + L"\\*", NamedPlace(missing), &entry) == kInvalidSearch;
       },
       ERROR_PATH_NOT_FOUND},
      {"open of a missing file", [&] { return fs->OpenRead(missing) == kInvalidFile; },
       ERROR_FILE_NOT_FOUND},
      {"a missing folder", [&] { return fs->OpenFolder(NamedPlace(missing)) == kInvalidFolder; },
       ERROR_PATH_NOT_FOUND},
      {"link of a missing file", [&] { return !fs->LinkIn(Here(), L"missing", Here(), L"f"); },
       ERROR_FILE_NOT_FOUND},
      {"delete of a missing file", [&] { return !fs->DeleteIn(Here(), L"missing"); },
       ERROR_FILE_NOT_FOUND},
      {"attributes of a missing file",
       [&] { return !fs->SetAttributesNormalIn(Here(), L"missing"); }, ERROR_FILE_NOT_FOUND},
      {"a swap of two names", [&] { return !fs->ExchangeIn(Here(), L"file", L"other"); },
       kErrorCannotExchange},
      {"link onto an existing name", [&] { return !fs->LinkIn(Here(), L"file", Here(), L"other"); },
       ERROR_ALREADY_EXISTS},
      {"delete of a read-only file", [&] { return !fs->DeleteIn(Here(), L"read-only"); },
       ERROR_ACCESS_DENIED},
      {"identity of a missing folder", [&] { return !fs->GetFolderIdentity(missing, &identity); },
       ERROR_FILE_NOT_FOUND},
      {"a missing name in a folder", [&] { return !fs->DescribeIn(Here(), L"missing", &info); },
       ERROR_FILE_NOT_FOUND},
      {"a rename over of a missing name",
       [&] {
         // The stamp is taken from the target, which exists, so the missing source is the one
         // thing wrong with the rename. If DescribeIn fails, the lambda gives false and the case
         // fails, rather than passing on a code from the wrong call.
         return fs->DescribeIn(Here(), L"file", &info) &&
                !fs->RenameOverIn(Here(), L"missing", L"file", StampOf(info));
       },
       ERROR_FILE_NOT_FOUND},
  };
  // LastError is read straight after the failing call, before another call on the layer can
  // replace it. Here() is no exception: it is evaluated as an argument, so it has finished before
  // the call under test begins.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(fs->LastError(), c.code) << c.what;
  }
  // The refused delete and the refused link must also have left the disk as it was: the read-only
  // file is still there, and "other" still holds its own byte and not that of "file".
  EXPECT_TRUE(folder.Exists(L"read-only"));
  EXPECT_EQ(folder.Read(L"other"), "y");

  // Wine's drive Z: is the root of the machine; /dev/shm is another file system than the prefix.
  ScratchFolder other(L"Z:\\dev\\shm\\");
  // The skip leaves the test at this point, after the table of cases has run, so those results
  // count on every system.
  if (!other.ok()) GTEST_SKIP() << "no second file system at Z:\\dev\\shm";
  FolderHandle there = fs->OpenFolder(NamedPlace(other / L""));
  EXPECT_FALSE(fs->LinkIn(Here(), L"file", there, L"replace"));
  EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_NOT_SAME_DEVICE));
  // Closed by hand because `other` is a local and goes at the end of this body, before the
  // fixture's fs. The order of the fixture's members protects its own folder but not this one.
  fs->CloseFolder(there);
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
  HANDLE writer = CreateFileW((folder / L"file").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The share mode of 0 above refuses a second open for reading, so OpenRead has to fail here,
  // while DescribePath below must succeed on the same file at the same moment.
  EXPECT_EQ(fs->OpenRead(folder / L"file"), kInvalidFile);
  // Moving to the end makes the write an append: 12 bytes and one more give the 13 expected below.
  // Written at the start, the "!" would replace the first letter and the size would stay 12.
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

TEST_F(Win32FileSystemTest, UnbufferedReadsFillAlignedChunksAndReturnTheRestAtTheEnd) {
  std::string content(5000, 'x');
  // The marks sit on the last byte of the first read and the last byte of the file. The first 4096
  // bytes end at index 4095, which leaves 5000 - 4096 = 904 bytes, so index 4999 of the file
  // arrives at buffer[903].
  content[4095] = 'y';
  content[4999] = 'z';
  folder.Write(L"file", content);
  AlignedBuffer aligned(8192);
  uint8_t* buffer = aligned.data();
  FileHandle file = fs->OpenRead(folder / L"file");
  ASSERT_NE(file, kInvalidFile);
  EXPECT_EQ(fs->Read(file, buffer, 4096), 4096u);
  EXPECT_EQ(buffer[4095], 'y');
  // More is asked for than is left, and the count returned tells how much of the buffer is valid.
  // The read after it gives 0, which marks the end of the file and is no error.
  EXPECT_EQ(fs->Read(file, buffer, 8192), 904u);
  EXPECT_EQ(buffer[903], 'z');
  EXPECT_EQ(fs->Read(file, buffer, 8192), 0u);
  fs->Close(file);
}

TEST_F(Win32FileSystemTest, OnlyFilesOnDiskAreOpenedForReading) {
  ASSERT_TRUE(CreateDirectoryW((folder / L"sub").c_str(), nullptr));
  // "nul" inside a path names the null device, never a file in the folder.
  const std::wstring refused[] = {folder / L"sub", folder / L"nul"};
  for (const std::wstring& path : refused) {
    FileHandle file = fs->OpenRead(path);
    EXPECT_EQ(file, kInvalidFile) << std::string(path.begin(), path.end());
    // Reached only when the test has already failed; closing the handle keeps it from holding on
    // to something in the scratch folder while that is being removed.
    if (file != kInvalidFile) fs->Close(file);
    EXPECT_NE(fs->LastError(), 0u);
  }
}

// The calls on names in an open folder.

// The folder `name` as the listing of `parent` shows it, with the identity that listing gave.
FolderPlace ListedPlace(FileSystem& fs, const FolderPlace& parent, const std::wstring& name,
                        bool junction = false) {
  FolderPlace place;
  place.path = parent.path + L"\\" + name;
  // The root stays that of the parent, so the appended name is the part beyond it. With a parent
  // from NamedPlace, rootLength is the length of the parent's path, and the separator and `name`
  // follow it.
  place.rootLength = parent.rootLength;
  place.junction = junction;
  place.listed = true;
  DirectoryEntry entry;
  SearchHandle search = fs.FindFirstIn(parent.path + L"\\*", parent, &entry);
  // When the search fails, or no entry has this name, the place comes back with a default identity
  // and is still marked as listed. A caller that depends on the identity has to check it, as the
  // test of replaced folders does.
  if (search == kInvalidSearch) return place;
  do {
    if (entry.name == name) place.identity = entry.identity;
  } while (fs.FindNext(search, &entry));
  fs.FindClose(search);
  return place;
}

bool UnderWine() {
  // Wine's ntdll exports this function and that of Windows does not, so finding it tells the two
  // apart. It is looked up at run time, because linking to it would keep the program from starting
  // on Windows.
  return GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
}

// The host system's name for `path`, under Wine.
std::string HostName(const std::wstring& path) {
  using Convert = char*(CDECL*)(const wchar_t*);
  // Through void (*)(), the one function type every other converts from without a warning.
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  // On Windows the function is not there, and the result is an empty string. Under Wine the name
  // comes in a buffer from the process heap, so it is copied into a std::string and then given
  // back with HeapFree.
  char* name = convert != nullptr ? convert(path.c_str()) : nullptr;
  if (name == nullptr) return std::string();
  std::string result = name;
  HeapFree(GetProcessHeap(), 0, name);
  return result;
}

// Runs a program of the host system under Wine, which starts one like its own programs.
void RunOnHost(const std::string& program, const std::vector<std::string>& arguments) {
  // The arguments are joined with single spaces and not quoted, so each must be free of spaces.
  // Characters are widened one by one, which suits plain ASCII names. For "rm" and "/tmp/x" the
  // line becomes "rm /tmp/x" and the program Z:\bin\rm.
  std::string line = program;
  for (const std::string& argument : arguments) line += " " + argument;
  std::wstring command(line.begin(), line.end());
  std::wstring file = L"Z:\\bin\\" + std::wstring(program.begin(), program.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into its command line, hence the mutable buffer from data(). A failed
  // start is not reported: the callers look for the effect on the disk, and treat its absence as
  // the failure.
  if (!CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return;
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

// Waits up to five seconds for `done`: Wine cannot wait for a host program to end.
bool WaitFor(const std::function<bool()>& done) {
  // The condition is tested 500 times, with a sleep of 10 ms after each miss, and once more after
  // the last sleep, so that a change during that sleep still counts. A condition that already
  // holds costs no wait.
  for (int waited = 0; waited < 5000; waited += 10) {
    if (done()) return true;
    Sleep(10);
  }
  return done();
}

bool IsFolderLink(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(Long(path).c_str());
  // The test for INVALID_FILE_ATTRIBUTES has to come first: that value has all its bits set, so a
  // missing path would otherwise pass as both a directory and a reparse point.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A link at `link` to the folder `target`, made as this system allows: a junction, else a
// symbolic link, else, under Wine, where both calls fail or make nothing, a symbolic link of the
// host system, which Wine shows as a junction. Removed at destruction, and never through
// RemoveDirectoryW under Wine, which removes the folder a host link leads to instead.
class FolderLink {
 public:
  FolderLink(const std::wstring& link, const std::wstring& target) : link_(link) {
    // The attempts run in order and stop at the first that works. MakeJunction removes its
    // directory when it fails, which leaves the name free for the symbolic link. That link is
    // checked on the disk too, since success from the call does not prove that a link appeared.
    made_ = MakeJunction(target) ||
            (CreateSymbolicLinkW(
                 link.c_str(), target.c_str(),
                 SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
             IsFolderLink(link));
    if (!made_ && UnderWine()) {
      RunOnHost("ln", {"-s", HostName(target), HostName(link)});
      // The program runs on its own after RunOnHost returns, so the link counts as made once its
      // attributes show it. If it does not appear in time, made() stays false and the tests skip
      // or adapt.
      made_ = WaitFor([&] { return IsFolderLink(link); });
    }
  }
  ~FolderLink() {
    // Nothing was made, so whatever stands at this path belongs to someone else and must stay.
    if (!made_) return;
    if (UnderWine()) {
      RunOnHost("rm", {HostName(link_)});
      // Waiting matters because a FolderLink in a test body is destroyed before the fixture: the
      // link should be gone before the scratch folder around it is removed.
      WaitFor([&] { return GetFileAttributesW(Long(link_).c_str()) == INVALID_FILE_ATTRIBUTES; });
    } else {
      // On Windows this removes the junction or the directory link itself and leaves the target
      // and its contents alone.
      RemoveDirectoryW(Long(link_).c_str());
    }
  }
  // The destructor removes the link from the disk, so a copy would remove the same path a second
  // time.
  FolderLink(const FolderLink&) = delete;
  FolderLink& operator=(const FolderLink&) = delete;

  bool made() const { return made_; }

 private:
  bool MakeJunction(const std::wstring& target) {
    // A junction is an empty directory that carries a reparse record, so the directory comes
    // first. This also fails when the name is already taken, and the existing entry is then left
    // untouched.
    if (!CreateDirectoryW(Long(link_).c_str(), nullptr)) return false;
    // Opening a directory with CreateFileW needs FILE_FLAG_BACKUP_SEMANTICS, and
    // FILE_FLAG_OPEN_REPARSE_POINT addresses the directory itself and not a place it might lead
    // to.
    HANDLE folder = CreateFileW(Long(link_).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (folder != INVALID_HANDLE_VALUE) {
      // A mount-point reparse record: the NT path of the target, then the path to print.
      const std::wstring substitute = L"\\??\\" + target;
      const USHORT substituteBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
      const USHORT printBytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
      // Eight words of header, both paths, and one terminator for each; the zero fill supplies the
      // terminators and the reserved word. For the target C:\t the paths take 16 and 8 bytes, so
      // the record has 8 + 12 + 2 = 22 words, or 44 bytes.
      std::vector<WORD> record(8 + (substituteBytes + printBytes) / sizeof(WORD) + 2, 0);
      DWORD* tag = reinterpret_cast<DWORD*>(record.data());
      *tag = IO_REPARSE_TAG_MOUNT_POINT;
      // This length leaves out the first 8 bytes, which hold the tag, the length itself and the
      // reserved word. It counts the four offset and length fields (8 bytes), both paths and both
      // terminators. For C:\t that is 8 + 16 + 8 + 4 = 36, and the call below passes 8 + 36 = 44.
      record[2] = static_cast<WORD>(8 + substituteBytes + printBytes + 2 * sizeof(wchar_t));
      record[4] = 0;
      record[5] = substituteBytes;
      // Offsets are in bytes from the start of the path area at word 8, and the path lengths leave
      // out the terminators. The printed path starts after the first path and its terminator: at
      // 18 for C:\t, where the second memcpy puts it.
      record[6] = static_cast<WORD>(substituteBytes + sizeof(wchar_t));
      record[7] = printBytes;
      memcpy(record.data() + 8, substitute.data(), substituteBytes);
      memcpy(reinterpret_cast<char*>(record.data() + 8) + substituteBytes + sizeof(wchar_t),
             target.data(), printBytes);
      DWORD returned = 0;
      made =
          DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, record.data(),
                          static_cast<DWORD>(8 + record[2]), nullptr, 0, &returned, nullptr) != 0;
      CloseHandle(folder);
    }
    // The plain directory must not stay behind, or the symbolic link tried next would find its
    // name taken. The handle is closed before this, because it shares nothing and would block the
    // removal.
    if (!made) RemoveDirectoryW(Long(link_).c_str());
    return made;
  }

  std::wstring link_;
  bool made_ = false;
};

// The owner and group of the file at `path` as strings of their SIDs, or empty ones.
std::pair<std::wstring, std::wstring> OwnersOf(const std::wstring& path) {
  PSID sids[2] = {nullptr, nullptr};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::pair<std::wstring, std::wstring> owners;
  // The two SIDs returned point into the descriptor and have no memory of their own, so the
  // descriptor is freed only after both have been turned into text. The texts are separate
  // allocations, each released once it is copied.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, &sids[0],
                            &sids[1], nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return owners;
  }
  std::wstring* texts[2] = {&owners.first, &owners.second};
  for (int i = 0; i < 2; ++i) {
    wchar_t* text = nullptr;
    if (sids[i] != nullptr && ConvertSidToStringSidW(sids[i], &text)) {
      *texts[i] = text;
      LocalFree(text);
    }
  }
  LocalFree(descriptor);
  return owners;
}

TEST_F(Win32FileSystemTest, EveryDescriptionOfFilesOfOneOwnerGivesTheSameOwnerAndGroup) {
  folder.Write(L"a", "one");
  folder.Write(L"b", "two");
  // Checked with Windows itself and not with the layer: unless both files have the same owner and
  // group, the comparisons below would have no ground.
  ASSERT_EQ(OwnersOf(folder / L"a"), OwnersOf(folder / L"b"));
  FileInformation first;
  ASSERT_TRUE(fs->DescribeIn(Here(), L"a", &first));
  EXPECT_NE(first.owner, 0u);
  EXPECT_NE(first.group, 0u);
  const FolderPlace place = NamedPlace(folder.path());
  // The same numbers, in this order, from every call that describes a file.
  std::vector<FileInformation> seen;
  // Each name is described five times, in the order DescribeIn, DescribePath, KeptFile in a place,
  // KeptFile by full path, GetInformation. The index in a failure message tells which: 0 to 4 are
  // "a", 5 to 9 are "b", and 10 and 11 are the two made beside the writer. Description 7 is thus
  // KeptFile in a place, for "b".
  for (const wchar_t* name : {L"a", L"b"}) {
    FileInformation info;
    EXPECT_TRUE(fs->DescribeIn(Here(), name, &info));
    seen.push_back(info);
    EXPECT_TRUE(fs->DescribePath(folder / name, &info));
    seen.push_back(info);
    // With a place the file is named relative to it, and without one by its full path, so both
    // ways of opening a KeptFile are covered.
    for (const FolderPlace* in : {&place, static_cast<const FolderPlace*>(nullptr)}) {
      KeptFile reading(*fs, in, in != nullptr ? PathString(name) : folder / name, &info, nullptr,
                       true);
      EXPECT_TRUE(reading.opened());
      seen.push_back(info);
    }
    FileHandle opened = fs->OpenRead(folder / name);
    EXPECT_TRUE(fs->GetInformation(opened, &info));
    fs->Close(opened);
    seen.push_back(info);
  }
  // A writer that shares nothing keeps no one from reading the owners.
  HANDLE writer = CreateFileW((folder / L"a").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  FileInformation info;
  EXPECT_TRUE(fs->DescribeIn(Here(), L"a", &info));
  seen.push_back(info);
  EXPECT_TRUE(fs->DescribePath(folder / L"a", &info));
  seen.push_back(info);
  CloseHandle(writer);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].owner, first.owner) << "description " << i;
    EXPECT_EQ(seen[i].group, first.group) << "description " << i;
  }
}

TEST_F(Win32FileSystemTest, AFileOfAnotherOwnerGivesAnotherOwner) {
  folder.Write(L"mine", "one");
  folder.Write(L"theirs", "two");
  const std::wstring theirs = folder / L"theirs";
  const auto mine = OwnersOf(folder / L"mine");
  // Windows lets an administrator give a file to the Administrators group. Wine says yes to that
  // and changes nothing, but shows a file of another host user as owned by another SID.
  PSID administrators = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &administrators));
  // The result is not checked, since success proves nothing under Wine and failure is expected
  // without the needed rights. What OwnersOf reads back afterwards decides how the test goes on.
  SetNamedSecurityInfoW(const_cast<wchar_t*>(theirs.c_str()), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION, administrators, nullptr, nullptr, nullptr);
  LocalFree(administrators);
  if (UnderWine() && OwnersOf(theirs) == mine) {
    RunOnHost("chown", {"65534", HostName(theirs)});
    WaitFor([&] { return OwnersOf(theirs).first != mine.first; });
  }
  const auto other = OwnersOf(theirs);
  if (other.first == mine.first) GTEST_SKIP() << "this system gave the file no other owner";

  FileInformation a;
  FileInformation b;
  ASSERT_TRUE(fs->DescribeIn(Here(), L"mine", &a));
  ASSERT_TRUE(fs->DescribeIn(Here(), L"theirs", &b));
  EXPECT_NE(b.owner, 0u);
  EXPECT_NE(a.owner, b.owner);
  // The change of owner may leave the group as it was, so no fixed answer is expected: the group
  // numbers must be equal exactly when the system reports equal group SIDs.
  EXPECT_EQ(a.group == b.group, mine.second == other.second);
  FileInformation read;
  // The KeptFile is a temporary and is gone at the end of this statement; the description it wrote
  // into `read` outlives it.
  ASSERT_TRUE(KeptFile(*fs, nullptr, theirs, &read).opened());
  EXPECT_EQ(read.owner, b.owner);
  EXPECT_EQ(read.group, b.group);
}

TEST_F(Win32FileSystemTest, ListingAFolderGivesEachFolderEntryTheIdentityItLeadsTo) {
  folder.Write(L"b.txt", "bb");
  folder.Write(L"a.txt", "a");
  folder.Mkdir(L"sub");
  FolderLink link(folder / L"jn", folder / L"sub");
  FileIdentity sub;
  ASSERT_TRUE(fs->GetFolderIdentity(folder / L"sub", &sub));

  const FolderPlace place = NamedPlace(folder.path());
  const std::wstring pattern = folder.path() + L"\\*";
  {
    DirectoryEntry entry;
    SearchHandle search = fs->FindFirstIn(pattern, place, &entry);
    ASSERT_NE(search, kInvalidSearch) << fs->LastError();
    std::wstring names;
    do {
      // Joining the names records their order as well as their presence. The files were written
      // with b.txt before a.txt, and the string expected below has the two dot entries first and
      // the others sorted.
      names += (names.empty() ? L"" : L"|") + entry.name;
      if (entry.name == L"b.txt") {
        EXPECT_EQ(entry.size(), 2);
      }
      if (entry.name == L"sub") {
        EXPECT_EQ(entry.identity, sub);
      }
      if (entry.name == L"jn") {
        EXPECT_EQ(entry.attributes & kAttributeReparsePoint, kAttributeReparsePoint);
        EXPECT_EQ(entry.identity, sub) << "a junction leads to its target";
      }
    } while (fs->FindNext(search, &entry));
    // A false from FindNext can mean the end or an error, and this code tells them apart. It is
    // read before FindClose, which could replace it.
    EXPECT_EQ(fs->LastError(), kErrorNoMoreFiles);
    fs->FindClose(search);
    EXPECT_EQ(names, link.made() ? L".|..|a.txt|b.txt|jn|sub" : L".|..|a.txt|b.txt|sub");
  }
}

// The bytes of the file `name` in `folder` as the search's reads see them, or "<none>".
std::string ReadIn(FileSystem& fileSystem, const FolderPlace& folder, const std::wstring& name) {
  KeptFile file(fileSystem, &folder, name, nullptr, nullptr, true);
  if (!file.opened()) return "<none>";
  char buffer[64];
  int64_t got = file.ReadAt(0, buffer, sizeof buffer);
  return got < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(got));
}

TEST_F(Win32FileSystemTest, AFolderIsReachedOnlyWhileItIsTheOneTheScanListed) {
  struct Case {
    const char* what;
    std::function<void(const std::wstring& base)> change;
    uint32_t code;
  } cases[] = {
      {"renamed, and another folder made in its place",
       [](const std::wstring& base) {
         MoveFileW(Long(base + L"\\sub").c_str(), Long(base + L"\\sub.old").c_str());
         CreateDirectoryW(Long(base + L"\\sub").c_str(), nullptr);
         HANDLE file = CreateFileW(Long(base + L"\\sub\\x").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, 0, nullptr);
         DWORD written = 0;
         WriteFile(file, "impostor", 8, &written, nullptr);
         CloseHandle(file);
       },
       kErrorNotAsListed},
      {"renamed, and a file made in its place",
       [](const std::wstring& base) {
         MoveFileW(Long(base + L"\\sub").c_str(), Long(base + L"\\sub.old").c_str());
         HANDLE file = CreateFileW(Long(base + L"\\sub").c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, 0, nullptr);
         CloseHandle(file);
       },
       kErrorNotAsListed},
      {"renamed, and nothing in its place",
       [](const std::wstring& base) {
         MoveFileW(Long(base + L"\\sub").c_str(), Long(base + L"\\sub.old").c_str());
       },
       ERROR_PATH_NOT_FOUND},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works in a folder of its own (case0, case1, case2), so the "sub.old" left by one
    // does not block the rename in the next.
    const std::wstring name = L"case" + std::to_wstring(n++);
    folder.Mkdir(name);
    folder.Mkdir(name + L"\\sub");
    const FolderPlace place = ListedPlace(*fs, NamedPlace(folder / name), L"sub");
    // A default identity would mean that the listing did not find "sub", and the comparisons below
    // would then test nothing.
    ASSERT_NE(place.identity, FileIdentity{});
    FolderHandle open = fs->OpenFolder(place);
    ASSERT_NE(open, kInvalidFolder) << fs->LastError();
    // This handle must be closed before the change, since an open folder cannot be renamed and the
    // swap would not take place.
    fs->CloseFolder(open);
    folder.Write(name + L"\\sub\\x", "listed");
    // The reads of the search keep the folders they reached open.
    std::unique_ptr<FileSystem> reading = CreateSystemFileSystem();
    EXPECT_EQ(ReadIn(*reading, place, L"x"), "listed");

    c.change(folder / name);
    EXPECT_EQ(fs->OpenFolder(place), kInvalidFolder);
    EXPECT_EQ(fs->LastError(), c.code);
    // This layer has not read from the place before, so it has to reach the folder anew and finds
    // that it is not the listed one. The layer in `reading` may still answer from the folder it
    // holds, so for that one the rule is just that the impostor's bytes do not appear.
    EXPECT_EQ(ReadIn(*fs, place, L"x"), "<none>");
    EXPECT_NE(ReadIn(*reading, place, L"x"), "impostor");
    DirectoryEntry entry;
    EXPECT_EQ(fs->FindFirstIn(place.path + L"\\*", place, &entry), kInvalidSearch);
    EXPECT_EQ(fs->LastError(), c.code);
  }
}

TEST_F(Win32FileSystemTest, AFolderSwappedForALinkIsRefusedUnlessTheWalkEnteredThatJunction) {
  folder.Mkdir(L"sub");
  folder.Mkdir(L"outside");
  folder.Write(L"outside\\file", "outside");
  const FolderPlace parent = NamedPlace(folder.path());
  // Listed before the swap, so the place carries the identity of the real folder, which moves to
  // "sub.old" with the rename.
  const FolderPlace place = ListedPlace(*fs, parent, L"sub");
  ASSERT_TRUE(MoveFileW(Long(folder / L"sub").c_str(), Long(folder / L"sub.old").c_str()));
  FolderLink link(folder / L"sub", folder / L"outside");
  if (!link.made()) GTEST_SKIP() << "this system makes no link to a folder";

  // On Windows the link shows itself when it is not followed; Wine follows it all the same, and
  // the identity of the folder it leads to gives it away.
  EXPECT_EQ(fs->OpenFolder(place), kInvalidFolder);
  EXPECT_EQ(fs->LastError(), kErrorNotAsListed);
  DirectoryEntry entry;
  EXPECT_EQ(fs->FindFirstIn(place.path + L"\\*", place, &entry), kInvalidSearch);
  EXPECT_EQ(fs->LastError(), kErrorNotAsListed);

  // A junction the walk entered, and a link named on the command line, are followed.
  FolderPlace entered = ListedPlace(*fs, parent, L"sub", true);
  for (const FolderPlace& followed : {entered, NamedPlace(folder / L"sub")}) {
    FolderHandle open = fs->OpenFolder(followed);
    ASSERT_NE(open, kInvalidFolder) << fs->LastError();
    FileInformation info;
    EXPECT_TRUE(fs->DescribeIn(open, L"file", &info));
    EXPECT_EQ(info.size, 7);
    fs->CloseFolder(open);
  }
}

TEST_F(Win32FileSystemTest, CallsOnNamesOfAnOpenFolderNeverLandInAFolderPutInItsPlace) {
  folder.Mkdir(L"tree");
  folder.Mkdir(L"tree\\sub");
  folder.Write(L"tree\\sub\\f", "mine");
  const FolderPlace place = ListedPlace(*fs, NamedPlace(folder / L"tree"), L"sub");
  FolderHandle open = fs->OpenFolder(place);
  ASSERT_NE(open, kInvalidFolder) << fs->LastError();
  FileInformation mine;
  ASSERT_TRUE(fs->DescribeIn(open, L"f", &mine));

  // The open folder itself cannot be renamed away.
  EXPECT_FALSE(MoveFileW(Long(folder / L"tree\\sub").c_str(), Long(folder / L"moved").c_str()));
  EXPECT_TRUE(folder.Exists(L"tree\\sub\\f"));
  // A folder above it can: another tree takes its place.
  if (!MoveFileW(Long(folder / L"tree").c_str(), Long(folder / L"tree.old").c_str())) {
    // The skip returns from the test at once, so the handle is closed before it.
    fs->CloseFolder(open);
    GTEST_SKIP() << "this system keeps the folders above an open folder in place";
  }
  folder.Mkdir(L"tree");
  folder.Mkdir(L"tree\\sub");
  folder.Write(L"tree\\sub\\f", "other");

  FileInformation described;
  ASSERT_TRUE(fs->DescribeIn(open, L"f", &described));
  EXPECT_EQ(described.identity, mine.identity) << "the name is read in the open folder";
  // DescribeIn goes by the open folder, but the calls that change names must refuse as long as the
  // folder's path leads to another one. The folder now lives in tree.old\sub, while tree\sub is
  // the new one with the "other" file.
  const struct {
    const char* what;
    std::function<bool()> call;
  } calls[] = {
      {"LinkIn", [&] { return fs->LinkIn(open, L"f", open, L"g"); }},
      {"RenameOverIn", [&] { return fs->RenameOverIn(open, L"f", L"g", StampOf(mine)); }},
      {"DeleteIn", [&] { return fs->DeleteIn(open, L"f"); }},
      {"SetAttributesNormalIn", [&] { return fs->SetAttributesNormalIn(open, L"f"); }},
  };
  for (const auto& c : calls) {
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(fs->LastError(), kErrorNotAsListed) << c.what;
  }
  // A refusal must have touched neither tree: both files keep their contents, and no "g" has
  // appeared on either side.
  EXPECT_EQ(folder.Read(L"tree.old\\sub\\f"), "mine");
  EXPECT_EQ(folder.Read(L"tree\\sub\\f"), "other");
  EXPECT_FALSE(folder.Exists(L"tree.old\\sub\\g"));
  EXPECT_FALSE(folder.Exists(L"tree\\sub\\g"));

  // Back in its place, the folder takes the calls again.
  ASSERT_TRUE(MoveFileW(Long(folder / L"tree").c_str(), Long(folder / L"tree.new").c_str()));
  ASSERT_TRUE(MoveFileW(Long(folder / L"tree.old").c_str(), Long(folder / L"tree").c_str()));
  EXPECT_TRUE(fs->LinkIn(open, L"f", open, L"g")) << fs->LastError();
  EXPECT_EQ(folder.Read(L"tree\\sub\\g"), "mine");
  fs->CloseFolder(open);
}

TEST_F(Win32FileSystemTest, ALinkNeverTakesAnExistingNameAndNoExchangeIsMade) {
  folder.Write(L"a", "first");
  folder.Write(L"b", "second");
  folder.Mkdir(L"sub");
  FolderHandle open = fs->OpenFolder(NamedPlace(folder.path()));
  FolderHandle sub = fs->OpenFolder(NamedPlace(folder / L"sub"));
  ASSERT_NE(open, kInvalidFolder);
  ASSERT_NE(sub, kInvalidFolder);

  EXPECT_FALSE(fs->LinkIn(open, L"a", open, L"b"));
  EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(fs->ExchangeIn(open, L"a", L"b"));
  EXPECT_EQ(fs->LastError(), kErrorCannotExchange);
  EXPECT_EQ(folder.Read(L"a"), "first");
  EXPECT_EQ(folder.Read(L"b"), "second");

  // The same call succeeds when the new name is free, even in another folder. The result is a hard
  // link and no copy, which is why both names must report one identity below.
  ASSERT_TRUE(fs->LinkIn(open, L"a", sub, L"a_backup"));
  FileInformation a;
  FileInformation backup;
  ASSERT_TRUE(fs->DescribeIn(open, L"a", &a));
  ASSERT_TRUE(fs->DescribeIn(sub, L"a_backup", &backup));
  EXPECT_EQ(backup.identity, a.identity);
  fs->CloseFolder(sub);
  fs->CloseFolder(open);
}

TEST_F(Win32FileSystemTest, ARenameOverWaitsForNoWriterAndClearedAttributes) {
  folder.Write(L"from", "kept");
  folder.Write(L"to", "replaced");
  FolderHandle open = fs->OpenFolder(NamedPlace(folder.path()));
  ASSERT_NE(open, kInvalidFolder);
  FileInformation to;
  ASSERT_TRUE(fs->DescribeIn(open, L"to", &to));

  // Another program holds the file open for writing, sharing everything: it may write any time.
  HANDLE writer = CreateFileW(Long(folder / L"to").c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // The stamp still matches, as the writer has written nothing, and its sharing mode would permit
  // the replacement. The open writer alone must therefore be the reason for the refusal.
  EXPECT_FALSE(fs->RenameOverIn(open, L"from", L"to", StampOf(to)));
  EXPECT_EQ(fs->LastError(), kErrorNotAsListed);
  CloseHandle(writer);

  ASSERT_TRUE(SetFileAttributesW(Long(folder / L"to").c_str(), FILE_ATTRIBUTE_READONLY));
  // Setting the attribute made the earlier stamp out of date. With a fresh one, the rename is
  // refused for the attribute, with ERROR_ACCESS_DENIED, and not for a stamp that no longer
  // matches.
  ASSERT_TRUE(fs->DescribeIn(open, L"to", &to));
  EXPECT_FALSE(fs->RenameOverIn(open, L"from", L"to", StampOf(to)));
  EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(folder.Read(L"to"), "replaced");
  EXPECT_TRUE(folder.Exists(L"from"));

  // Clearing the attributes moves the change time: the file is stamped again, and must show
  // the same writes.
  ASSERT_TRUE(fs->SetAttributesNormalIn(open, L"to"));
  FileInformation cleared;
  ASSERT_TRUE(fs->DescribeIn(open, L"to", &cleared));
  EXPECT_EQ(cleared.attributes & kAttributeReadOnly, 0u);
  EXPECT_TRUE(StampOf(cleared).SameWrites(StampOf(to)));
  // The rename needs the stamp taken after the clearing. SameWrites is the weaker comparison that
  // shows the contents were not written in between, so that passing on to the new stamp is
  // justified.
  EXPECT_TRUE(fs->RenameOverIn(open, L"from", L"to", StampOf(cleared))) << fs->LastError();
  EXPECT_EQ(folder.Read(L"to"), "kept");
  EXPECT_FALSE(folder.Exists(L"from"));
  fs->CloseFolder(open);
}

TEST_F(Win32FileSystemTest, ANameThatWouldLeaveItsFolderIsRefused) {
  folder.Mkdir(L"sub");
  folder.Write(L"sub\\f", "below");
  folder.Write(L"f", "here");
  FolderHandle open = fs->OpenFolder(NamedPlace(folder.path()));
  ASSERT_NE(open, kInvalidFolder);
  FileStamp stamp;
  FileInformation info;
  // Besides the empty name and the two dot names, these hold a separator of either kind or a
  // colon, which would address a named stream of "f". The file sub\f exists, so its refusal comes
  // from the form of the name and not from a missing file.
  const std::wstring names[] = {L"", L".", L"..", L"sub\\f", L"sub/f", L"..\\f", L"f:stream"};
  for (const std::wstring& name : names) {
    // Seven calls on seven names make 49 refusals, with a bad name tried in both positions of the
    // calls that take two. The stamp is a default one that describes no file, so
    // ERROR_INVALID_NAME also shows that the name is judged before the stamp.
    const struct {
      const char* what;
      std::function<bool()> call;
    } calls[] = {
        {"DescribeIn", [&] { return fs->DescribeIn(open, name, &info); }},
        {"LinkIn from", [&] { return fs->LinkIn(open, name, open, L"new"); }},
        {"LinkIn to", [&] { return fs->LinkIn(open, L"f", open, name); }},
        {"RenameOverIn from", [&] { return fs->RenameOverIn(open, name, L"f", stamp); }},
        {"RenameOverIn to", [&] { return fs->RenameOverIn(open, L"f", name, stamp); }},
        {"DeleteIn", [&] { return fs->DeleteIn(open, name); }},
        {"SetAttributesNormalIn", [&] { return fs->SetAttributesNormalIn(open, name); }},
    };
    for (const auto& c : calls) {
      EXPECT_FALSE(c.call()) << c.what << " " << std::string(name.begin(), name.end());
      EXPECT_EQ(fs->LastError(), static_cast<uint32_t>(ERROR_INVALID_NAME))
          << c.what << " " << std::string(name.begin(), name.end());
    }
  }
  EXPECT_EQ(folder.Read(L"sub\\f"), "below");
  EXPECT_EQ(folder.Read(L"f"), "here");
  EXPECT_FALSE(folder.Exists(L"new"));
  fs->CloseFolder(open);
}

TEST_F(Win32FileSystemTest, EveryCallWorksOnPathsFarBeyondMaxPath) {
  // Twelve folders of a hundred characters: 1,200 characters and more below the scratch folder.
  std::wstring relative;
  for (int level = 0; level < 12; ++level) {
    // The levels are named by a hundred times "a", then "b", up to "l". With 11 separators that
    // makes 12 * 100 + 11 = 1211 characters, far above the 260 of MAX_PATH. Each level is created
    // before the next, since its parent has to exist.
    relative += (relative.empty() ? L"" : L"\\") + std::wstring(100, L'a' + level);
    folder.Mkdir(relative);
  }
  const std::wstring deep = folder / relative;
  ASSERT_GT(deep.size(), 1200u);
  folder.Write(relative + L"\\a", "same");
  folder.Write(relative + L"\\b", "same");

  // The calls by path.
  DirectoryEntry entry;
  SearchHandle search = fs->FindFirstIn(deep + L"\\*", NamedPlace(deep), &entry);
  ASSERT_NE(search, kInvalidSearch) << fs->LastError();
  fs->FindClose(search);
  FileIdentity identity;
  EXPECT_TRUE(fs->GetFolderIdentity(deep, &identity)) << fs->LastError();
  FileHandle file = fs->OpenRead(deep + L"\\a");
  EXPECT_NE(file, kInvalidFile) << fs->LastError();
  if (file != kInvalidFile) fs->Close(file);
  FileInformation info;
  EXPECT_TRUE(fs->DescribePath(deep + L"\\b", &info)) << fs->LastError();

  // The calls in a folder reached as the scan finds it.
  const size_t last = relative.rfind(L'\\');
  const FolderPlace place =
      ListedPlace(*fs, NamedPlace(folder / relative.substr(0, last)), relative.substr(last + 1));
  EXPECT_EQ(place.identity, identity);
  search = fs->FindFirstIn(deep + L"\\*", place, &entry);
  ASSERT_NE(search, kInvalidSearch) << fs->LastError();
  fs->FindClose(search);
  FolderHandle open = fs->OpenFolder(place);
  ASSERT_NE(open, kInvalidFolder) << fs->LastError();
  folder.Write(relative + L"\\c", "same");
  FileInformation c;
  ASSERT_TRUE(fs->DescribeIn(open, L"c", &c));
  // The sequence a replacement goes through: "a" gets a second name, "c_backup", which is then
  // renamed over "c". Afterwards "a" and "c" are two names of one file and "c_backup" is gone,
  // hence the link count of 2 at the end.
  EXPECT_TRUE(fs->LinkIn(open, L"a", open, L"c_backup")) << fs->LastError();
  EXPECT_TRUE(fs->RenameOverIn(open, L"c_backup", L"c", StampOf(c))) << fs->LastError();
  EXPECT_TRUE(fs->SetAttributesNormalIn(open, L"b")) << fs->LastError();
  EXPECT_TRUE(fs->DeleteIn(open, L"b")) << fs->LastError();
  FileInformation a;
  ASSERT_TRUE(fs->DescribeIn(open, L"a", &a));
  EXPECT_EQ(a.linkCount, 2u);
  fs->CloseFolder(open);
}

}  // namespace
}  // namespace ostrabel
