// The bytes of one volume's cache file, and the check that a file read back is one: what the
// cache of digests keeps between runs, with nothing of where the file lies.
#ifndef OSTRABEL_DETECT_DIGEST_CACHE_FILE_H_
#define OSTRABEL_DETECT_DIGEST_CACHE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detect/cached_digests.h"
#include "fs/fs.h"

namespace ostrabel {

// One file's entry: the version of the file it describes and what was learned of it.
struct CacheEntry {
  // The file's identity (its volume is the cache file's), size and times when it was digested.
  FileStamp stamp;
  // When the bytes digested were read, or a moment before, in the units of the file times.
  uint64_t recordedAt = 0;
  // When a run last recorded or used it: the entries used longest ago go first.
  uint64_t usedAt = 0;
  // The change time is the one the run's own linking gave the file, after it was digested.
  bool restamped = false;
  CachedDigests digests;
};

// What one cache file holds: the entries of one volume, sorted by file index, one for each.
struct CacheFileContent {
  uint64_t volume = 0;
  // How the digests were computed (DigestCache's `sampling`).
  uint32_t sampling = 0;
  std::vector<CacheEntry> entries;
};

// Bytes of a cache file of `entries` entries.
size_t CacheFileSize(size_t entries);

// The bytes of a cache file that holds `content`, whose entries must be sorted by file index,
// one for each: a header, the entries, and a checksum of all that.
std::vector<uint8_t> EncodeCacheFile(const CacheFileContent& content);

// Why bytes read back are not a cache file to use.
enum class CacheFileFault {
  kNone,
  kNotACache,      // too short for a header, or another kind of file
  kOtherVersion,   // written by a version of the program that keeps other records
  kOtherSampling,  // its digests were computed another way
  kOtherVolume,    // the records of another volume
  kBadLength,      // its length is not that of the entries it counts
  kDamaged,        // its checksum does not match, or an entry is not one that is written
};

// A few words for `fault`, for the line that tells the cache was ignored.
const char* CacheFileFaultText(CacheFileFault fault);

// Reads the `count` bytes at `bytes` as the cache file of `volume`, of digests computed as
// `sampling` says, into `content`. Returns kNone on success; on any fault, `content` holds no
// entry.
CacheFileFault DecodeCacheFile(const uint8_t* bytes, size_t count, uint64_t volume,
                               uint32_t sampling, CacheFileContent* content);

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_DIGEST_CACHE_FILE_H_
