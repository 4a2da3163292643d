#include "detect/digest.h"

namespace ostrabel {

// The builds of detect/digest_build.cpp, one for each vector extension.
uint64_t DigestSse2(const void* data, size_t count, uint64_t start);
uint64_t DigestAvx2(const void* data, size_t count, uint64_t start);
uint64_t DigestAvx512(const void* data, size_t count, uint64_t start);

DigestBuild DigestBuildAt(int index) {
  // The first check may come before the static constructor that reads the processor's features
  // has run. GCC's checks also ask whether the system saves the wide registers.
  __builtin_cpu_init();
  switch (index) {
    case 1: return DigestBuild{"avx2", DigestAvx2, __builtin_cpu_supports("avx2") != 0};
    case 2: return DigestBuild{"avx512", DigestAvx512, __builtin_cpu_supports("avx512f") != 0};
    default: return DigestBuild{"sse2", DigestSse2, true};
  }
}

namespace {

using DigestFunction = uint64_t (*)(const void* data, size_t count, uint64_t start);

DigestFunction WidestBuild() {
  for (int index = kDigestBuilds; index-- > 0;) {
    DigestBuild build = DigestBuildAt(index);
    if (build.runs) return build.digest;
  }
  return DigestSse2;
}

}  // namespace

uint64_t Digest64(const void* data, size_t count, uint64_t start) {
  static const DigestFunction digest = WidestBuild();
  return digest(data, count, start);
}

}  // namespace ostrabel
