// Two records can only ever prove that files differ.
#include "detect/cached_digests.h"

#include <gtest/gtest.h>

namespace ostrabel {
namespace {

// Leaves hasWhole false, so the record can prove a difference only through its sample.
CachedDigests Sample(uint32_t head, uint32_t tail, uint64_t value) {
  CachedDigests digests;
  digests.hasSample = true;
  digests.headBytes = head;
  digests.tailBytes = tail;
  digests.sample = value;
  return digests;
}

// Works on its own copy, so it can add a whole digest to `none` or to a Sample without changing
// the original.
CachedDigests WithWhole(CachedDigests digests, uint64_t value) {
  digests.hasWhole = true;
  digests.whole = value;
  return digests;
}

// Different digests alone are not enough: samples 7 and 8 prove a difference when both cover 4096
// and 4096 bytes, but not when one has a head of 0. Either kind of digest suffices, so equal whole
// digests do not outweigh samples 5 and 6 of the same extent.
TEST(CachedDigestsTest, OnlyDigestsOfTheSameBytesThatDifferProveAnything) {
  const CachedDigests none;
  const struct {
    const char* name;
    CachedDigests a, b;
    bool different;
  } cases[] = {
      {"equal samples", Sample(4096, 4096, 7), Sample(4096, 4096, 7), false},
      {"equal whole digests", WithWhole(none, 9), WithWhole(none, 9), false},
      {"samples that differ", Sample(4096, 4096, 7), Sample(4096, 4096, 8), true},
      {"samples of other bytes", Sample(4096, 4096, 7), Sample(0, 4096, 8), false},
      {"samples of other heads", Sample(4096, 4096, 7), Sample(16384, 0, 8), false},
      {"whole digests that differ", WithWhole(none, 1), WithWhole(none, 2), true},
      {"whole digests differ, samples agree", WithWhole(Sample(1, 1, 5), 1),
       WithWhole(Sample(1, 1, 5), 2), true},
      {"samples differ, whole digests agree", WithWhole(Sample(1, 1, 5), 1),
       WithWhole(Sample(1, 1, 6), 1), true},
      {"a sample against a whole digest", Sample(4096, 4096, 7), WithWhole(none, 8), false},
      {"nothing against a sample", none, Sample(4096, 4096, 7), false},
      {"nothing at all", none, none, false},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(ProveDifferent(row.a, row.b), row.different) << row.name;
    // Swapping the records must not change the answer, whichever of them lacks a digest.
    EXPECT_EQ(ProveDifferent(row.b, row.a), row.different) << row.name << ", the other way";
  }
}

}  // namespace
}  // namespace ostrabel
