// The scratch file systems on loop devices that the tests of shared data stand on
// (tests/loop_mount.h): each kind mounts, XFS and btrfs share a cloned file's extents and show
// the space that deletions give back, ext4 refuses a clone, and nothing outlives the object.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loop_mount.h"

namespace ostrabel {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// By how many bytes `after` exceeds `before`, either way.
double Gain(uint64_t before, uint64_t after) {
  return static_cast<double>(after) - static_cast<double>(before);
}

// What a shell command printed on standard output.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char chunk[4096];
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
  pclose(pipe);
  return text;
}

bool Succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Writes `bytes` bytes that no file system compresses or finds zero.
void WriteNoise(const std::string& path, uint64_t bytes) {
  std::mt19937_64 random(bytes);
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t word = random();
    std::memcpy(&data[i], &word, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

// The file system type /proc/self/mountinfo shows mounted on `folder`, "" when none is.
std::string MountedType(const std::string& folder) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    if (point != folder) continue;
    // Optional fields up to "-", then the type.
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    return type;
  }
  return "";
}

// Whether `losetup` lists a device backed by `image` (also one whose image is deleted).
bool Attached(const std::string& image) {
  return !Output("losetup -j " + image).empty() ||
         Output("losetup --list --noheadings --output BACK-FILE").find(image) != std::string::npos;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class LoopMountOfKind : public testing::TestWithParam<FsKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, LoopMountOfKind,
                         testing::Values(FsKind::kXfs, FsKind::kBtrfs, FsKind::kExt4),
                         [](const testing::TestParamInfo<FsKind>& info) {
                           return std::string(FsKindName(info.param));
                         });

TEST_P(LoopMountOfKind, MountsTheKindOnALoopDeviceAndLeavesNothingBehind) {
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  std::string folder, image, device;
  {
    LoopMount mount(GetParam());
    image = mount.image();
    device = mount.device();
    folder = mount.path();
    EXPECT_EQ(MountedType(mount.path()), FsKindName(GetParam()));
    EXPECT_NE(Output("losetup -j " + image).find(device + ":"), std::string::npos);
    std::ofstream(mount / "file") << "content";
    mount.Sync();
    std::ifstream in(mount / "file");
    std::string back;
    in >> back;
    EXPECT_EQ(back, "content");
  }
  EXPECT_EQ(MountedType(folder), "");
  EXPECT_FALSE(Attached(image));
  EXPECT_FALSE(Exists(image));
  EXPECT_FALSE(Exists(folder));
}

class SharingLoopMount : public testing::TestWithParam<FsKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, SharingLoopMount, testing::Values(FsKind::kXfs, FsKind::kBtrfs),
                         [](const testing::TestParamInfo<FsKind>& info) {
                           return std::string(FsKindName(info.param));
                         });

TEST_P(SharingLoopMount, AClonedCopySharesTheExtentsOfItsOriginal) {
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount mount(GetParam());
  WriteNoise(mount / "original", 4 * kMiB);
  ASSERT_TRUE(Succeeds("cp --reflink=always " + (mount / "original") + " " + (mount / "clone")));
  std::vector<FileExtent> original = FileExtents(mount / "original");
  std::vector<FileExtent> clone = FileExtents(mount / "clone");
  ASSERT_FALSE(original.empty());
  ASSERT_EQ(clone.size(), original.size());
  uint64_t covered = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    EXPECT_EQ(clone[i].logical, original[i].logical) << i;
    EXPECT_EQ(clone[i].physical, original[i].physical) << i;
    EXPECT_EQ(clone[i].length, original[i].length) << i;
    EXPECT_TRUE(original[i].flags & FIEMAP_EXTENT_SHARED) << i;
    EXPECT_TRUE(clone[i].flags & FIEMAP_EXTENT_SHARED) << i;
    covered += original[i].length;
  }
  EXPECT_GE(covered, 4 * kMiB);
}

// The free space a test reads back must tell a file's own data from data it shares.
TEST_P(SharingLoopMount, FreeSpaceShowsWhatACopyTakesAndADeletionGivesBack) {
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount mount(GetParam());
  const uint64_t size = 16 * kMiB;
  const uint64_t slack = 2 * kMiB;  // what metadata may take or give meanwhile
  WriteNoise(mount / "original", size);
  const uint64_t start = mount.FreeBytes();

  ASSERT_TRUE(Succeeds("cp --reflink=never " + (mount / "original") + " " + (mount / "copy")));
  const uint64_t withCopy = mount.FreeBytes();
  EXPECT_NEAR(Gain(withCopy, start), size, slack);

  ASSERT_TRUE(Succeeds("cp --reflink=always " + (mount / "original") + " " + (mount / "clone")));
  const uint64_t withClone = mount.FreeBytes();
  EXPECT_NEAR(Gain(withCopy, withClone), 0, slack);

  ASSERT_EQ(unlink((mount / "copy").c_str()), 0);
  const uint64_t copyGone = mount.FreeBytes();
  EXPECT_NEAR(Gain(withClone, copyGone), size, slack);

  // The clone still holds the original's data.
  ASSERT_EQ(unlink((mount / "original").c_str()), 0);
  const uint64_t originalGone = mount.FreeBytes();
  EXPECT_NEAR(Gain(copyGone, originalGone), 0, slack);

  ASSERT_EQ(unlink((mount / "clone").c_str()), 0);
  EXPECT_NEAR(Gain(originalGone, mount.FreeBytes()), size, slack);
}

TEST(LoopMount, Ext4RefusesAClone) {
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kExt4);
  LoopMount mount(FsKind::kExt4);
  WriteNoise(mount / "original", kMiB);
  EXPECT_FALSE(Succeeds("cp --reflink=always " + (mount / "original") + " " + (mount / "clone")));
}

// A test that fails with a file still open on the mount must not leave the mount behind.
TEST(LoopMount, ABusyMountGoesAllTheSame) {
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kXfs);
  auto mount = std::make_unique<LoopMount>(FsKind::kXfs);
  const std::string folder = mount->path();
  const std::string image = mount->image();
  int open = ::open((*mount / "held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(open, 0);
  mount.reset();
  EXPECT_EQ(MountedType(folder), "");
  EXPECT_FALSE(Exists(folder));
  close(open);
  // The device detaches itself once the file system, out of every path, is let go.
  bool attached = true;
  for (int attempt = 0; attempt < 100 && attached; ++attempt) {
    attached = Attached(image);
    if (attached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(attached);
}

}  // namespace
}  // namespace ostrabel
