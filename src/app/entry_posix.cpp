// Program entry on POSIX: the arguments are the bytes of argv as they stand.
#include "app/run.h"
#include "fs/fs.h"

int main(int argc, char** argv) {
  std::unique_ptr<ostrabel::FileSystem> fileSystem = ostrabel::CreateSystemFileSystem();
  return ostrabel::RunProgram(argc, argv, *fileSystem);
}
