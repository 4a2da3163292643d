// The run control: the command line, the banner, the phases in their order, and the exit code.
#ifndef OSTRABEL_APP_RUN_H_
#define OSTRABEL_APP_RUN_H_

#include "app/exit_codes.h"
#include "console/console.h"
#include "fs/fs.h"
#include "fs/path.h"

namespace ostrabel {

// Runs the program on `fileSystem` with the arguments as the system gave them, argument 0 being
// the program, writing on `console`. Returns the exit code.
int RunProgram(int argumentCount, PathChar** arguments, FileSystem& fileSystem, Console& console);

}  // namespace ostrabel

#endif  // OSTRABEL_APP_RUN_H_
