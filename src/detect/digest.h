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

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_DIGEST_H_
