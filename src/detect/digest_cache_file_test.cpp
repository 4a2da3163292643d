// A cache file reads back as it was written, and bytes that are not such a file, whole and
// unchanged, are refused with the reason.
#include "detect/digest_cache_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ostrabel {
namespace {

constexpr uint64_t kVolume = 0x0801;
constexpr uint32_t kSampling = 3;

// Each time field gets a value of its own, so that two fields swapped in the file show up: index
// 12 gives 1012, 2012, 5000 and 6012. Head and tail never exceed the size, as decoding demands:
// 100 bytes give a head of 100 and no tail, 1 << 20 bytes give 4096 of each.
CacheEntry Entry(uint64_t index, int64_t size) {
  CacheEntry entry;
  entry.stamp = FileStamp{FileIdentity{kVolume, index}, size, 1000 + index, 2000 + index};
  entry.recordedAt = 5000;
  entry.usedAt = 6000 + index;
  entry.digests.hasSample = true;
  entry.digests.headBytes = static_cast<uint32_t>(size < 16384 ? size : 4096);
  entry.digests.tailBytes = size < 16384 ? 0 : 4096;
  entry.digests.sample = 0xA5A5A5A5A5A5A5A5ull ^ index;
  return entry;
}

CacheFileContent Content() {
  CacheFileContent content;
  content.volume = kVolume;
  content.sampling = kSampling;
  // Sorted by index, as encoding requires, and ending in the largest index there is, which needs
  // all 64 bits of its field. Together the three hold a sample alone, both digests with the
  // restamped flag, and no digest.
  content.entries = {Entry(12, 100), Entry(13, 1 << 20), Entry(UINT64_MAX, 0)};
  content.entries[1].digests.hasWhole = true;
  content.entries[1].digests.whole = 0x0123456789ABCDEFull;
  content.entries[1].restamped = true;
  // Nothing read of an empty file but its size.
  content.entries[2].digests = CachedDigests();
  return content;
}

// Asks with the volume and sampling that Content() wrote.
CacheFileFault Decode(const std::vector<uint8_t>& bytes, CacheFileContent* content) {
  return DecodeCacheFile(bytes.data(), bytes.size(), kVolume, kSampling, content);
}

TEST(DigestCacheFileTest, ReadsBackWhatWasWritten) {
  const CacheFileContent written = Content();
  const std::vector<uint8_t> bytes = EncodeCacheFile(written);
  EXPECT_EQ(bytes.size(), CacheFileSize(written.entries.size()));
  CacheFileContent read;
  ASSERT_EQ(Decode(bytes, &read), CacheFileFault::kNone);
  ASSERT_EQ(read.entries.size(), written.entries.size());
  for (size_t k = 0; k < read.entries.size(); ++k) {
    const CacheEntry& a = written.entries[k];
    const CacheEntry& b = read.entries[k];
    EXPECT_EQ(a.stamp, b.stamp) << k;
    EXPECT_EQ(a.recordedAt, b.recordedAt) << k;
    EXPECT_EQ(a.usedAt, b.usedAt) << k;
    EXPECT_EQ(a.restamped, b.restamped) << k;
    EXPECT_EQ(a.digests, b.digests) << k;
  }
  CacheFileContent empty;
  empty.volume = kVolume;
  empty.sampling = kSampling;
  // `read` still holds the three entries from above, so this also shows that a success replaces
  // them.
  EXPECT_EQ(Decode(EncodeCacheFile(empty), &read), CacheFileFault::kNone);
  EXPECT_TRUE(read.entries.empty());
}

TEST(DigestCacheFileTest, RefusesEveryFileCutShortOrGrown) {
  const std::vector<uint8_t> bytes = EncodeCacheFile(Content());
  for (size_t length = 0; length < bytes.size(); ++length) {
    CacheFileContent read;
    // Put there so that the check below proves the entries are cleared, even for lengths too short
    // for a header.
    read.entries.push_back(Entry(1, 1));
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + length);
    EXPECT_NE(Decode(cut, &read), CacheFileFault::kNone) << length << " bytes";
    EXPECT_TRUE(read.entries.empty()) << length << " bytes";
  }
  std::vector<uint8_t> grown = bytes;
  grown.push_back(0);
  CacheFileContent read;
  // One byte more still has room for (281 - 40) / 80 = 3 entries, so only the comparison of the
  // exact size refuses it.
  EXPECT_EQ(Decode(grown, &read), CacheFileFault::kBadLength);
}

TEST(DigestCacheFileTest, RefusesAFileWithAnyBitFlipped) {
  const std::vector<uint8_t> bytes = EncodeCacheFile(Content());
  for (size_t at = 0; at < bytes.size(); ++at) {
    for (int bit : {0, 7}) {
      std::vector<uint8_t> flipped = bytes;
      flipped[at] ^= static_cast<uint8_t>(1 << bit);
      CacheFileContent read;
      // Which fault is told depends on the field hit, so only success is ruled out. A flip within
      // the checksum fails as well, as it no longer matches the bytes before it.
      EXPECT_NE(Decode(flipped, &read), CacheFileFault::kNone) << "byte " << at << " bit " << bit;
      EXPECT_TRUE(read.entries.empty());
    }
  }
}

TEST(DigestCacheFileTest, NamesWhyAFileIsNotOneToUse) {
  const std::vector<uint8_t> bytes = EncodeCacheFile(Content());
  CacheFileContent read;
  // The bytes are whole here and in the next check, so decoding gets past the checksum to what the
  // caller asked for.
  EXPECT_EQ(DecodeCacheFile(bytes.data(), bytes.size(), kVolume + 1, kSampling, &read),
            CacheFileFault::kOtherVolume);
  EXPECT_EQ(DecodeCacheFile(bytes.data(), bytes.size(), kVolume, kSampling + 1, &read),
            CacheFileFault::kOtherSampling);
  std::vector<uint8_t> other = bytes;
  other[0] = 'X';
  EXPECT_EQ(Decode(other, &read), CacheFileFault::kNotACache);
  other = bytes;
  // The checksum is left as it was: the version is looked at before it.
  other[8] = 2;  // the version, just after the magic
  EXPECT_EQ(Decode(other, &read), CacheFileFault::kOtherVersion);
  other = bytes;
  // The lowest byte of the count: 3 becomes 255, more than 280 bytes can hold.
  other[24] = 0xFF;  // the count of entries
  EXPECT_EQ(Decode(other, &read), CacheFileFault::kBadLength);
  EXPECT_EQ(Decode(std::vector<uint8_t>(bytes.size(), 0), &read), CacheFileFault::kNotACache);
}

TEST(DigestCacheFileTest, RefusesEntriesThatNoWriterMakes) {
  // Whole and with a checksum that matches, yet not what the program writes.
  struct Row {
    const char* name;
    // Changes the content before it is encoded, so that the checksum is made over the spoiled
    // entry and only the check of each entry can refuse it.
    void (*spoil)(CacheFileContent*);
  };
  const Row rows[] = {
      {"two entries of one file",
       [](CacheFileContent* c) { c->entries[1].stamp.identity.index = 12; }},
      {"entries out of order",
       [](CacheFileContent* c) { std::swap(c->entries[0], c->entries[1]); }},
      {"a sample longer than its file",
       [](CacheFileContent* c) { c->entries[0].digests.headBytes = 101; }},
      {"a negative size", [](CacheFileContent* c) { c->entries[0].stamp.size = -1; }},
  };
  // Index 12 after 12, or 12 after 13, does not rise; a head of 101 exceeds the size of 100; and
  // -1 comes back from its unsigned field as -1, below 0.
  for (const Row& row : rows) {
    CacheFileContent content = Content();
    row.spoil(&content);
    CacheFileContent read;
    EXPECT_EQ(Decode(EncodeCacheFile(content), &read), CacheFileFault::kDamaged) << row.name;
    EXPECT_TRUE(read.entries.empty()) << row.name;
  }
}

}  // namespace
}  // namespace ostrabel
