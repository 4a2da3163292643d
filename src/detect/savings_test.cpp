// What the search's forecast counts of a copy whose blocks are fewer than its size, at the levels
// whose comparisons describe the files ahead or only as they compare them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console/console.h"
#include "detect/search.h"
#include "fake_file_system.h"
#include "run_harness.h"
#include "search_world.h"

namespace ostrabel {
namespace {

// A volume that shares blocks between files: a description counts a file's shared blocks as its
// own, and only the open file tells which of them it gives back.
class SharingVolume : public FakeFileSystem {
 public:
  bool VolumeSharesBlocks(uint64_t volume) override { return (void)volume, true; }
  int64_t ReadingFreeable(ReadingHandle file, int64_t size) override {
    ++freeableAsked;
    return FakeFileSystem::ReadingFreeable(file, size);
  }
  int freeableAsked = 0;
  bool DescribeReading(ReadingHandle file, const PathString& name, FileInformation* info) override {
    if (!FakeFileSystem::DescribeReading(file, name, info)) return false;
    info->allocated = info->size;
    return true;
  }
};

TEST(SavingsTest, ACopyCountsWhatItsVolumeGivesBackForItNotItsSize) {
  constexpr int64_t kSize = 3000;
  constexpr int64_t kOwn = 1000;
  for (bool sharing : {false, true}) {
    for (int32_t level : {Normal, Verbose}) {
      SCOPED_TRACE(std::to_string(sharing) + " " + std::to_string(level));
      FakeFileSystem plain;
      SharingVolume shares;
      FakeFileSystem& fake = sharing ? shares : plain;
      const std::string bytes(static_cast<size_t>(kSize), 'x');
      fake.AddFile(Widen("a"), bytes);
      fake.AddFile(Widen("b"), bytes);
      // Sparse where the volume shares nothing; else a clone of a file outside the run.
      fake.Find(Widen("b"))->freeable = kOwn;
      SearchWorld world(fake, level);
      world.options.savings = SavingsPass::kLinking;
      for (const char* name : {"a", "b"}) world.fileList.Add(Widen(name), kSize);
      ConsoleCapture capture;
      world.FindDuplicates();
      EXPECT_NE(capture.out.find(Widen("Found 1 duplicate files, savings of 1000 bytes possible.")),
                PathString::npos)
          << std::string(capture.out.begin(), capture.out.end());
    }
  }
}

// A run that shares data asks each file where it keeps its data as it looks at it; the same call
// tells the copy's own bytes, and the forecast need not open the copy again to ask them, where
// the comparisons describe the files ahead.
TEST(SavingsTest, ASharingRunCountsACopyFromWhatItsLookAsked) {
  constexpr int64_t kSize = 3000;
  for (int32_t level : {Normal, Verbose}) {
    SCOPED_TRACE(level);
    SharingVolume fake;
    const std::string bytes(static_cast<size_t>(kSize), 'x');
    fake.AddFile(Widen("a"), bytes);
    fake.AddFile(Widen("b"), bytes);
    fake.Find(Widen("b"))->freeable = 1000;
    SearchWorld world(fake, level);
    world.options.savings = SavingsPass::kSharing;
    world.options.placesFirst = true;
    for (const char* name : {"a", "b"}) world.fileList.Add(Widen(name), kSize);
    ConsoleCapture capture;
    world.FindDuplicates();
    EXPECT_NE(capture.out.find(Widen("Found 1 duplicate files, savings of 1000 bytes possible.")),
              PathString::npos)
        << std::string(capture.out.begin(), capture.out.end());
    if (level == Normal) {
      EXPECT_EQ(fake.freeableAsked, 0);
    }
  }
}

}  // namespace
}  // namespace ostrabel
