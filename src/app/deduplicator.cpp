#include "app/deduplicator.h"

namespace ostrabel {

bool listResults = false;
bool createLinks = false;

}  // namespace ostrabel
