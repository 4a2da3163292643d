#include "app/run.h"

#include "app/command_line.h"
#include "app/deduplicator.h"
#include "console/console.h"
#include "console/interrupt.h"

namespace ostrabel {

int RunProgram(int argumentCount, PathChar** arguments, FileSystem& fileSystem) {
  verbosity = Normal;
  listResults = false;
  createLinks = false;
  InstallInterruptHandler();
  Deduplicator deduplicator(fileSystem);
  try {
    if (!ParseCommandLine(argumentCount, arguments, deduplicator)) return kExitFailure;
    PrintInfo("Ostrabel");
    PrintVersionLine();
    PrintInfo("");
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

}  // namespace ostrabel
