#include "app/deduplicator.h"

namespace ostrabel {

int Deduplicator::CompareFiles(const PathBuffer&, const PathBuffer&, int64_t) {
  return CompareDifferent;
}

}  // namespace ostrabel
