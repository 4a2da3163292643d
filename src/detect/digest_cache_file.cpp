/*
 * Turns the entries of one volume into the bytes of a cache file and back. EncodeCacheFile lays
 * down a header, one record of fixed width for each entry and a checksum of everything before it;
 * DecodeCacheFile reads the same fields in the same order, so the two must change together.
 * Decoding goes from the cheapest proof to the dearest: length, magic, version, count, checksum,
 * then sampling and volume, then each entry. The result is built aside and handed over only once
 * the last entry has passed.
 */
#include "detect/digest_cache_file.h"

#include <utility>

#include "detect/digest.h"

namespace ostrabel {
namespace {

// The bytes are the same on every platform: little-endian fields of fixed widths.
constexpr uint8_t kMagic[8] = {'O', 'S', 'T', 'R', 'D', 'G', 'S', 'T'};
// Raised whenever the entry's fields or their meaning change.
constexpr uint32_t kVersion = 1;
// Magic, version, sampling, volume and count of entries: 32 bytes.
constexpr size_t kHeaderBytes = 8 + 4 + 4 + 8 + 8;
// Eight fields of 8 bytes and four of 4, 80 in all. It must match the Put calls for an entry in
// EncodeCacheFile, or files with entries fail the length check when read.
constexpr size_t kEntryBytes = 8 * 8 + 4 * 4;
constexpr size_t kChecksumBytes = 8;
// Start value of the checksum: not 0, so that a file of zeros is no cache.
constexpr uint64_t kChecksumStart = 0x6F73747261626C65ull;

constexpr uint32_t kHasSample = 1;
constexpr uint32_t kHasWhole = 2;
constexpr uint32_t kRestamped = 4;
// A bit outside these makes DecodeCacheFile refuse the entry, so a new flag has to be added here
// too.
constexpr uint32_t kKnownFlags = kHasSample | kHasWhole | kRestamped;

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>* bytes) : bytes_(*bytes) {}
  void Put32(uint32_t value) { Put(value, 4); }
  void Put64(uint64_t value) { Put(value, 8); }

 private:
  void Put(uint64_t value, int width) {
    // Lowest byte first, whatever the host's own order: 0x0801 in 4 bytes becomes 01 08 00 00.
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::vector<uint8_t>& bytes_;
};

// Knows no end of its bytes: the caller checks the length before it reads.
class Reader {
 public:
  explicit Reader(const uint8_t* bytes) : at_(bytes) {}
  uint32_t Get32() { return static_cast<uint32_t>(Get(4)); }
  uint64_t Get64() { return Get(8); }

 private:
  uint64_t Get(int width) {
    uint64_t value = 0;
    // Widened before the shift, since a byte is promoted only to int, too narrow for the shifts of
    // the upper bytes.
    for (int i = 0; i < width; ++i) value |= static_cast<uint64_t>(at_[i]) << (8 * i);
    at_ += width;
    return value;
  }
  const uint8_t* at_;
};

}  // namespace

size_t CacheFileSize(size_t entries) {
  // Three entries take 32 + 3 * 80 + 8 = 280 bytes.
  return kHeaderBytes + entries * kEntryBytes + kChecksumBytes;
}

std::vector<uint8_t> EncodeCacheFile(const CacheFileContent& content) {
  std::vector<uint8_t> bytes;
  bytes.reserve(CacheFileSize(content.entries.size()));
  bytes.insert(bytes.end(), kMagic, kMagic + sizeof kMagic);
  Writer out(&bytes);
  out.Put32(kVersion);
  out.Put32(content.sampling);
  out.Put64(content.volume);
  out.Put64(content.entries.size());
  for (const CacheEntry& entry : content.entries) {
    const CachedDigests& digests = entry.digests;
    out.Put64(entry.stamp.identity.index);
    out.Put64(static_cast<uint64_t>(entry.stamp.size));
    out.Put64(entry.stamp.lastWriteTime);
    out.Put64(entry.stamp.changeTime);
    out.Put64(entry.recordedAt);
    out.Put64(entry.usedAt);
    // A digest that is not there is written as 0, so that no leftover value reaches the file. For
    // the two lengths below, decoding insists on it.
    out.Put64(digests.hasSample ? digests.sample : 0);
    out.Put64(digests.hasWhole ? digests.whole : 0);
    out.Put32(digests.hasSample ? digests.headBytes : 0);
    out.Put32(digests.hasSample ? digests.tailBytes : 0);
    out.Put32((digests.hasSample ? kHasSample : 0) | (digests.hasWhole ? kHasWhole : 0) |
              (entry.restamped ? kRestamped : 0));
    out.Put32(0);
  }
  // The digest is computed before Put64 appends it, so it covers the header and the entries but
  // not itself.
  out.Put64(Digest64(bytes.data(), bytes.size(), kChecksumStart));
  return bytes;
}

const char* CacheFileFaultText(CacheFileFault fault) {
  switch (fault) {
    case CacheFileFault::kNone: return "valid";
    case CacheFileFault::kNotACache: return "not a cache file";
    case CacheFileFault::kOtherVersion: return "written by another version";
    case CacheFileFault::kOtherSampling: return "digests of another kind";
    case CacheFileFault::kOtherVolume: return "of another volume";
    case CacheFileFault::kBadLength: return "cut short or too long";
    case CacheFileFault::kDamaged: return "damaged";
  }
  return "damaged";
}

CacheFileFault DecodeCacheFile(const uint8_t* bytes, size_t count, uint64_t volume,
                               uint32_t sampling, CacheFileContent* content) {
  // Emptied first, so that each return with a fault below leaves no entry behind.
  content->entries.clear();
  // At least 40 bytes, a cache of no entries: the header can then be read, and the subtraction
  // below cannot wrap.
  if (count < kHeaderBytes + kChecksumBytes) return CacheFileFault::kNotACache;
  for (size_t i = 0; i < sizeof kMagic; ++i) {
    if (bytes[i] != kMagic[i]) return CacheFileFault::kNotACache;
  }
  Reader in(bytes + sizeof kMagic);
  // Asked before length and checksum, as another version may lay out its entries differently.
  if (in.Get32() != kVersion) return CacheFileFault::kOtherVersion;
  const uint32_t fileSampling = in.Get32();
  const uint64_t fileVolume = in.Get64();
  // With 280 bytes there is room for (280 - 40) / 80 = 3 entries: a count of 4 or more fails the
  // first test below, one of 0 to 2 the second.
  const uint64_t entries = in.Get64();
  // Checked before anything is multiplied, so that no count can wrap the length around.
  if (entries > (count - kHeaderBytes - kChecksumBytes) / kEntryBytes ||
      CacheFileSize(static_cast<size_t>(entries)) != count) {
    return CacheFileFault::kBadLength;
  }
  // Before sampling and volume are compared, so that a flipped bit in either is told as damage and
  // not as another kind of cache.
  if (Reader(bytes + count - kChecksumBytes).Get64() !=
      Digest64(bytes, count - kChecksumBytes, kChecksumStart)) {
    return CacheFileFault::kDamaged;
  }
  if (fileSampling != sampling) return CacheFileFault::kOtherSampling;
  if (fileVolume != volume) return CacheFileFault::kOtherVolume;
  std::vector<CacheEntry> read(static_cast<size_t>(entries));
  for (size_t k = 0; k < read.size(); ++k) {
    CacheEntry& entry = read[k];
    CachedDigests& digests = entry.digests;
    // The volume is not stored with each entry; it is the header's, found equal to the caller's
    // above.
    entry.stamp.identity = FileIdentity{volume, in.Get64()};
    entry.stamp.size = static_cast<int64_t>(in.Get64());
    entry.stamp.lastWriteTime = in.Get64();
    entry.stamp.changeTime = in.Get64();
    entry.recordedAt = in.Get64();
    entry.usedAt = in.Get64();
    digests.sample = in.Get64();
    digests.whole = in.Get64();
    digests.headBytes = in.Get32();
    digests.tailBytes = in.Get32();
    const uint32_t flags = in.Get32();
    const uint32_t reserved = in.Get32();
    digests.hasSample = (flags & kHasSample) != 0;
    digests.hasWhole = (flags & kHasWhole) != 0;
    entry.restamped = (flags & kRestamped) != 0;
    // What a writer never writes: a checksum made over such bytes is no proof of a cache.
    const bool sane = (flags & ~kKnownFlags) == 0 && reserved == 0 && entry.stamp.size >= 0 &&
                      (digests.hasSample || (digests.headBytes == 0 && digests.tailBytes == 0)) &&
                      static_cast<uint64_t>(digests.headBytes) + digests.tailBytes <=
                          static_cast<uint64_t>(entry.stamp.size) &&
                      (k == 0 || read[k - 1].stamp.identity.index < entry.stamp.identity.index);
    // The index must rise strictly, which refuses a second entry of one file as well as a wrong
    // order. Head and tail are added in 64 bits, where their sum cannot wrap.
    if (!sane) return CacheFileFault::kDamaged;
  }
  content->volume = volume;
  content->sampling = sampling;
  content->entries = std::move(read);
  return CacheFileFault::kNone;
}

}  // namespace ostrabel
