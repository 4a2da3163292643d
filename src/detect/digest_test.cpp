// Every build of the digest that this processor runs gives each input the digest of a plain
// scalar XXH3, and so does the build that Digest64 picks.
#include "detect/digest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// The reference: xxHash's scalar code, which no vector extension touches.
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_SCALAR
#include <xxhash.h>

namespace ostrabel {
namespace {

// Each length where XXH3 changes its way of hashing, on either side: empty, 1-3, 4-8, 9-16,
// 17-128, 129-240, the long path by stripes and blocks, and 1 MiB.
const size_t kLengths[] = {0, 1, 3, 16, 17, 128, 129, 240, 241, 4096, 4097, 1048576};
const uint64_t kInitialValues[] = {0, 1, 0x9E3779B97F4A7C15ull, UINT64_MAX};

std::vector<uint8_t> Bytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  uint64_t state = 0x0123456789ABCDEFull;
  for (uint8_t& byte : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<uint8_t>(state >> 56);
  }
  return bytes;
}

TEST(DigestTest, PlainBuildIsXxh3) {
  EXPECT_EQ(DigestBuildAt(0).digest(nullptr, 0, 0), 0x2D06800538D394C2ull);
  EXPECT_TRUE(DigestBuildAt(0).runs);
}

TEST(DigestTest, EveryBuildThatRunsAgreesWithThePlainOne) {
  // One byte more than the longest, so that each input also starts off alignment.
  const std::vector<uint8_t> bytes = Bytes(1048576 + 1);
  int ran = 0;
  for (int index = 0; index < kDigestBuilds; ++index) {
    DigestBuild build = DigestBuildAt(index);
    if (!build.runs) continue;
    ++ran;
    for (size_t length : kLengths) {
      for (uint64_t initial : kInitialValues) {
        for (size_t offset : {0, 1}) {
          const uint8_t* data = bytes.data() + offset;
          uint64_t expected = XXH3_64bits_withSeed(data, length, initial);
          EXPECT_EQ(build.digest(data, length, initial), expected)
              << build.name << ", " << length << " bytes from " << offset << ", going on from "
              << initial;
          EXPECT_EQ(Digest64(data, length, initial), expected)
              << length << " bytes from " << offset << ", going on from " << initial;
        }
      }
    }
  }
  EXPECT_GE(ran, 1);
}

TEST(DigestTest, BuildsAreNamedAndDistinct) {
  for (int a = 0; a < kDigestBuilds; ++a) {
    ASSERT_NE(DigestBuildAt(a).name, nullptr);
    for (int b = a + 1; b < kDigestBuilds; ++b) {
      EXPECT_NE(DigestBuildAt(a).digest, DigestBuildAt(b).digest);
    }
  }
}

}  // namespace
}  // namespace ostrabel
