// Program entry on POSIX: the arguments are the bytes of argv as they stand.
#include <malloc.h>

#include "app/run.h"
#include "fs/fs.h"

int main(int argc, char** argv) {
  // The C library gives each thread that allocates a heap of its own, up to eight for each
  // processor, and what a thread frees stays in its heap: the threads of the scan and of the
  // reads ahead kept megabytes between them that no later phase could reuse. In one or two heaps
  // the threads wait on their locks (a run over 55,000 files took a tenth longer); in four they
  // do not, and four keep nearly as little.
  mallopt(M_ARENA_MAX, 4);
  std::unique_ptr<ostrabel::FileSystem> fileSystem = ostrabel::CreateSystemFileSystem();
  ostrabel::Console console;
  return ostrabel::RunProgram(argc, argv, *fileSystem, console);
}
