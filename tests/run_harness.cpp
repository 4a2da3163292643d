/*
 * Runs the program on an argv built in memory, holding its console output in a ConsoleCapture that
 * lives only for the call.
 */
#include "run_harness.h"

#include "app/run.h"
#include "console/console.h"

namespace ostrabel {

ConsoleCapture::ConsoleCapture() { CaptureConsole(&out, &err); }
ConsoleCapture::~ConsoleCapture() { CaptureConsole(nullptr, nullptr); }

RunResult RunInProcess(FileSystem& fileSystem, const std::vector<PathString>& arguments) {
  std::vector<PathString> storage;
  storage.push_back(Widen("ostrabel"));
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<PathChar*> argv;
  // argv points into storage, so storage must not grow from here on.
  for (PathString& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  RunResult result;
  {
    ConsoleCapture capture;
    result.exitCode = RunProgram(static_cast<int>(storage.size()), argv.data(), fileSystem);
    // Copied before the capture is destroyed.
    result.out = capture.out;
    result.err = capture.err;
  }
  return result;
}

}  // namespace ostrabel
