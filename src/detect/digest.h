// A 64-bit digest of bytes: XXH3 going on from a start value, exactly as xxHash's
// XXH3_64bits_withSeed gives it, computed by the widest vector build of it that the processor
// running the program has. Every
// build gives every input the same digest. Any thread may call these.
#ifndef OSTRABEL_DETECT_DIGEST_H_
#define OSTRABEL_DETECT_DIGEST_H_

#include <cstddef>
#include <cstdint>

namespace ostrabel {

// XXH3_64bits_withSeed(data, count, start). The first call picks the build.
uint64_t Digest64(const void* data, size_t count, uint64_t start);

// One build of Digest64, for one vector extension of x86-64.
struct DigestBuild {
  const char* name;
  uint64_t (*digest)(const void* data, size_t count, uint64_t start);
  bool runs;  // whether this processor, and its system, have what the build needs
};

// The builds in the program: index 0 is the plain one, which every x86-64 processor runs; each
// later one needs more of the processor than the one before.
constexpr int kDigestBuilds = 3;
DigestBuild DigestBuildAt(int index);

// A hash of `value` that goes on from `hash`.
inline uint64_t MixDigest(uint64_t hash, uint64_t value) {
  return Digest64(&value, sizeof value, hash);
}

// A digest that two equal byte strings always share, going on from `start`; different ones
// rarely do. Half a word is enough where a digest only ever proves that files differ, so that
// one that collides costs a comparison, never a verdict.
inline uint32_t ShortDigest(const void* data, size_t count, uint32_t start = 0) {
  return static_cast<uint32_t>(Digest64(data, count, start));
}

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_DIGEST_H_
