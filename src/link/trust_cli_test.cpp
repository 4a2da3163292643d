// The linking and sharing passes through the real program where a lease cannot see every writer
// (overlay and FUSE mounts) and where a file's size is not what the file system gives back
// (sparse files, clones of files outside the tree, a clone inside it), on file systems made for
// the test. Linux only, and the mounts only as root.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "loop_mount.h"

namespace ostrabel {
namespace {

constexpr size_t kMiB = 1 << 20;

// The number in `text` between `before` and `after`, or -1.
int64_t NumberIn(const std::string& text, const std::string& before, const std::string& after) {
  const size_t at = text.find(before);
  if (at == std::string::npos) return -1;
  const size_t start = at + before.size();
  const size_t end = text.find(after, start);
  if (end == std::string::npos) return -1;
  return std::stoll(text.substr(start, end - start));
}

// Writes `content` to the new file `path` with write(2) alone, so that it has blocks of its own.
void WriteOwnCopy(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// Makes `path` a clone of `source`: a new file whose extents are the source's.
void WriteClone(const std::string& source, const std::string& path) {
  int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(from, 0) << source << ": " << std::strerror(errno);
  int to = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(to, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(ioctl(to, FICLONE, from), 0) << path << ": " << std::strerror(errno);
  close(to);
  close(from);
}

// Whether the files at `a` and `b` keep their first `size` bytes in the same places on the disk.
bool SameExtents(const std::string& a, const std::string& b) {
  std::vector<FileExtent> first = FileExtents(a);
  std::vector<FileExtent> second = FileExtents(b);
  if (first.size() != second.size() || first.empty()) return false;
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].logical != second[i].logical || first[i].physical != second[i].physical ||
        first[i].length != second[i].length) {
      return false;
    }
  }
  return true;
}

TEST(TrustCliTest, ASparseFileCountsTheDataItHolds) {
  if (WindowsTarget()) GTEST_SKIP() << "the Linux layer's figures";
  // Two equal files of 64 MiB that hold 4 KiB of data: linking gives back 4 KiB, not 64 MiB.
  TempTree tree;
  tree.Mkdir("d");
  const std::string data = Pattern(4096, 3);
  for (const char* name : {"a.bin", "b.bin"}) {
    const std::string path = tree / ("d/" + std::string(name));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(fd, 64 * static_cast<off_t>(kMiB)), 0);
    fsync(fd);
    close(fd);
  }
  struct stat st {};
  ASSERT_EQ(stat((tree / "d/b.bin").c_str(), &st), 0);
  if (st.st_blocks * 512 > 65536) GTEST_SKIP() << "this file system keeps no sparse files";
  const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;

  const CliResult result = RunCli({"/l", tree / "d"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(NumberIn(result.out, "Hard linking done, ", " bytes saved."), allocated) << result.out;
  // The analysis foresaw it.
  EXPECT_EQ(NumberIn(result.out, "savings of ", " bytes possible."), allocated) << result.out;
  EXPECT_EQ(tree.Inode("d/a.bin"), tree.Inode("d/b.bin"));
}

TEST(TrustCliTest, ACloneOfAFileOutsideTheTreeCountsNothing) {
  if (WindowsTarget()) GTEST_SKIP() << "the Linux layer's figures";
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kXfs);
  LoopMount mount(FsKind::kXfs);
  const std::string content = Pattern(kMiB, 5);
  ASSERT_EQ(mkdir((mount / "outside").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((mount / "tree").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(WriteOwnCopy(mount / "outside/o.bin", content));
  ASSERT_NO_FATAL_FAILURE(WriteOwnCopy(mount / "tree/a.bin", content));
  ASSERT_NO_FATAL_FAILURE(WriteClone(mount / "outside/o.bin", mount / "tree/b.bin"));
  mount.Sync();
  const uint64_t freeBefore = mount.FreeBytes();

  const CliResult result = RunCli({"/l", mount / "tree"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const int64_t saved = NumberIn(result.out, "Hard linking done, ", " bytes saved.");
  const int64_t freed = static_cast<int64_t>(mount.FreeBytes()) - static_cast<int64_t>(freeBefore);
  // The clone's blocks stay the outside file's: its name going gives nothing back.
  EXPECT_EQ(saved, 0) << result.out;
  EXPECT_EQ(NumberIn(result.out, "savings of ", " bytes possible."), 0) << result.out;
  EXPECT_LT(freed, static_cast<int64_t>(kMiB / 2)) << "freed " << freed;
}

TEST(TrustCliTest, SharingCountsWhatItGivesBackAndSharesWithThePartnerItself) {
  if (WindowsTarget()) GTEST_SKIP() << "the Linux layer's figures";
  // a and b hold the same bytes in blocks of their own, c is a clone of b: in the end all three
  // keep a's blocks, and the run says what the free space shows.
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kXfs);
  LoopMount mount(FsKind::kXfs);
  const std::string content = Pattern(kMiB, 6);
  ASSERT_EQ(mkdir((mount / "tree").c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(WriteOwnCopy(mount / "tree/a.bin", content));
  ASSERT_NO_FATAL_FAILURE(WriteOwnCopy(mount / "tree/b.bin", content));
  ASSERT_NO_FATAL_FAILURE(WriteClone(mount / "tree/b.bin", mount / "tree/c.bin"));
  mount.Sync();
  const uint64_t freeBefore = mount.FreeBytes();

  const CliResult result = RunCli({"/c", mount / "tree"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  const int64_t reported = NumberIn(result.out, "Sharing data done, ", " bytes freed.");
  const int64_t freed = static_cast<int64_t>(mount.FreeBytes()) - static_cast<int64_t>(freeBefore);
  EXPECT_TRUE(SameExtents(mount / "tree/a.bin", mount / "tree/b.bin"));
  EXPECT_TRUE(SameExtents(mount / "tree/a.bin", mount / "tree/c.bin"));
  EXPECT_EQ(reported, static_cast<int64_t>(kMiB)) << result.out;
  // The free space moves by a few blocks of metadata besides.
  EXPECT_NEAR(static_cast<double>(freed), static_cast<double>(kMiB), 65536.0) << result.out;
}

TEST(TrustCliTest, TheKeptFileIsLinkedFromItsDescriptorWithoutTheRightToLinkOneDirectly) {
  // Linking an open file by its descriptor alone takes CAP_DAC_READ_SEARCH before Linux 6.10
  // (later kernels allow it for a file the caller opened); without it the program links the same
  // open file through its entry in /proc. Either way the copy's name gets the kept file.
  if (WindowsTarget()) GTEST_SKIP() << "the Linux layer's links";
  if (geteuid() != 0) GTEST_SKIP() << "dropping a capability needs root";
  TempTree tree;
  const std::string content = Pattern(65536, 9);
  tree.Write("d/a.bin", content);
  tree.Write("d/b.bin", content);
  const std::string command =
      "setpriv --inh-caps=-dac_read_search --bounding-set=-dac_read_search '" + ProgramPath() +
      "' /l '" + tree / "d" + "' > '" + tree / "out" + "' 2> '" + tree / "err" + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), 0) << tree.Read("err");
  EXPECT_EQ(tree.Read("err"), "");
  EXPECT_NE(tree.Read("out").find("Hard linking done, 65536 bytes saved.\n"), std::string::npos)
      << tree.Read("out");
  EXPECT_EQ(tree.Inode("d/a.bin"), tree.Inode("d/b.bin"));
}

TEST(TrustCliTest, NothingIsLinkedWhereTheRunMayNotLeaseTheCopy) {
  // Without CAP_LEASE a run may lease only its own files: another user's copies are not held,
  // and so not linked.
  if (WindowsTarget()) GTEST_SKIP() << "the Linux layer's leases";
  if (geteuid() != 0) GTEST_SKIP() << "dropping a capability needs root";
  TempTree tree;
  const std::string content = Pattern(65536, 10);
  tree.Write("d/a.bin", content);
  tree.Write("d/b.bin", content);
  for (const char* name : {"d/a.bin", "d/b.bin"}) {
    ASSERT_EQ(chown((tree / name).c_str(), 1002, 1002), 0);
  }
  const std::string command = "setpriv --inh-caps=-lease --bounding-set=-lease '" + ProgramPath() +
                              "' /l '" + tree / "d" + "' > '" + tree / "out" + "' 2> '" +
                              tree / "err" + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(tree.Read("err"), "ERROR: The files of \"" + tree / "d" +
                                  "\" cannot be held against writers (the file system or this "
                                  "run's rights grant no lease); their pairs are not linked.\n");
  EXPECT_NE(tree.Read("out").find("Hard linking done, 0 bytes saved.\n"), std::string::npos)
      << tree.Read("out");
  EXPECT_NE(tree.Inode("d/a.bin"), tree.Inode("d/b.bin"));
}

// A file system stacked on a folder, whose files a writer also reaches through that folder.
enum class Stack { kOverlay, kFuseOverlay, kBindfs };

const char* StackName(Stack stack) {
  switch (stack) {
    case Stack::kOverlay: return "overlay";
    case Stack::kFuseOverlay: return "fuse-overlayfs";
    case Stack::kBindfs: return "bindfs";
  }
  return "";
}

// Mounts `stack` over `tree`'s folder "lower" on its folder "merged", with "upper" and "work"
// for the overlays. Skips where the kernel lacks what it needs; the tools are installed by the
// test script, and their absence fails the test.
class StackedMount {
 public:
  StackedMount(Stack stack, const TempTree& tree) : merged_(tree / "merged") {
    for (const char* folder : {"lower", "upper", "work", "merged"}) tree.Mkdir(folder);
    const std::string layers =
        "lowerdir=" + tree / "lower" + ",upperdir=" + tree / "upper" + ",workdir=" + tree / "work";
    if (stack == Stack::kOverlay) {
      if (mount("overlay", merged_.c_str(), "overlay", 0, layers.c_str()) == 0) {
        mounted_ = true;
      } else {
        reason_ = std::string("overlay: ") + std::strerror(errno);
        lacking_ = errno == ENODEV;
      }
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "no /dev/fuse";
      lacking_ = true;
      return;
    }
    const std::string command =
        stack == Stack::kBindfs
            ? "bindfs --no-allow-other '" + tree / "lower" + "' '" + merged_ + "' 2>&1"
            : "fuse-overlayfs -o '" + layers + "' '" + merged_ + "' 2>&1";
    mounted_ = std::system(command.c_str()) == 0;
    if (!mounted_) reason_ = std::string(StackName(stack)) + " did not mount";
  }
  ~StackedMount() {
    if (mounted_) umount2(merged_.c_str(), MNT_DETACH);
  }
  StackedMount(const StackedMount&) = delete;
  StackedMount& operator=(const StackedMount&) = delete;

  bool mounted() const { return mounted_; }
  // The kernel lacks the file system, as opposed to a failure of the test's own making.
  bool lacking() const { return lacking_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string merged_;
  bool mounted_ = false;
  bool lacking_ = false;
  std::string reason_;
};

TEST(TrustCliTest, NothingIsLinkedWhereALeaseDoesNotSeeEveryWriter) {
  // A program holds the copy open for writing through the folder below the mount, where a lease
  // on the mount's file does not see it: linked, its edit would land in a file without a name.
  if (WindowsTarget()) GTEST_SKIP() << "the Linux layer's leases";
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string lacking;
  for (Stack stack : {Stack::kOverlay, Stack::kFuseOverlay, Stack::kBindfs}) {
    SCOPED_TRACE(StackName(stack));
    TempTree tree;
    const std::string content = Pattern(65536, 8);
    tree.Mkdir("lower");
    tree.Write("lower/a.bin", content);
    tree.Write("lower/b.bin", content);
    StackedMount mounted(stack, tree);
    if (!mounted.mounted()) {
      if (mounted.lacking()) {
        lacking += mounted.reason() + "; ";
        continue;
      }
      ADD_FAILURE() << mounted.reason();
      continue;
    }
    int writer = open((tree / "lower/b.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);

    const CliResult result = RunCli({"/l", tree / "merged"});
    ASSERT_EQ(pwrite(writer, "EDIT", 4, 0), 4);
    close(writer);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "ERROR: The file system of \"" + tree / "merged" +
                              "\" does not show every writer to a lease (an overlay or FUSE file "
                              "system); its pairs are not linked.\n");
    EXPECT_NE(result.out.find("Hard linking done, 0 bytes saved.\n"), std::string::npos)
        << result.out;
    EXPECT_NE(tree.Inode("merged/a.bin"), tree.Inode("merged/b.bin"));
    // The edit is in the copy the tree shows; a FUSE mount may serve the pages it read before,
    // so there the folder below shows it.
    EXPECT_EQ(tree.Read(stack == Stack::kOverlay ? "merged/b.bin" : "lower/b.bin").substr(0, 4),
              "EDIT");
  }
  if (!lacking.empty()) GTEST_SKIP() << "the kernel lacks: " << lacking;
}

}  // namespace
}  // namespace ostrabel
