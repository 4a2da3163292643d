#include "app/deduplicator.h"

namespace ostrabel {

void Deduplicator::ScanFolders() {}
void Deduplicator::ProcessEntry(const PathBuffer&, const DirectoryEntry&) {}
void Deduplicator::DumpEntry(const DirectoryEntry&) {}

}  // namespace ostrabel
