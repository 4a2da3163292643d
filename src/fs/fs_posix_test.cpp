// The folder, renaming, linking and deleting calls of the POSIX layer on real file systems, where
// only POSIX does it or its errno values show (what every layer promises is the contract suite's,
// fs_contract_test.cpp): /tmp and /dev/shm are two file systems on the machines the tests run on.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "kept_file.h"
#include "posix_places.h"

namespace ostrabel {
namespace {

class Folder {
 public:
  explicit Folder(const char* base) {
    std::string templ = std::string(base) + "/ostrabel-fs-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool ok() const { return !path_.empty(); }
  std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PosixFileSystemTest : public ::testing::Test {
 protected:
  PosixFileSystemTest() : folder("/tmp"), fileSystem(CreateSystemFileSystem()) {}
  void SetUp() override { ASSERT_TRUE(folder.ok()); }

  Folder folder;
  std::unique_ptr<FileSystem> fileSystem;
};

// An open folder of the layer, closed at the end of the scope.
class Open {
 public:
  Open(FileSystem& fileSystem, const FolderPlace& place)
      : fileSystem_(fileSystem), handle_(fileSystem.OpenFolder(place)) {}
  ~Open() {
    if (handle_ != kInvalidFolder) fileSystem_.CloseFolder(handle_);
  }
  FolderHandle operator*() const { return handle_; }

 private:
  FileSystem& fileSystem_;
  FolderHandle handle_;
};

// Sets or clears the immutable flag of `path`; false when the file system has none.
bool SetImmutable(const std::string& path, bool immutable) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set;
}

// The kinds of these failures are the contract suite's; here, the very errno values.
TEST_F(PosixFileSystemTest, EachFailureLeavesTheErrnoForIt) {
  Write(folder / "keep", "shared");
  Write(folder / "taken", "someone's");
  Write(folder / "immutable", "x");
  Folder other("/dev/shm");
  ASSERT_TRUE(other.ok());
  Open here(*fileSystem, NamedFolder(folder / ""));
  Open there(*fileSystem, NamedFolder(other / ""));
  ASSERT_NE(*here, kInvalidFolder);
  ASSERT_NE(*there, kInvalidFolder);
  FileInformation info;
  struct Case {
    const char* what;
    std::function<bool()> fails;
    int error;
  } cases[] = {
      {"link onto an existing name",
       [&] { return !fileSystem->LinkIn(*here, "keep", *here, "taken"); }, EEXIST},
      {"link to another file system",
       [&] { return !fileSystem->LinkIn(*here, "keep", *there, "copy"); }, EXDEV},
      {"a swap with a missing name", [&] { return !fileSystem->ExchangeIn(*here, "keep", "gone"); },
       ENOENT},
      {"description of a missing name",
       [&] { return !fileSystem->DescribePath(folder / "missing", &info); }, ENOENT},
      {"attributes of a missing name",
       [&] { return !fileSystem->SetAttributesNormalIn(*here, "missing"); }, ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.fails()) << c.what;
    EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(c.error)) << c.what;
  }
  EXPECT_EQ(Read(folder / "taken"), "someone's");
  EXPECT_EQ(Inode(other / "copy"), 0u);

  // Where the file system has the flag.
  if (SetImmutable(folder / "immutable", true)) {
    EXPECT_FALSE(fileSystem->DeleteIn(*here, "immutable"));
    EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(EPERM));
    // Cleared again, so that the folder can be removed.
    EXPECT_TRUE(SetImmutable(folder / "immutable", false));
  }
}

TEST_F(PosixFileSystemTest, ALinkOfASymbolicLinkNamesTheLinkItself) {
  Open here(*fileSystem, NamedFolder(folder / ""));
  ASSERT_NE(*here, kInvalidFolder);
  ASSERT_EQ(symlink("/etc/hostname", (folder / "pointer").c_str()), 0);
  EXPECT_TRUE(fileSystem->LinkIn(*here, "pointer", *here, "pointer2"));
  struct stat st;
  ASSERT_EQ(lstat((folder / "pointer2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Makes the system call `call` fail with `error` on the calling thread only, as a kernel without
// the call (ENOSYS) or a file system without the flag asked for (EINVAL) does. The thread must
// end after.
bool RefuseCall(long call, int error) {
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & 0xFFFF)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog filter = {static_cast<unsigned short>(sizeof(program) / sizeof(program[0])),
                              program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST_F(PosixFileSystemTest, AnExchangeTheSystemCannotMakeChangesNothingAndSaysSo) {
  Write(folder / "a", "content of a");
  Write(folder / "b", "content of b");
  ino_t a = Inode(folder / "a");
  Open here(*fileSystem, NamedFolder(folder / ""));
  // As a kernel without the call does (ENOSYS), or a file system without the flag (EINVAL).
  for (int error : {ENOSYS, EINVAL}) {
    SCOPED_TRACE(error);
    bool refused = false;
    std::thread([&] {
      refused = RefuseCall(SYS_renameat2, error);
      if (!refused) return;
      EXPECT_FALSE(fileSystem->ExchangeIn(*here, "a", "b"));
      EXPECT_EQ(fileSystem->LastError(), kErrorCannotExchange);
    }).join();
    if (!refused) GTEST_SKIP() << "no seccomp filter on this system";
    EXPECT_EQ(Inode(folder / "a"), a);
  }
}

TEST_F(PosixFileSystemTest, AFolderIsReachedOnlyAsItWasListed) {
  ASSERT_EQ(mkdir((folder / "tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder / "tree/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder / "outside").c_str(), 0755), 0);
  Write(folder / "tree/sub/x", "inside");
  Write(folder / "outside/x", "outside");
  const FolderPlace root = NamedFolder(folder / "tree");
  const FolderPlace sub = ListedFolder(root, "sub");
  {
    Open reached(*fileSystem, sub);
    ASSERT_NE(*reached, kInvalidFolder);
  }

  // Renamed away, and a link to a folder outside put in its place: never followed.
  ASSERT_EQ(rename((folder / "tree/sub").c_str(), (folder / "tree/moved").c_str()), 0);
  ASSERT_EQ(symlink((folder / "outside").c_str(), (folder / "tree/sub").c_str()), 0);
  std::unique_ptr<FileSystem> fresh = CreateSystemFileSystem();
  EXPECT_EQ(fresh->OpenFolder(sub), kInvalidFolder);
  EXPECT_EQ(fresh->LastError(), kErrorNotAsListed);
  DirectoryEntry entry;
  EXPECT_EQ(fresh->FindFirstIn(sub.path + "/*", sub, &entry), kInvalidSearch);
  EXPECT_EQ(fresh->LastError(), kErrorNotAsListed);
  // A layer that held the folder open reaches the folder it listed, wherever it went.
  {
    Open held(*fileSystem, sub);
    if (*held != kInvalidFolder) {
      FileInformation info;
      ASSERT_TRUE(fileSystem->DescribeIn(*held, "x", &info));
      EXPECT_EQ(info.identity.index, static_cast<uint64_t>(Inode(folder / "tree/moved/x")));
    }
  }
  // Another folder under the name is not the one listed either.
  ASSERT_EQ(unlink((folder / "tree/sub").c_str()), 0);
  ASSERT_EQ(mkdir((folder / "tree/sub").c_str(), 0755), 0);
  EXPECT_EQ(fresh->OpenFolder(sub), kInvalidFolder);
  EXPECT_EQ(fresh->LastError(), kErrorNotAsListed);

  // A junction the walk was asked to enter is followed, and checked against its target.
  ASSERT_EQ(symlink((folder / "outside").c_str(), (folder / "tree/junction").c_str()), 0);
  FolderPlace junction = ListedFolder(root, "junction");
  junction.junction = true;
  Open entered(*fresh, junction);
  ASSERT_NE(*entered, kInvalidFolder);
  FileInformation info;
  ASSERT_TRUE(fresh->DescribeIn(*entered, "x", &info));
  EXPECT_EQ(info.identity.index, static_cast<uint64_t>(Inode(folder / "outside/x")));
  junction.junction = false;
  EXPECT_EQ(CreateSystemFileSystem()->OpenFolder(junction), kInvalidFolder);

  // The part of the command line is followed as the user named it.
  ASSERT_EQ(symlink((folder / "tree").c_str(), (folder / "alias").c_str()), 0);
  const FolderPlace aliasRoot = NamedFolder(folder / "alias");
  Open throughAlias(*fresh, ListedFolder(aliasRoot, "moved"));
  EXPECT_NE(*throughAlias, kInvalidFolder);
}

// Runs `body` on a thread of its own, with the one call that walks below a folder and then with
// that call refused, as on a kernel without it; `body` is told which. False, after the first,
// where the system has no filter to refuse the call.
bool OnEachWalk(const std::function<void(bool refused)>& body) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "without the call that walks below a folder" : "in one call");
    bool filtered = true;
    std::thread([&] {
      if (refused && !(filtered = RefuseCall(SYS_openat2, ENOSYS))) return;
      body(refused);
    }).join();
    if (!filtered) return false;
  }
  return true;
}

TEST_F(PosixFileSystemTest, AFolderDeepBelowIsReachedOnlyThroughTheFoldersListed) {
  ASSERT_EQ(mkdir((folder / "tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder / "outside").c_str(), 0755), 0);
  for (const char* tree : {"tree", "outside"}) {
    for (const char* below : {"/a", "/a/b", "/a/b/c"}) {
      ASSERT_EQ(mkdir((folder / tree + below).c_str(), 0755), 0);
    }
  }
  const FolderPlace root = NamedFolder(folder / "tree");
  const FolderPlace c = ListedFolder(ListedFolder(ListedFolder(root, "a"), "b"), "c");
  // With the one call that walks below a folder, and, where a kernel has none, one name at a
  // time.
  const bool filtered = OnEachWalk([&](bool) {
    std::unique_ptr<FileSystem> fresh = CreateSystemFileSystem();
    FolderHandle reached = fresh->OpenFolder(c);
    EXPECT_NE(reached, kInvalidFolder);
    if (reached != kInvalidFolder) fresh->CloseFolder(reached);

    // A link put in place of a folder on the way is never followed.
    ASSERT_EQ(rename((folder / "tree/a").c_str(), (folder / "tree/a.moved").c_str()), 0);
    ASSERT_EQ(symlink((folder / "outside/a").c_str(), (folder / "tree/a").c_str()), 0);
    std::unique_ptr<FileSystem> later = CreateSystemFileSystem();
    EXPECT_EQ(later->OpenFolder(c), kInvalidFolder);
    EXPECT_EQ(later->LastError(), kErrorNotAsListed);
    ASSERT_EQ(unlink((folder / "tree/a").c_str()), 0);
    ASSERT_EQ(rename((folder / "tree/a.moved").c_str(), (folder / "tree/a").c_str()), 0);
    // A name missing on the way is reported as missing.
    EXPECT_EQ(later->OpenFolder(ListedFolder(c, "missing")), kInvalidFolder);
    EXPECT_EQ(later->LastError(), static_cast<uint32_t>(ENOENT));
  });
  if (!filtered) GTEST_SKIP() << "no seccomp filter on this system";
}

// The bytes of the file `name` in `folder` as the search's reads see them, or "<none>".
std::string ReadIn(FileSystem& fileSystem, const FolderPlace& folder, const std::string& name) {
  KeptFile file(fileSystem, &folder, name, nullptr, nullptr, true);
  if (!file.opened()) return "<none>";
  char buffer[64];
  int64_t got = file.ReadAt(0, buffer, sizeof buffer);
  return got < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(got));
}

// Folders this process holds open now.
size_t OpenFolders() {
  size_t count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st;
    if (stat(fd.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ++count;
  }
  return count;
}

TEST_F(PosixFileSystemTest, AFileAskedForByIdentityIsOpenedAlongItsPathAndOnlyIfItIsThatFile) {
  ASSERT_EQ(mkdir((folder / "tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder / "outside").c_str(), 0755), 0);
  for (const char* tree : {"tree", "outside"}) {
    for (const char* below : {"/a", "/a/b"}) {
      ASSERT_EQ(mkdir((folder / tree + below).c_str(), 0755), 0);
    }
  }
  Write(folder / "tree/a/b/file", "mine");
  Write(folder / "tree/a/b/other", "mine");
  // The same file under a name outside: only following a link would reach it there.
  ASSERT_EQ(link((folder / "tree/a/b/file").c_str(), (folder / "outside/a/b/file").c_str()), 0);
  const FolderPlace root = NamedFolder(folder / "tree");
  const FolderPlace b = ListedFolder(ListedFolder(root, "a"), "b");
  FileInformation described;
  ASSERT_TRUE(fileSystem->DescribePath(folder / "tree/a/b/file", &described));
  auto readAs = [&](FileSystem& fs, const FileIdentity& expected) {
    FileInformation info;
    KeptFile file(fs, &b, "file", &info, &expected);
    if (!file.opened()) return std::string("<none>");
    char buffer[16];
    int64_t got = file.ReadAt(0, buffer, sizeof buffer);
    EXPECT_EQ(info.identity, expected);
    return std::string(buffer, static_cast<size_t>(std::max<int64_t>(got, 0)));
  };
  // The batches of plain calls, whose opens hold the folders they reach as counted here.
  const bool filtered = OnEachWalk([&](bool refused) {
    std::unique_ptr<FileSystem> fresh = CreateSystemFileSystem(false);
    Open held(*fresh, root);
    ASSERT_NE(*held, kInvalidFolder);
    const size_t folders = OpenFolders();
    EXPECT_EQ(readAs(*fresh, described.identity), "mine");
    // Along the path, no folder is left held for it; the folder reached is.
    EXPECT_EQ(OpenFolders(), folders + (refused ? 1 : 0));
    FileIdentity another;
    ASSERT_TRUE(fresh->GetFolderIdentity(folder / "tree", &another));
    EXPECT_EQ(readAs(*fresh, another), "<none>");

    // A link to a folder outside, put in place of one on the way, is never followed.
    std::unique_ptr<FileSystem> later = CreateSystemFileSystem(false);
    Open laterHeld(*later, root);
    ASSERT_EQ(rename((folder / "tree/a").c_str(), (folder / "tree/a.moved").c_str()), 0);
    ASSERT_EQ(symlink((folder / "outside/a").c_str(), (folder / "tree/a").c_str()), 0);
    EXPECT_EQ(readAs(*later, described.identity), "<none>");
    ASSERT_EQ(unlink((folder / "tree/a").c_str()), 0);
    ASSERT_EQ(rename((folder / "tree/a.moved").c_str(), (folder / "tree/a").c_str()), 0);
    // Another file under the name is not the one asked for.
    ASSERT_EQ(rename((folder / "tree/a/b/file").c_str(), (folder / "tree/a/b/kept").c_str()), 0);
    ASSERT_EQ(rename((folder / "tree/a/b/other").c_str(), (folder / "tree/a/b/file").c_str()), 0);
    EXPECT_EQ(readAs(*later, described.identity), "<none>");
    ASSERT_EQ(rename((folder / "tree/a/b/file").c_str(), (folder / "tree/a/b/other").c_str()), 0);
    // Nor does a name that is gone open anything.
    EXPECT_EQ(readAs(*later, described.identity), "<none>");
    ASSERT_EQ(rename((folder / "tree/a/b/kept").c_str(), (folder / "tree/a/b/file").c_str()), 0);
  });
  if (!filtered) GTEST_SKIP() << "no seccomp filter on this system";
}

TEST_F(PosixFileSystemTest, ReadsOnOtherThreadsReachTheFoldersOfTheirOwnLayerOnly) {
  ASSERT_EQ(mkdir((folder / "tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder / "tree/sub").c_str(), 0755), 0);
  Write(folder / "tree/sub/x", "mine");
  const FolderPlace sub = ListedFolder(NamedFolder(folder / "tree"), "sub");
  // The folder of the command line is held, as the scan holds it, before any thread copies it.
  Open held(*fileSystem, sub);
  ASSERT_NE(*held, kInvalidFolder);

  // Where the system gives the thread no table of its own, it reads through the shared one.
  bool filtered = false;
  std::thread([&] {
    if (!(filtered = RefuseCall(SYS_unshare, EPERM))) return;
    EXPECT_EQ(ReadIn(*fileSystem, sub, "x"), "mine");
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter on this system";

  // A thread whose table was copied while it read for one layer holds none of another's
  // folders, and reads nothing for it rather than through a number that means another folder.
  std::unique_ptr<FileSystem> other = CreateSystemFileSystem();
  Open heldByOther(*other, sub);
  std::thread([&] {
    EXPECT_EQ(ReadIn(*fileSystem, sub, "x"), "mine");
    EXPECT_EQ(ReadIn(*other, sub, "x"), "<none>");
    EXPECT_EQ(ReadIn(*fileSystem, sub, "x"), "mine");
  }).join();
  std::thread([&] { EXPECT_EQ(ReadIn(*other, sub, "x"), "mine"); }).join();
}

TEST_F(PosixFileSystemTest, AThreadThatReadForTheSearchIsRefusedTheCallsOnOpenFolders) {
  ASSERT_EQ(mkdir((folder / "tree").c_str(), 0755), 0);
  Write(folder / "tree/x", "mine");
  const FolderPlace tree = NamedFolder(folder / "tree");
  Open held(*fileSystem, tree);
  ASSERT_NE(*held, kInvalidFolder);
  FileInformation info;
  // Another thread in the table of open files of the thread that made the layer uses its folders
  // and opens its own.
  std::thread([&] {
    EXPECT_TRUE(fileSystem->DescribeIn(*held, "x", &info));
    Open own(*fileSystem, tree);
    EXPECT_NE(*own, kInvalidFolder);
    EXPECT_TRUE(fileSystem->DescribeIn(*own, "x", &info));
  }).join();
  // Once a thread has read for the search in a table of its own, the folders' numbers are not
  // its folders: every call on them, and every folder it would open, is refused.
  std::thread([&] {
    EXPECT_EQ(ReadIn(*fileSystem, tree, "x"), "mine");
    EXPECT_FALSE(fileSystem->DescribeIn(*held, "x", &info));
    EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(EBADF));
    EXPECT_EQ(fileSystem->OpenFolder(tree), kInvalidFolder);
    EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(EBADF));
    fileSystem->CloseFolder(*held);
  }).join();
  // Its CloseFolder let nothing go.
  EXPECT_TRUE(fileSystem->DescribeIn(*held, "x", &info));
  EXPECT_EQ(Read(folder / "tree/x"), "mine");
}

// The threads of this process, by their ids.
std::set<std::string> Threads() {
  std::set<std::string> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.insert(task.path().filename().string());
  }
  return threads;
}

// The signals the thread `id` of this process blocks, as its status shows them.
uint64_t BlockedSignals(const std::string& id) {
  std::ifstream status("/proc/self/task/" + id + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

TEST_F(PosixFileSystemTest, ThreadsThatReadAheadTakeNoSignalAndLeaveTheCallersMaskAsItWas) {
  ASSERT_EQ(mkdir((folder / "sub").c_str(), 0755), 0);
  Write(folder / "sub/x", "x");
  const FolderPlace sub = ListedFolder(NamedFolder(folder / ""), "sub");
  const std::set<std::string> before = Threads();
  fileSystem->PrefetchIn(sub.path + "/*", sub);

  uint64_t held = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) held |= uint64_t{1} << (signal - 1);
  size_t started = 0;
  for (const std::string& thread : Threads()) {
    if (before.count(thread) != 0) continue;
    ++started;
    EXPECT_EQ(BlockedSignals(thread) & held, held) << thread;
  }
  EXPECT_GT(started, 0u);
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGINT));

  DirectoryEntry entry;
  SearchHandle search = fileSystem->FindFirstIn(sub.path + "/*", sub, &entry);
  ASSERT_NE(search, kInvalidSearch);
  fileSystem->FindClose(search);
}

TEST_F(PosixFileSystemTest, EachFolderReadAheadIsDeliveredToItsOwnSearchInTheOrderAsked) {
  // More folders than are read ahead at once, and one of more entries than are held ahead, so
  // that the reads stop at both limits and the searches read some folders themselves.
  const int folders = 400;
  std::vector<FolderPlace> places;
  const FolderPlace root = NamedFolder(folder / "");
  for (int f = 0; f < folders; ++f) {
    const std::string name = "d" + std::to_string(f);
    ASSERT_EQ(mkdir((folder / name.c_str()).c_str(), 0755), 0);
    const int files = f == 7 ? 5000 : f % 3;
    for (int i = 0; i < files; ++i) {
      Write(folder / name.c_str() + "/" + name + "-" + std::to_string(i), "");
    }
    places.push_back(ListedFolder(root, name));
  }
  for (const FolderPlace& place : places) fileSystem->PrefetchIn(place.path + "/*", place);
  for (int f = 0; f < folders; ++f) {
    const std::string name = "d" + std::to_string(f);
    DirectoryEntry entry;
    SearchHandle search = fileSystem->FindFirstIn(places[f].path + "/*", places[f], &entry);
    ASSERT_NE(search, kInvalidSearch) << name;
    size_t own = 0;
    do {
      if (entry.name == "." || entry.name == "..") continue;
      EXPECT_EQ(entry.name.rfind(name + "-", 0), 0u) << entry.name;
      ++own;
    } while (fileSystem->FindNext(search, &entry));
    fileSystem->FindClose(search);
    EXPECT_EQ(own, f == 7 ? 5000u : static_cast<size_t>(f % 3)) << name;
  }
}

TEST_F(PosixFileSystemTest, AListingGivesEveryNameWholeInTheOrderOfItsBytes) {
  // Upper case before lower, a name before the longer names it begins, bytes past 127 last; a
  // name too long for a string's own room between short ones, so that each entry's name is
  // written over a longer one and a shorter one.
  const std::vector<std::string> names = {
      "b", "a-name-longer-than-a-short-string-holds.txt", "ab", "a", "\xc3\xa9t\xc3\xa9", "B"};
  for (const std::string& name : names) Write(folder / name.c_str(), name);
  DirectoryEntry entry;
  SearchHandle search = fileSystem->FindFirstIn(folder / "*", NamedFolder(folder / ""), &entry);
  ASSERT_NE(search, kInvalidSearch);
  std::vector<std::string> listed;
  do {
    listed.push_back(entry.name);
    if (entry.name != "." && entry.name != "..") {
      EXPECT_EQ(entry.size(), static_cast<int64_t>(entry.name.size()));
    }
  } while (fileSystem->FindNext(search, &entry));
  fileSystem->FindClose(search);
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "B", "a",
                                              "a-name-longer-than-a-short-string-holds.txt", "ab",
                                              "b", "\xc3\xa9t\xc3\xa9"}));
}

TEST_F(PosixFileSystemTest, DescribingASymbolicLinkDescribesTheLinkItself) {
  Write(folder / "file", "twelve bytes");
  ASSERT_EQ(symlink((folder / "file").c_str(), (folder / "link").c_str()), 0);
  FileInformation described;
  ASSERT_TRUE(fileSystem->DescribePath(folder / "link", &described));
  EXPECT_EQ(described.identity.index, static_cast<uint64_t>(Inode(folder / "link")));
  EXPECT_NE(described.identity.index, static_cast<uint64_t>(Inode(folder / "file")));
  EXPECT_EQ(described.attributes & kAttributeReparsePoint, kAttributeReparsePoint);
}

}  // namespace
}  // namespace ostrabel
