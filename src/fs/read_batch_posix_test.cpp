// Batches of reads of the POSIX layer on real files, through io_uring and through the plain calls
// that stand in where the kernel refuses rings: what the contract suite cannot show, the links
// on the way and the choice between the two (fs_contract_test.cpp holds what every layer does).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fs/fs.h"
#include "fs/handles.h"
#include "fs/posix/page_drops.h"
#include "loop_mount.h"
#include "posix_places.h"

namespace ostrabel {
namespace {

class Scratch {
 public:
  Scratch() {
    std::string templ = "/tmp/ostrabel-batch-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~Scratch() {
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

// Makes the calling thread's call `call` fail with `error`; false where the system has no filters.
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

// What one batch that opens `name` in `folder` (checked against `expected` where given), reads
// it and lets it go, gives: its bytes, or "<error N>" for the open's code.
std::string ReadWhole(FileSystem& fs, const FolderPlace& folder, const std::string& name,
                      const FileIdentity* expected) {
  char buffer[64];
  ReadRequest requests[3];
  requests[0].step = ReadStep::kOpen;
  requests[0].folder = &folder;
  requests[0].name = &name;
  requests[0].expected = expected;
  requests[1].buffer = buffer;
  requests[1].count = sizeof buffer;
  requests[2].step = ReadStep::kClose;
  ReadAnswer answers[3];
  fs.ReadBatch(requests, answers, 3);
  if (answers[0].error != 0) {
    EXPECT_EQ(answers[1].error, kErrorNotMade);
    return "<error " + std::to_string(answers[0].error) + ">";
  }
  EXPECT_EQ(answers[2].error, 0u);
  return std::string(buffer, static_cast<size_t>(answers[1].count));
}

class ReadBatchPosixTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.ok()); }
  std::unique_ptr<FileSystem> Layer() const { return CreateSystemFileSystem(GetParam()); }

  Scratch folder;
};

TEST_P(ReadBatchPosixTest, AFileIsOpenedAlongItsPathOnlyIfItIsTheOneAskedForAndNeverThroughALink) {
  ASSERT_EQ(mkdir((folder / "tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder / "outside").c_str(), 0755), 0);
  for (const char* tree : {"tree", "outside"}) {
    for (const char* below : {"/a", "/a/b"}) {
      ASSERT_EQ(mkdir((folder / tree + below).c_str(), 0755), 0);
    }
  }
  Write(folder / "tree/a/b/file", "mine");
  Write(folder / "tree/a/b/other", "other");
  ASSERT_EQ(link((folder / "tree/a/b/file").c_str(), (folder / "outside/a/b/file").c_str()), 0);
  const FolderPlace root = NamedFolder(folder / "tree");
  const FolderPlace b = ListedFolder(ListedFolder(root, "a"), "b");
  std::unique_ptr<FileSystem> fs = Layer();
  FileInformation described;
  ASSERT_TRUE(fs->DescribePath(folder / "tree/a/b/file", &described));
  // The root held, the file is opened along the path below it.
  const FolderHandle held = fs->OpenFolder(root);
  ASSERT_NE(held, kInvalidFolder);
  EXPECT_EQ(ReadWhole(*fs, b, "file", &described.identity), "mine");
  EXPECT_EQ(ReadWhole(*fs, b, "file", nullptr), "mine");

  std::unique_ptr<FileSystem> later = Layer();
  const FolderHandle laterHeld = later->OpenFolder(root);
  ASSERT_NE(laterHeld, kInvalidFolder);
  // A link to a folder outside, put in place of one on the way, is never followed, checked or
  // not.
  ASSERT_EQ(rename((folder / "tree/a").c_str(), (folder / "tree/a.moved").c_str()), 0);
  ASSERT_EQ(symlink((folder / "outside/a").c_str(), (folder / "tree/a").c_str()), 0);
  EXPECT_NE(ReadWhole(*later, b, "file", &described.identity), "mine");
  EXPECT_NE(ReadWhole(*later, b, "file", nullptr), "mine");
  ASSERT_EQ(unlink((folder / "tree/a").c_str()), 0);
  ASSERT_EQ(rename((folder / "tree/a.moved").c_str(), (folder / "tree/a").c_str()), 0);
  // Another file given the name is refused where the identity is asked, read where it is not.
  ASSERT_EQ(rename((folder / "tree/a/b/other").c_str(), (folder / "tree/a/b/file").c_str()), 0);
  EXPECT_EQ(ReadWhole(*later, b, "file", &described.identity),
            "<error " + std::to_string(kErrorNotAsListed) + ">");
  EXPECT_EQ(ReadWhole(*later, b, "file", nullptr), "other");
  // A name that is gone opens nothing, with the system's code where the layer has it.
  const std::string gone = ReadWhole(*later, b, "gone", nullptr);
  EXPECT_EQ(gone.rfind("<error ", 0), 0u) << gone;
  if (GetParam() && std::string(later->BatchReadsName()).rfind("io_uring", 0) == 0) {
    EXPECT_EQ(gone, "<error " + std::to_string(ENOENT) + ">");
  }
  later->CloseFolder(laterHeld);
  fs->CloseFolder(held);
}

TEST_P(ReadBatchPosixTest, AFileNotInTheCacheIsReadWholeFromTheDisk) {
  ASSERT_EQ(mkdir((folder / "d").c_str(), 0755), 0);
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 >> 5);
  Write(folder / "d/cold", content);
  // Written out and dropped from the page cache: every read waits for the disk.
  const int fd = open((folder / "d/cold").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(fd);
  std::unique_ptr<FileSystem> fs = Layer();
  const FolderPlace d = NamedFolder(folder / "d");
  const std::string name = "cold";
  std::string read(content.size() + 1, '\0');
  ReadingBatch batch;
  const size_t open = batch.Open(&d, name);
  const size_t head = batch.Read(0, &read[0], 4096);
  const size_t rest = batch.Read(4096, &read[4096], static_cast<uint32_t>(content.size() - 4095));
  batch.Close();
  batch.Make(*fs);
  ASSERT_EQ(batch[open].error, 0u);
  EXPECT_EQ(batch[head].count, 4096);
  EXPECT_EQ(batch[rest].error, 0u);
  EXPECT_EQ(batch[rest].count, static_cast<int64_t>(content.size() - 4096));
  EXPECT_TRUE(read.compare(0, content.size(), content) == 0);
}

TEST_P(ReadBatchPosixTest, AChainOfManyStepsIsMadeWholeBesideShortOnes) {
  ASSERT_EQ(mkdir((folder / "d").c_str(), 0755), 0);
  // More steps than the ring makes in one chain.
  const std::string content = std::string(100, 'x') + "one byte at a time";
  Write(folder / "d/long", content);
  Write(folder / "d/short", "short");
  std::unique_ptr<FileSystem> fs = Layer();
  const FolderPlace d = NamedFolder(folder / "d");
  const std::string names[] = {"short", "long", "short"};
  std::string bytes[3];
  ReadingBatch batch;
  size_t first[3];
  for (int f = 0; f < 3; ++f) {
    const std::string& expected = f == 1 ? content : std::string("short");
    bytes[f].assign(expected.size(), '\0');
    batch.Open(&d, names[f]);
    first[f] = batch.size();
    for (size_t i = 0; i < expected.size(); ++i)
      batch.Read(static_cast<int64_t>(i), &bytes[f][i], 1);
    batch.Close();
  }
  batch.Make(*fs);
  for (int f = 0; f < 3; ++f) {
    for (size_t i = 0; i < bytes[f].size(); ++i) EXPECT_EQ(batch[first[f] + i].count, 1);
  }
  EXPECT_EQ(bytes[0], "short");
  EXPECT_EQ(bytes[1], content);
  EXPECT_EQ(bytes[2], "short");
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadBatchPosixTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ThroughRings" : "WithPlainCalls");
                         });

// Whether the first page of the file at `path` is in the page cache.
bool FirstPageCached(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  void* mapped = mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  EXPECT_NE(mapped, MAP_FAILED) << path;
  unsigned char resident = 0;
  EXPECT_EQ(mincore(mapped, 1, &resident), 0);
  munmap(mapped, 1);
  return (resident & 1) != 0;
}

// Whether the system is short of free memory, as the layer reads it for its page drops.
bool ShortOfMemory() {
  struct sysinfo memory;
  EXPECT_EQ(sysinfo(&memory), 0);
  return DropPagesWhileFree(uint64_t{memory.freeram} * memory.mem_unit,
                            uint64_t{memory.totalram} * memory.mem_unit);
}

// Ten million files kept in their inodes would fill the memory with the pages their reads copy
// them into, so while free memory is short their pages go; a file with blocks of its own keeps
// its pages for the next run, also where they take less than a page (blocks of 1 KiB, as
// mkfs.ext4 makes on a small volume). Whether or not the batch describes the file: an undescribed
// one that ends within its first page is asked at its close. Each look is made by a layer of its
// own, which reads the free memory at its first such file; where the memory crossed the line
// during the look, whether the page went is left unchecked.
TEST(ReadBatchPagesTest, AFileKeptInItsInodeLeavesNoPageOfTheCacheBehindItsLook) {
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kExt4);
  LoopMount mount(FsKind::kExt4, 64u << 20, {"-O", "inline_data"});
  ASSERT_EQ(mkdir((mount / "d").c_str(), 0755), 0);
  const std::string tiny(40, 't');
  const std::string blocks(3000, 'b');
  Write(mount / "d/tiny", tiny);
  Write(mount / "d/blocks", blocks);
  mount.Sync();
  struct stat st;
  ASSERT_EQ(stat((mount / "d/tiny").c_str(), &st), 0);
  ASSERT_LT(st.st_blocks * 512, st.st_blksize) << "ext4 kept no inline data";
  ASSERT_EQ(stat((mount / "d/blocks").c_str(), &st), 0);
  ASSERT_LT(st.st_blocks, 8) << "blocks of 1 KiB";
  ASSERT_EQ(unsetenv("OSTRABEL_IO_URING"), 0);
  const FolderPlace d = NamedFolder(mount / "d");
  for (const bool described : {true, false}) {
    for (const std::string& name : {std::string("tiny"), std::string("blocks")}) {
      SCOPED_TRACE(name + (described ? ", described" : ", undescribed"));
      const std::string& content = name == "tiny" ? tiny : blocks;
      Write(mount / ("d/" + name), content);
      mount.Sync();
      std::string again;
      std::getline(std::ifstream(mount / ("d/" + name)), again);  // its page in the cache
      ASSERT_TRUE(FirstPageCached(mount / ("d/" + name)));
      std::string read(content.size() + 1, '\0');
      ReadingBatch batch;
      batch.Open(&d, name);
      const size_t whole = batch.Read(0, &read[0], static_cast<uint32_t>(read.size()));
      if (described) batch.Describe();
      batch.Close();
      const bool shortBefore = ShortOfMemory();
      batch.Make(*CreateSystemFileSystem());
      const bool shortAfter = ShortOfMemory();
      EXPECT_EQ(read.substr(0, static_cast<size_t>(batch[whole].count)), content);
      if (shortBefore != shortAfter) continue;
      EXPECT_EQ(FirstPageCached(mount / ("d/" + name)), name == "blocks" || !shortBefore);
    }
  }
}

TEST(ReadBatchChoiceTest, PlainCallsUnlessRingsAreAskedForAndGivenEachChoiceNamed) {
  Scratch folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_EQ(mkdir((folder / "d").c_str(), 0755), 0);
  Write(folder / "d/file", "mine");
  const FolderPlace root = NamedFolder(folder / "d");
  bool filtered = true;
  std::thread([&] {
    if (!(filtered = RefuseCall(SYS_io_uring_setup, EPERM))) return;
    std::unique_ptr<FileSystem> fs = CreateSystemFileSystem(true);
    EXPECT_EQ(std::string(fs->BatchReadsName()).rfind("plain calls on threads (io_uring", 0), 0u)
        << fs->BatchReadsName();
    EXPECT_EQ(ReadWhole(*fs, root, "file", nullptr), "mine");
  }).join();
  if (!filtered) GTEST_SKIP() << "no seccomp filter on this system";

  // Rings only where asked for, and never where plain calls are asked for too.
  ASSERT_EQ(unsetenv("OSTRABEL_IO_URING"), 0);
  ASSERT_EQ(unsetenv("OSTRABEL_PLAIN_READS"), 0);
  std::unique_ptr<FileSystem> unasked = CreateSystemFileSystem();
  ASSERT_EQ(setenv("OSTRABEL_IO_URING", "", 1), 0);
  std::unique_ptr<FileSystem> empty = CreateSystemFileSystem();
  ASSERT_EQ(setenv("OSTRABEL_IO_URING", "1", 1), 0);
  std::unique_ptr<FileSystem> asked = CreateSystemFileSystem();
  ASSERT_EQ(setenv("OSTRABEL_PLAIN_READS", "1", 1), 0);
  std::unique_ptr<FileSystem> plain = CreateSystemFileSystem();
  ASSERT_EQ(unsetenv("OSTRABEL_PLAIN_READS"), 0);
  ASSERT_EQ(unsetenv("OSTRABEL_IO_URING"), 0);
  for (FileSystem* fs : {unasked.get(), empty.get(), plain.get()}) {
    EXPECT_EQ(std::string(fs->BatchReadsName()).rfind("plain calls on threads (", 0), 0u)
        << fs->BatchReadsName();
    EXPECT_EQ(ReadWhole(*fs, root, "file", nullptr), "mine");
  }
  EXPECT_NE(std::string(unasked->BatchReadsName()).find("OSTRABEL_IO_URING"), std::string::npos);
  EXPECT_NE(std::string(plain->BatchReadsName()).find("OSTRABEL_PLAIN_READS"), std::string::npos);
  EXPECT_EQ(std::string(asked->BatchReadsName()), CreateSystemFileSystem(true)->BatchReadsName());
  EXPECT_EQ(ReadWhole(*asked, root, "file", nullptr), "mine");
  // Chosen once: the environment is not asked again.
  EXPECT_EQ(std::string(plain->BatchReadsName()).rfind("plain calls on threads", 0), 0u);
  EXPECT_EQ(std::string(asked->BatchReadsName()), CreateSystemFileSystem(true)->BatchReadsName());
}

}  // namespace
}  // namespace ostrabel
