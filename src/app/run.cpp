#include "app/run.h"

#include "app/command_line.h"
#include "app/deduplicator.h"
#include "console/console.h"
#include "console/interrupt.h"

namespace ostrabel {

namespace {

int Run(int argumentCount, PathChar** arguments, FileSystem& fileSystem) {
  Deduplicator deduplicator(fileSystem);
  try {
    if (!ParseCommandLine(argumentCount, arguments, deduplicator)) return kExitFailure;
    PrintInfo("Ostrabel");
    PrintVersionLine();
    PrintInfo("");
    // Below the Normal level each comparison prints its lines, so the search must make every
    // one of them; above it, a comparison prints nothing unless it fails.
    deduplicator.visitEveryCandidate = verbosity < Normal;
    deduplicator.ScanFolders();
    deduplicator.FindDuplicates();
    if (listResults) deduplicator.ListDuplicates();
    if (createLinks) {
      deduplicator.LinkDuplicates();
    } else {
      PrintInfo("Skipping real linking. To really create hard links, use the /l switch.");
    }
  } catch (const FatalMessage& fatal) {
    // Before anything else can change it.
    uint32_t code = fileSystem.LastError();
    if (!fatal.text.empty()) {
      if (code != 0) {
        PrintSystemError(code, "%s", fatal.text);
      } else {
        PrintError("%s", fatal.text);
      }
    }
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

int RunProgram(int argumentCount, PathChar** arguments, FileSystem& fileSystem) {
  verbosity = Normal;
  listResults = false;
  createLinks = false;
  InstallInterruptHandler();
  TakeOutputFailure();
  int exitCode = Run(argumentCount, arguments, fileSystem);
  // The work is done whatever the output did; a report that did not reach its reader is still
  // a failure of the run.
  if (uint32_t failure = TakeOutputFailure()) {
    PrintSystemError(failure, "Unable to write to standard output.");
    exitCode = kExitFailure;
  }
  return exitCode;
}

}  // namespace ostrabel
