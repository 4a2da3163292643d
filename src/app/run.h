// The run control: one Deduplicator, the command line, the banner, the phases in their order, and
// the exit code.
#ifndef OSTRABEL_APP_RUN_H_
#define OSTRABEL_APP_RUN_H_

#include "fs/fs.h"
#include "fs/path.h"

namespace ostrabel {

constexpr int kExitSuccess = 0;
// After a command-line error, the help screen or a failed folder enumeration; 255 on POSIX.
constexpr int kExitFailure = -1;

// Runs the program on `fileSystem` with the arguments as the system gave them, argument 0 being
// the program. Returns the exit code.
int RunProgram(int argumentCount, PathChar** arguments, FileSystem& fileSystem);

}  // namespace ostrabel

#endif  // OSTRABEL_APP_RUN_H_
