#include "detect/cached_digests.h"

namespace ostrabel {

bool ProveDifferent(const CachedDigests& a, const CachedDigests& b) {
  if (a.hasWhole && b.hasWhole && a.whole != b.whole) return true;
  // Samples of other parts of the files tell nothing of each other.
  return a.hasSample && b.hasSample && a.headBytes == b.headBytes && a.tailBytes == b.tailBytes &&
         a.sample != b.sample;
}

}  // namespace ostrabel
