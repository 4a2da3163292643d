// What an earlier run learned of one version of a file: the digest of its sample and, where it
// read the file whole, the digest of all its bytes; and the one thing two such records can prove.
#ifndef OSTRABEL_DETECT_CACHED_DIGESTS_H_
#define OSTRABEL_DETECT_CACHED_DIGESTS_H_

#include <cstdint>

namespace ostrabel {

// Digests are opaque values: the caller computes them and says how (DigestCache's `sampling`),
// so that two records of one way of computing them compare, and no others.
struct CachedDigests {
  // The sample: a digest of the first `headBytes` bytes and of the last `tailBytes` bytes after
  // them (a file read whole for its sample has `headBytes` = its size and `tailBytes` 0).
  bool hasSample = false;
  uint32_t headBytes = 0;
  uint32_t tailBytes = 0;
  uint64_t sample = 0;
  // A digest of every byte of the file.
  bool hasWhole = false;
  uint64_t whole = 0;

  bool operator==(const CachedDigests& other) const {
    return hasSample == other.hasSample && headBytes == other.headBytes &&
           tailBytes == other.tailBytes && sample == other.sample && hasWhole == other.hasWhole &&
           whole == other.whole;
  }
};

// Whether the digests of two files of one size, each of the file as it is now, show that the two
// hold different bytes: a sample of the same bytes, or all of them, with different digests. Equal
// digests prove nothing (a digest collides, a record may be planted), so no answer is "equal":
// false only means that the bytes must tell.
bool ProveDifferent(const CachedDigests& a, const CachedDigests& b);

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_CACHED_DIGESTS_H_
