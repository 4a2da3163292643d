#include "fs/posix/page_drops.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ostrabel {
namespace {

TEST(DropPagesWhileFree, DropsWhileLessThanAQuarterOfTheMemoryIsFree) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  struct Case {
    uint64_t freeBytes;
    uint64_t totalBytes;
    bool drops;
  };
  const Case cases[] = {
      {15 * kGiB, 23 * kGiB, false},                  // a machine mostly idle
      {6 * kGiB, 24 * kGiB, false},                   // exactly a quarter free
      {6 * kGiB - 1, 24 * kGiB, true},                // just below it
      {0, 24 * kGiB, true},                           // the memory full, of pages or inodes
      {kGiB, kGiB, false},                            // all of it free
      {0, 0, true},                                   // a system that tells nothing
      {uint64_t{1} << 62, uint64_t{1} << 63, false},  // no overflow at the top
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DropPagesWhileFree(c.freeBytes, c.totalBytes), c.drops)
        << c.freeBytes << " free of " << c.totalBytes;
  }
}

}  // namespace
}  // namespace ostrabel
