// Sharing the data of duplicates (/c) through the real program on scratch XFS, btrfs and ext4
// file systems: every name keeps its own file with its owner, mode, times and bytes, the pairs
// share their extents afterwards, and the free space grows by what the program says it freed.
// On several processors the program prints what it prints on one, line for line.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli_harness.h"
#include "loop_mount.h"

namespace ostrabel {
namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kMiB = 1 << 20;

// What `stat` shows of a name that sharing must leave as it is, as one readable line.
std::string StatLine(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  auto time = [](const struct timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  };
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
  return "inode " + std::to_string(st.st_ino) + " links " + std::to_string(st.st_nlink) + " mode " +
         mode + " owner " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " size " +
         std::to_string(st.st_size) + " atime " + time(st.st_atim) + " mtime " + time(st.st_mtim) +
         " ctime " + time(st.st_ctim);
}

// Writes `content` to the new file `path` with write(2) alone, so that every copy has extents of
// its own (as `cp --reflink=never` makes them), making the folders above it.
void WriteOwnCopy(const std::string& path, const std::string& content) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  for (size_t done = 0; done < content.size();) {
    ssize_t wrote = write(fd, content.data() + done, content.size() - done);
    ASSERT_GT(wrote, 0) << path << ": " << std::strerror(errno);
    done += static_cast<size_t>(wrote);
  }
  close(fd);
}

// The bytes of the first `size` that `a` and `b` keep at the same offsets in the same place on
// the disk, as FIEMAP shows their extents.
uint64_t SharedBytes(const std::string& a, const std::string& b, uint64_t size) {
  const std::vector<FileExtent> extentsA = FileExtents(a);
  const std::vector<FileExtent> extentsB = FileExtents(b);
  uint64_t shared = 0;
  for (const FileExtent& x : extentsA) {
    for (const FileExtent& y : extentsB) {
      if (x.physical - x.logical != y.physical - y.logical) continue;
      const uint64_t start = std::max(x.logical, y.logical);
      const uint64_t end = std::min({x.logical + x.length, y.logical + y.length, size});
      if (end > start) shared += end - start;
    }
  }
  return shared;
}

// Whether FIEMAP marks every extent of `path` as shared with another file.
bool AllExtentsShared(const std::string& path) {
  const std::vector<FileExtent> extents = FileExtents(path);
  return !extents.empty() && std::all_of(extents.begin(), extents.end(), [](const FileExtent& e) {
    return (e.flags & FIEMAP_EXTENT_SHARED) != 0;
  });
}

// The number in the first line of `text` that starts with `before` and ends with `after`; -1
// when there is none.
int64_t NumberIn(const std::string& text, const std::string& before, const std::string& after) {
  size_t at = text.find(before);
  if (at == std::string::npos) return -1;
  size_t end = text.find(after, at);
  if (end == std::string::npos) return -1;
  return std::stoll(text.substr(at + before.size(), end - at - before.size()));
}

// The "Sharing KEEP and NAME" lines of `out`: the kept file of each replaced name.
std::map<std::string, std::string> SharedPairs(const std::string& out) {
  std::map<std::string, std::string> keptOf;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const std::string prefix = "Sharing /";
    const size_t and_ = line.find(" and ");
    if (line.rfind(prefix, 0) == 0 && and_ != std::string::npos) {
      keptOf[line.substr(and_ + 5)] = line.substr(8, and_ - 8);
    }
    at = end + 1;
  }
  return keptOf;
}

void SetOwnerModeTimes(const std::string& path, uid_t owner, gid_t group, mode_t mode, int serial) {
  ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  // The access time after the change time that these calls leave, so that the program's reads
  // of the file on a relatime mount leave it as it is: any change is then its sharing's.
  const time_t now = time(nullptr);
  struct timespec times[2] = {{now + 86400 + serial, 111111111L * (serial % 9)},
                              {1500000000 + 86400L * serial, 123456789L}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ShareCliOnKind : public testing::TestWithParam<FsKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ShareCliOnKind, testing::Values(FsKind::kXfs, FsKind::kBtrfs),
                         [](const testing::TestParamInfo<FsKind>& info) {
                           return std::string(FsKindName(info.param));
                         });

TEST_P(ShareCliOnKind, CopiesShareTheirExtentsAndEveryNameKeepsItsFileOwnerModeTimesAndBytes) {
  if (WindowsTarget()) GTEST_SKIP() << "FIDEDUPERANGE of the Linux build";
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount mount(GetParam());
  const std::string root = mount / "tree";

  // Three copies of each size, each written on its own; a near copy that differs in its last
  // byte only; owners and modes that differ from copy to copy.
  struct Group {
    size_t size;
    std::vector<std::string> names;
  };
  const std::vector<Group> groups = {
      {kBlock + 7, {"a/small.bin", "b/small copy.bin", "b/c/small.bin"}},
      {kMiB, {"a/mid.bin", "b/mid.bin", "b/c/mid again.bin"}},
      {20 * kMiB, {"a/large.bin", "b/large.bin", "b/c/large.bin"}},
  };
  struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const Owner owners[] = {{0, 0, 0644},      {1001, 1001, 0600}, {1002, 50, 0444},
                          {0, 0, 0755},      {1003, 1003, 0400}, {65534, 65534, 0640},
                          {1004, 0, 0660},   {0, 1005, 0604},    {1006, 1006, 0000},
                          {1007, 1007, 0644}};
  std::map<std::string, std::string> content;  // by path
  uint32_t variant = 1;
  for (const Group& group : groups) {
    const std::string bytes = Bytes(group.size, variant++);
    for (const std::string& name : group.names) content[root + "/" + name] = bytes;
  }
  std::string near = content[root + "/a/mid.bin"];
  near.back() = static_cast<char>(near.back() ^ 1);
  content[root + "/b/near mid.bin"] = near;
  int serial = 0;
  for (const auto& [path, bytes] : content) {
    ASSERT_NO_FATAL_FAILURE(WriteOwnCopy(path, bytes));
    const Owner& owner = owners[serial % (sizeof owners / sizeof owners[0])];
    ASSERT_NO_FATAL_FAILURE(SetOwnerModeTimes(path, owner.uid, owner.gid, owner.mode, serial));
    ++serial;
  }
  mount.Sync();
  std::map<std::string, std::string> stats;
  for (const auto& entry : content) stats[entry.first] = StatLine(entry.first);
  for (const Group& group : groups) {
    EXPECT_EQ(SharedBytes(root + "/" + group.names[0], root + "/" + group.names[1], group.size), 0u)
        << "the copies share their data before the run";
  }
  const uint64_t freeBefore = mount.FreeBytes();

  const CliResult first = RunCli({"/r", "/m", "/c", root});
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("Sharing data of 6 duplicate files\n"), std::string::npos) << first.out;
  const int64_t freed = NumberIn(first.out, "Sharing data done, ", " bytes freed.\n");
  const uint64_t freeAfter = mount.FreeBytes();

  // Each group keeps one file; each other one shares the data of the file it was paired with
  // (the pairs may run as a chain), and so in the end the data of the kept one.
  const std::map<std::string, std::string> keptOf = SharedPairs(first.out);
  EXPECT_EQ(keptOf.size(), 6u) << first.out;
  uint64_t replacedBytes = 0;
  for (const Group& group : groups) {
    std::vector<std::string> roots;
    for (const std::string& name : group.names) {
      const std::string path = root + "/" + name;
      auto found = keptOf.find(path);
      if (found == keptOf.end()) {
        roots.push_back(path);
        continue;
      }
      EXPECT_EQ(content.count(found->second), 1u) << found->second;
      EXPECT_EQ(content[found->second], content[path]) << found->second << " and " << path;
      EXPECT_EQ(SharedBytes(found->second, path, group.size), group.size)
          << found->second << " and " << path;
      EXPECT_TRUE(AllExtentsShared(path)) << path;
      replacedBytes += group.size;
    }
    ASSERT_EQ(roots.size(), 1u) << "the group of " << group.names[0] << ":\n" << first.out;
    for (const std::string& name : group.names) {
      EXPECT_EQ(SharedBytes(roots[0], root + "/" + name, group.size), group.size)
          << roots[0] << " and " << name;
    }
  }
  EXPECT_EQ(SharedBytes(root + "/a/mid.bin", root + "/b/near mid.bin", kMiB), 0u);
  EXPECT_EQ(freed, static_cast<int64_t>(replacedBytes)) << first.out;
  // What the file system gave back is what the program counted, short of the last block of a
  // file at most.
  const double gained = static_cast<double>(freeAfter) - static_cast<double>(freeBefore);
  EXPECT_NEAR(gained, static_cast<double>(freed), static_cast<double>(kBlock * content.size()))
      << "free before " << freeBefore << ", after " << freeAfter;

  for (const auto& [path, bytes] : content) {
    EXPECT_EQ(StatLine(path), stats[path]) << path;
    EXPECT_TRUE(ReadWhole(path) == bytes) << path << " lost its content";
  }

  // A second run finds every pair sharing its data already and frees nothing.
  const CliResult second = RunCli({"/r", "/m", "/c", "/v", root});
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_NE(second.out.find("\nSharing data done, 0 bytes freed.\n"), std::string::npos)
      << second.out;
  for (const auto& [path, keep] : keptOf) {
    const std::string line =
        "  No space freed: \"" + keep + "\" and \"" + path + "\" shared their data already.\n";
    EXPECT_NE(second.out.find(line), std::string::npos) << line << second.out;
  }
  const uint64_t freeAtLast = mount.FreeBytes();
  EXPECT_NEAR(static_cast<double>(freeAtLast), static_cast<double>(freeAfter),
              static_cast<double>(kBlock * content.size()));
  for (const auto& [path, bytes] : content) {
    EXPECT_EQ(StatLine(path), stats[path]) << path;
    EXPECT_TRUE(ReadWhole(path) == bytes) << path << " lost its content";
  }
}

// Pairs the program cannot share, each named as the program words it, and left as they are.
TEST(ShareCliTest, PairsThatCannotShareAreNamedAndLeftAsTheyAre) {
  if (WindowsTarget()) GTEST_SKIP() << "FIDEDUPERANGE of the Linux build";
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kXfs);
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kBtrfs);
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kExt4);
  struct Case {
    const char* name;
    std::vector<FsKind> kinds;  // one mount each, given to the program as one folder each
    // The files, by mount index and path below it, with the variant of their bytes.
    std::vector<std::tuple<size_t, std::string, uint32_t>> files;
    // The error lines and a line of standard output, with MOUNTn standing for the path of
    // mount n and FIRSTFOLDER for the folder of the first later file the program takes.
    std::vector<std::string> errors;
    std::string outLine;
    int64_t freed;
  };
  const std::vector<Case> cases = {
      {"a pair across XFS and btrfs; a pair on XFS alone is shared",
       {FsKind::kXfs, FsKind::kBtrfs},
       {{0, "one.bin", 1}, {1, "one.bin", 1}, {0, "x/two.bin", 2}, {0, "y/two.bin", 2}},
       {"ERROR: Files \"MOUNT0/one.bin\" and \"MOUNT1/one.bin\" are on two file systems, not "
        "sharing."},
       "Unable to share data of \"MOUNT0/one.bin\" and \"MOUNT1/one.bin\"",
       8192},
      {"three pairs on ext4, in three folders: the volume is named once",
       {FsKind::kExt4},
       {{0, "p/one.bin", 1},
        {0, "p/one copy.bin", 1},
        {0, "q/two.bin", 2},
        {0, "r/two.bin", 2},
        {0, "r/three.bin", 3},
        {0, "s/three.bin", 3}},
       {"ERROR: The file system of \"FIRSTFOLDER\" cannot share data between files; its pairs "
        "are left as they are."},
       "",
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::unique_ptr<LoopMount>> mounts;
    for (FsKind kind : test.kinds) mounts.push_back(std::make_unique<LoopMount>(kind));
    std::map<std::string, std::string> content;
    for (const auto& [index, relative, variant] : test.files) {
      const std::string path = *mounts[index] / relative;
      content[path] = Bytes(8192, variant);
      ASSERT_NO_FATAL_FAILURE(WriteOwnCopy(path, content[path]));
      ASSERT_NO_FATAL_FAILURE(SetOwnerModeTimes(path, 1000 + variant, 1000, 0640, variant));
    }
    std::map<std::string, std::string> stats;
    for (const auto& entry : content) stats[entry.first] = StatLine(entry.first);
    std::vector<std::string> arguments = {"/r", "/c"};
    for (const auto& mount : mounts) arguments.push_back(mount->path());

    const CliResult result = RunCli(arguments);
    // A run with error lines may end with 1; the lines are what counts here.
    EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode;
    const auto filledIn = [&](std::string line) {
      for (size_t i = 0; i < mounts.size(); ++i) {
        const std::string mark = "MOUNT" + std::to_string(i);
        for (size_t at; (at = line.find(mark)) != std::string::npos;) {
          line.replace(at, mark.size(), mounts[i]->path());
        }
      }
      const size_t first = line.find("FIRSTFOLDER");
      if (first != std::string::npos) {
        const std::map<std::string, std::string> keptOf = SharedPairs(result.out);
        EXPECT_EQ(keptOf.size(), 1u) << result.out;
        const std::string later = keptOf.empty() ? "?" : keptOf.begin()->first;
        line.replace(first, 11, later.substr(0, later.rfind('/')));
      }
      return line;
    };
    std::string expected;
    for (const std::string& line : test.errors) expected += filledIn(line) + "\n";
    if (!test.outLine.empty()) {
      EXPECT_NE(result.out.find(filledIn(test.outLine) + "\n"), std::string::npos)
          << filledIn(test.outLine) << "\n"
          << result.out;
    }
    EXPECT_EQ(result.err, expected) << result.out;
    EXPECT_NE(
        result.out.find("\nSharing data done, " + std::to_string(test.freed) + " bytes freed.\n"),
        std::string::npos)
        << result.out;
    for (const auto& [path, bytes] : content) {
      EXPECT_EQ(StatLine(path), stats[path]) << path;
      EXPECT_TRUE(ReadWhole(path) == bytes) << path << " lost its content";
    }
  }
}

// `text` with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs the program with `arguments` on the first processor of this process alone, so that it
// takes one processor to be all it has.
CliResult RunOnOneProcessor(const std::vector<std::string>& arguments) {
  cpu_set_t all;
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  CliResult result = RunCli(arguments);
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  return result;
}

// A clone written an instant before the run keeps the new bytes in memory, while the file
// system still lists the blocks it shared: it is neither linked nor shared.
TEST_P(ShareCliOnKind, ACloneWrittenJustBeforeTheRunKeepsItsNewBytes) {
  if (WindowsTarget()) GTEST_SKIP() << "FIDEDUPERANGE of the Linux build";
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount mount(GetParam());
  std::string original(4 * kMiB, '\0');
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7 % 251);
  for (const char* mode : {"/l", "/c"}) {
    WriteOwnCopy(mount / "original", original);
    ASSERT_EQ(std::system(
                  ("cp --reflink=always '" + (mount / "original") + "' '" + (mount / "clone") + "'")
                      .c_str()),
              0);
    mount.Sync();
    // In the middle, where no sample looks.
    const int fd = open((mount / "clone").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "edit", 4, 2 * kMiB), 4);
    close(fd);
    const CliResult result = RunCli({"/r", mode, mount.path()});
    EXPECT_NE(result.out.find("Found 0 duplicate files"), std::string::npos) << mode << "\n"
                                                                             << result.out;
    std::string edited = original;
    edited.replace(2 * kMiB, 4, "edit");
    EXPECT_EQ(ReadWhole(mount / "clone"), edited) << mode;
    EXPECT_EQ(ReadWhole(mount / "original"), original) << mode;
    struct stat one {};
    struct stat other {};
    ASSERT_EQ(stat((mount / "original").c_str(), &one), 0);
    ASSERT_EQ(stat((mount / "clone").c_str(), &other), 0);
    EXPECT_NE(one.st_ino, other.st_ino) << mode;
    unlink((mount / "original").c_str());
    unlink((mount / "clone").c_str());
  }
}

// Two volumes made alike keep their files at the same places: files of one size at one place
// on each are copies only of what shares their volume.
TEST_P(ShareCliOnKind, FilesOfTwoVolumesAtTheSamePlacesAreNotTakenForCopies) {
  if (WindowsTarget()) GTEST_SKIP() << "FIDEDUPERANGE of the Linux build";
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount first(GetParam());
  LoopMount second(GetParam());
  char fill = 'a';
  for (const LoopMount* mount : {&first, &second}) {
    WriteOwnCopy(*mount / "data", std::string(kMiB, fill++));
    ASSERT_EQ(
        std::system(("cp --reflink=always '" + (*mount / "data") + "' '" + (*mount / "clone") + "'")
                        .c_str()),
        0);
    mount->Sync();
  }
  for (const char* level : {"/m", "/v"}) {
    const CliResult result = RunCli({"/r", level, "/c", first.path(), second.path()});
    // Each pair shares its data already: sharing frees nothing, and the analysis says so.
    EXPECT_NE(result.out.find("Found 2 duplicate files, savings of 0 bytes possible.\n"),
              std::string::npos)
        << level << "\n"
        << result.out;
    EXPECT_EQ(result.err, "") << level;
  }
}

TEST_P(ShareCliOnKind, SeveralProcessorsPrintWhatOneDoesAndChainsShareTheirFirstFilesData) {
  if (WindowsTarget()) GTEST_SKIP() << "FIDEDUPERANGE of the Linux build";
  cpu_set_t processors;
  ASSERT_EQ(sched_getaffinity(0, sizeof processors, &processors), 0);
  if (CPU_COUNT(&processors) < 2) GTEST_SKIP() << "one processor";
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount mount(GetParam());
  // Groups of two to four copies of sizes from a block to 1 MiB and a few bytes, in folders that
  // the scan takes one after the other, so that the pairs of a group form a chain whose links lie
  // far apart in pair order; a near copy that differs in its last byte.
  struct Group {
    size_t size;
    std::vector<std::string> names;
  };
  std::vector<Group> groups;
  for (int g = 0; g < 36; ++g) {
    const size_t size = (size_t{4096} << (g % 9)) + static_cast<size_t>(g % 3) * 1000;
    Group group{size, {}};
    const int copies = 2 + g % 3;
    for (int c = 0; c < copies; ++c) {
      group.names.push_back("f" + std::to_string(c) + "/" + std::to_string(g % 5) + "/g" +
                            std::to_string(g) + ".bin");
    }
    groups.push_back(group);
  }
  std::map<std::string, std::string> contents;  // by name below a tree
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::string bytes = Bytes(groups[g].size, 100 + static_cast<uint32_t>(g));
    for (const std::string& name : groups[g].names) contents[name] = bytes;
  }
  std::string near = contents[groups[7].names[0]];
  near.back() = static_cast<char>(near.back() ^ 1);
  contents["f1/near.bin"] = near;
  for (const char* tree : {"one", "all"}) {
    for (const auto& [name, bytes] : contents) {
      ASSERT_NO_FATAL_FAILURE(WriteOwnCopy(mount / tree + "/" + name, bytes));
    }
  }
  mount.Sync();

  const CliResult one = RunOnOneProcessor({"/r", "/c", "/v", mount / "one"});
  const uint64_t freeBefore = mount.FreeBytes();
  const CliResult all = RunCli({"/r", "/c", "/v", mount / "all"});
  const uint64_t freeAfter = mount.FreeBytes();
  EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
  EXPECT_EQ(all.exitCode, 0) << all.out << all.err;
  EXPECT_EQ(all.err, "");
  // Line for line, but for the name of the tree.
  EXPECT_EQ(Replaced(all.out, mount / "all", "TREE"), Replaced(one.out, mount / "one", "TREE"));
  EXPECT_NE(all.out.find("Sharing data of 72 duplicate files\n"), std::string::npos) << all.out;

  uint64_t later = 0;
  for (const Group& group : groups) {
    const std::string first = mount / "all/" + group.names[0];
    for (size_t c = 1; c < group.names.size(); ++c) {
      const std::string copy = mount / "all/" + group.names[c];
      EXPECT_EQ(SharedBytes(first, copy, group.size), group.size) << first << " and " << copy;
      later += group.size;
    }
  }
  EXPECT_EQ(
      SharedBytes(mount / "all/" + groups[7].names[0], mount / "all/f1/near.bin", groups[7].size),
      0u);
  EXPECT_NE(all.out.find("\nSharing data done, " + std::to_string(later) + " bytes freed.\n"),
            std::string::npos)
      << all.out;
  // What the file system gave back is what the program counted, short of a block a file.
  EXPECT_NEAR(static_cast<double>(freeAfter) - static_cast<double>(freeBefore),
              static_cast<double>(later), 4096.0 * static_cast<double>(contents.size()));
  for (const auto& [name, bytes] : contents) {
    EXPECT_TRUE(ReadWhole(mount / "all/" + name) == bytes) << name << " lost its content";
  }
}

}  // namespace
}  // namespace ostrabel
