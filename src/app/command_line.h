// The command line: switches and folders, read in command-line order.
#ifndef OSTRABEL_APP_COMMAND_LINE_H_
#define OSTRABEL_APP_COMMAND_LINE_H_

#include "app/deduplicator.h"
#include "fs/path.h"

namespace ostrabel {

// Sets the option flags of `deduplicator`, `verbosity`, `listResults` and `createLinks`, and
// queues every folder given after checking that it can be searched. Returns true when the run may
// go on; otherwise the error has been printed. Raises the empty FatalMessage after the help screen.
bool ParseCommandLine(int argumentCount, PathChar** arguments, Deduplicator& deduplicator);

// Prints the version and credits line of the banner and the help screen.
void PrintVersionLine();

}  // namespace ostrabel

#endif  // OSTRABEL_APP_COMMAND_LINE_H_
