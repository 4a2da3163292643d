// Program entry on Windows: the arguments come as wide strings from the system, so that names
// outside the ANSI code page arrive intact.
#include "app/run.h"
#include "fs/fs.h"

int wmain(int argc, wchar_t** argv) {
  std::unique_ptr<ostrabel::FileSystem> fileSystem = ostrabel::CreateSystemFileSystem();
  ostrabel::Console console;
  return ostrabel::RunProgram(argc, argv, *fileSystem, console);
}
