// Runs the whole program in this process over a given file system, capturing what it prints.
#ifndef OSTRABEL_TESTS_RUN_HARNESS_H_
#define OSTRABEL_TESTS_RUN_HARNESS_H_

#include <string>
#include <vector>

#include "console/console.h"
#include "fs/fs.h"

namespace ostrabel {

struct RunResult {
  int exitCode = 0;
  PathString out;
  PathString err;
};

// Runs the program as "ostrabel" followed by `arguments`, on a console of its own; with
// --no-cache before them, unless they are none or give --cache-dir or --no-cache themselves, so
// that no run over a fake keeps its volumes in the user's cache folder.
RunResult RunInProcess(FileSystem& fileSystem, const std::vector<PathString>& arguments);

// The console of the reporters that tests make with a level alone, TextReporter(level).
Console& TestConsole();

// Captures what reaches TestConsole() for the lifetime of the object.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  PathString out;
  PathString err;
};

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_RUN_HARNESS_H_
