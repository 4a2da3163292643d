// The renaming, linking and deleting calls of the POSIX layer on real file systems: /tmp and
// /dev/shm are two of them on the machines the tests run on.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fs/fs.h"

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

// What Move must do whichever way it renames: take a new name, and refuse one that exists.
void ExpectMoveKeepsItsPromise(FileSystem& fileSystem, const Folder& folder) {
  Write(folder / "a", "content of a");
  Write(folder / "b", "content of b");
  ino_t a = Inode(folder / "a");
  EXPECT_FALSE(fileSystem.Move(folder / "a", folder / "b"));
  EXPECT_EQ(fileSystem.LastError(), static_cast<uint32_t>(EEXIST));
  EXPECT_EQ(Read(folder / "a"), "content of a");
  EXPECT_EQ(Read(folder / "b"), "content of b");

  EXPECT_TRUE(fileSystem.Move(folder / "a", folder / "c"));
  EXPECT_EQ(Inode(folder / "c"), a);
  EXPECT_EQ(Inode(folder / "a"), 0u);

  EXPECT_FALSE(fileSystem.Move(folder / "a", folder / "d"));
  EXPECT_EQ(fileSystem.LastError(), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(Inode(folder / "d"), 0u);
}

TEST_F(PosixFileSystemTest, MoveNeverReplacesAnExistingFile) {
  ExpectMoveKeepsItsPromise(*fileSystem, folder);
}

// Makes renameat2 fail with `error` on the calling thread only, as a kernel without the call
// (ENOSYS) or a file system without RENAME_NOREPLACE (EINVAL) does. The thread must end after.
bool RefuseRenameat2(int error) {
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & 0xFFFF)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog filter = {static_cast<unsigned short>(sizeof(program) / sizeof(program[0])),
                              program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST_F(PosixFileSystemTest, MoveKeepsItsPromiseWhereRenameat2CannotRefuseToReplace) {
  for (int error : {ENOSYS, EINVAL}) {
    SCOPED_TRACE(error);
    Folder each("/tmp");
    bool refused = false;
    std::thread([&] {
      refused = RefuseRenameat2(error);
      if (refused) ExpectMoveKeepsItsPromise(*fileSystem, each);
    }).join();
    if (!refused) GTEST_SKIP() << "no seccomp filter on this system";
  }
}

TEST_F(PosixFileSystemTest, LinkMakesASecondNameAndFailsAcrossFileSystems) {
  Write(folder / "keep", "shared");
  EXPECT_TRUE(fileSystem->Link(folder / "keep", folder / "second"));
  EXPECT_EQ(Inode(folder / "second"), Inode(folder / "keep"));
  EXPECT_FALSE(fileSystem->Link(folder / "keep", folder / "second"));
  EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(EEXIST));

  Folder other("/dev/shm");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(fileSystem->Link(folder / "keep", other / "copy"));
  EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(EXDEV));
  EXPECT_EQ(Inode(other / "copy"), 0u);
}

TEST_F(PosixFileSystemTest, DescribingANameSeesWhatAnOpenFileShowsAndNeverFollowsALink) {
  Write(folder / "file", "twelve bytes");
  FileInformation opened;
  FileHandle file = fileSystem->OpenRead(folder / "file");
  ASSERT_NE(file, kInvalidFile);
  ASSERT_TRUE(fileSystem->GetInformation(file, &opened));
  fileSystem->Close(file);
  FileInformation described;
  ASSERT_TRUE(fileSystem->DescribePath(folder / "file", &described));
  EXPECT_EQ(StampOf(described), StampOf(opened));
  EXPECT_EQ(described.size, 12);
  EXPECT_EQ(described.attributes, opened.attributes);

  // Writing changes the stamp even when the size stays, once the clock has moved on.
  struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder / "file").c_str(), past, 0), 0);
  ASSERT_TRUE(fileSystem->DescribePath(folder / "file", &opened));
  Write(folder / "file", "TWELVE BYTES");
  ASSERT_TRUE(fileSystem->DescribePath(folder / "file", &described));
  EXPECT_EQ(described.size, 12);
  EXPECT_NE(StampOf(described), StampOf(opened));

  ASSERT_EQ(symlink((folder / "file").c_str(), (folder / "link").c_str()), 0);
  ASSERT_TRUE(fileSystem->DescribePath(folder / "link", &described));
  EXPECT_EQ(described.identity.index, static_cast<uint64_t>(Inode(folder / "link")));
  EXPECT_NE(described.identity.index, static_cast<uint64_t>(Inode(folder / "file")));
  EXPECT_EQ(described.attributes & kAttributeReparsePoint, kAttributeReparsePoint);

  EXPECT_FALSE(fileSystem->DescribePath(folder / "missing", &described));
  EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(ENOENT));
}

TEST_F(PosixFileSystemTest, ClearingTheAttributesLetsAnImmutableFileBeDeleted) {
  const std::string path = folder / "backup";
  Write(path, "x");
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  if (!set) GTEST_SKIP() << "cannot make a file immutable here";

  EXPECT_FALSE(fileSystem->Delete(path));
  EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(EPERM));
  // Cleared again even when the layer fails, so that the folder can be removed.
  bool cleared = fileSystem->SetAttributesNormal(path);
  if (!cleared) {
    fd = open(path.c_str(), O_RDONLY);
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
  }
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(fileSystem->Delete(path));
  EXPECT_EQ(Inode(path), 0u);

  EXPECT_FALSE(fileSystem->SetAttributesNormal(path));
  EXPECT_EQ(fileSystem->LastError(), static_cast<uint32_t>(ENOENT));
}

}  // namespace
}  // namespace ostrabel
