#include "app/deduplicator.h"

namespace ostrabel {

void Deduplicator::FindDuplicates() {}

}  // namespace ostrabel
