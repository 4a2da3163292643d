// Where a file keeps its data, as the layer tells it on file systems that share data: files that
// share all their bytes in the same places have one place, a copy of their own or a file changed
// since has none, and a file of more extents than one listing call holds is placed all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "fs/fs.h"
#include "kept_file.h"
#include "loop_mount.h"

namespace ostrabel {
namespace {

constexpr uint64_t kBlock = 65536;

void WriteNoise(const std::string& path, uint64_t bytes, uint64_t salt) {
  std::mt19937_64 random(bytes ^ salt);
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t word = random();
    std::memcpy(&data[i], &word, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

bool Succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The place of the file at `path`, or 0 when the layer gives none; checks that the bytes of
// its own that the same call tells give what ReadingFreeable gives.
uint64_t PlaceOf(FileSystem& fileSystem, const std::string& path) {
  FileInformation info;
  KeptFile file(fileSystem, nullptr, path, &info);
  if (!file.opened()) return 0;
  uint64_t place = 0;
  int64_t own = -1;
  if (!fileSystem.DataPlace(file.handle(), info.identity.volume, info.size, &place, &own)) {
    place = 0;
  }
  EXPECT_GE(own, 0) << path;
  EXPECT_EQ(std::min({info.size, info.allocated, own}),
            fileSystem.ReadingFreeable(file.handle(), info.size))
      << path;
  return place;
}

class DataPlaceTest : public testing::TestWithParam<FsKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, DataPlaceTest, testing::Values(FsKind::kXfs, FsKind::kBtrfs),
                         [](const testing::TestParamInfo<FsKind>& info) {
                           return std::string(FsKindName(info.param));
                         });

TEST_P(DataPlaceTest, ClonesShareOnePlaceAndOwnCopiesOrChangedOnesHaveNone) {
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount mount(GetParam());
  std::unique_ptr<FileSystem> fileSystem = CreateSystemFileSystem();
  WriteNoise(mount / "original", 16 * kBlock, 1);
  ASSERT_TRUE(Succeeds("cp --reflink=always " + (mount / "original") + " " + (mount / "clone")));
  ASSERT_TRUE(Succeeds("cp --reflink=always " + (mount / "original") + " " + (mount / "changed")));
  ASSERT_TRUE(Succeeds("cp --reflink=never " + (mount / "original") + " " + (mount / "own")));
  // One block written anew: that block is the file's own.
  ASSERT_TRUE(Succeeds("dd if=/dev/urandom of=" + (mount / "changed") +
                       " bs=65536 seek=3 count=1 conv=notrunc"));
  mount.Sync();
  const uint64_t original = PlaceOf(*fileSystem, mount / "original");
  EXPECT_NE(original, 0u);
  EXPECT_EQ(PlaceOf(*fileSystem, mount / "clone"), original);
  EXPECT_EQ(PlaceOf(*fileSystem, mount / "own"), 0u);
  EXPECT_EQ(PlaceOf(*fileSystem, mount / "changed"), 0u);
}

TEST_P(DataPlaceTest, AFileOfManyExtentsIsPlacedByAllOfThem) {
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount mount(GetParam());
  std::unique_ptr<FileSystem> fileSystem = CreateSystemFileSystem();
  constexpr int kBlocks = 48;
  WriteNoise(mount / "a", kBlocks * kBlock, 2);
  WriteNoise(mount / "b", kBlocks * kBlock, 3);
  // Two files made of blocks cloned in turn from a and b, one extent a block: the second takes
  // one block from the other source, past the first listing call's extents.
  for (const char* name : {"mixed", "other"}) {
    for (int block = 0; block < kBlocks; ++block) {
      bool fromA = block % 2 == 0;
      if (std::string(name) == "other" && block == 40) fromA = !fromA;
      const std::string offset = std::to_string(block * kBlock);
      ASSERT_TRUE(Succeeds("xfs_io -f -c 'reflink " + (mount / (fromA ? "a" : "b")) + " " + offset +
                           " " + offset + " " + std::to_string(kBlock) + "' " + (mount / name)));
    }
  }
  ASSERT_TRUE(Succeeds("cp --reflink=always " + (mount / "mixed") + " " + (mount / "clone")));
  mount.Sync();
  const uint64_t mixed = PlaceOf(*fileSystem, mount / "mixed");
  EXPECT_NE(mixed, 0u);
  EXPECT_EQ(mixed & kExactPlace, 0u);
  EXPECT_EQ(PlaceOf(*fileSystem, mount / "clone"), mixed);
  EXPECT_NE(PlaceOf(*fileSystem, mount / "other"), mixed);
}

// Two volumes made alike place their files alike: a place on one says nothing of the bytes of
// a file on the other, though a file of one extent has an exact place on each.
TEST_P(DataPlaceTest, FilesOfTwoVolumesNeverShareTheirData) {
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount first(GetParam());
  LoopMount second(GetParam());
  std::unique_ptr<FileSystem> fileSystem = CreateSystemFileSystem();
  uint64_t salt = 4;
  for (const LoopMount* mount : {&first, &second}) {
    WriteNoise(*mount / "data", 16 * kBlock, salt++);
    ASSERT_TRUE(Succeeds("cp --reflink=always " + (*mount / "data") + " " + (*mount / "clone")));
    mount->Sync();
  }
  {
    FileInformation info;
    KeptFile one(*fileSystem, nullptr, first / "data", &info);
    KeptFile other(*fileSystem, nullptr, second / "data");
    KeptFile clone(*fileSystem, nullptr, first / "clone");
    ASSERT_TRUE(one.opened());
    ASSERT_TRUE(other.opened());
    ASSERT_TRUE(clone.opened());
    EXPECT_TRUE(fileSystem->SameData(one.handle(), clone.handle(), info.size));
    EXPECT_FALSE(fileSystem->SameData(one.handle(), other.handle(), info.size));
  }
  EXPECT_EQ(PlaceOf(*fileSystem, first / "data") & kExactPlace, kExactPlace);
  EXPECT_EQ(PlaceOf(*fileSystem, first / "clone"), PlaceOf(*fileSystem, first / "data"));
}

// A clone written an instant ago keeps its new bytes in memory, while the file system may still
// list its old extents, shared, until it writes them out.
TEST_P(DataPlaceTest, AFileWrittenAndNotYetWrittenOutSharesNothing) {
  OSTRABEL_NEED_LOOP_MOUNT(GetParam());
  LoopMount mount(GetParam());
  std::unique_ptr<FileSystem> fileSystem = CreateSystemFileSystem();
  WriteNoise(mount / "original", 16 * kBlock, 7);
  ASSERT_TRUE(Succeeds("cp --reflink=always " + (mount / "original") + " " + (mount / "clone")));
  mount.Sync();
  ASSERT_TRUE(Succeeds("dd if=/dev/urandom of=" + (mount / "clone") +
                       " bs=4096 seek=40 count=1 conv=notrunc"));
  FileInformation info;
  KeptFile original(*fileSystem, nullptr, mount / "original", &info);
  KeptFile clone(*fileSystem, nullptr, mount / "clone");
  ASSERT_TRUE(original.opened());
  ASSERT_TRUE(clone.opened());
  EXPECT_FALSE(fileSystem->SameData(original.handle(), clone.handle(), info.size));
  uint64_t place = 0;
  const bool placed =
      fileSystem->DataPlace(clone.handle(), info.identity.volume, info.size, &place, nullptr);
  EXPECT_TRUE(!placed || place != PlaceOf(*fileSystem, mount / "original"));
}

}  // namespace
}  // namespace ostrabel
