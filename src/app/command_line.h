// The command line: switches, their values and folders, read in command-line order.
#ifndef OSTRABEL_APP_COMMAND_LINE_H_
#define OSTRABEL_APP_COMMAND_LINE_H_

#include "app/options.h"
#include "console/console.h"
#include "fs/fs.h"
#include "fs/path.h"

namespace ostrabel {

// How reading the command line ended.
enum class ParseOutcome {
  kRun,       // the run may go on with the options read
  kHelp,      // the help screen was asked for with the help switch
  kLongHelp,  // the help screen was asked for with "--help"
  kVersion,   // the version line was asked for
  kFailed,    // the error has been printed
};

// Reads the switches, their values and the folders of `arguments` (argument 0 being the program)
// into `options`, each switch taking effect when reached, and checks with `fileSystem` that every
// folder can be searched; after "--" every argument is a folder. Stops at the first error, which
// it prints on `console`, and at the help switch, leaving in `options` what was read before it
// (the level of output decides whether the help is shown).
ParseOutcome ParseCommandLine(int argumentCount, PathChar** arguments, FileSystem& fileSystem,
                              Console& console, Options* options);

// Prints the help screen, naming the program as `program`, where `reporter` shows Info lines.
void PrintHelp(Reporter& reporter, const PathString& program);

// Prints the version and credits line of the banner and the help screen.
void PrintVersionLine(Reporter& reporter);

}  // namespace ostrabel

#endif  // OSTRABEL_APP_COMMAND_LINE_H_
