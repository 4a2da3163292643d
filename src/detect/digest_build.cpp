// One build of Digest64 (detect/digest.h). CMake compiles this file once for each vector
// extension, each time with the instruction set, XXH_VECTOR and the function's name,
// OSTRABEL_DIGEST_BUILD, of that extension.
//
// It includes nothing that defines an inline function of external linkage: the linker keeps one
// copy of such a function for the whole program, and a copy compiled here for a wider extension
// could stand in for every caller's. xxHash's own functions are static here (XXH_INLINE_ALL).
#include <stddef.h>
#include <stdint.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace ostrabel {

uint64_t OSTRABEL_DIGEST_BUILD(const void* data, size_t count, uint64_t start);

uint64_t OSTRABEL_DIGEST_BUILD(const void* data, size_t count, uint64_t start) {
  return XXH3_64bits_withSeed(data, count, start);
}

}  // namespace ostrabel
