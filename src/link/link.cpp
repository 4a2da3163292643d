#include "app/deduplicator.h"

namespace ostrabel {

bool Deduplicator::ReplaceWithLink(const PathBuffer&, const PathBuffer&) { return false; }
void Deduplicator::ListDuplicates() {}
void Deduplicator::LinkDuplicates() {}

}  // namespace ostrabel
