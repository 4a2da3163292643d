#include "run_harness.h"

#include "app/run.h"
#include "console/text_reporter.h"

namespace ostrabel {

Console& TestConsole() {
  // One for the whole test program, as the reporters of a test outlive no capture of it.
  static Console console;
  return console;
}

TextReporter::TextReporter(int32_t level) : TextReporter(TestConsole(), level) {}

ConsoleCapture::ConsoleCapture() { TestConsole().Capture(&out, &err); }
ConsoleCapture::~ConsoleCapture() { TestConsole().Capture(nullptr, nullptr); }

RunResult RunInProcess(FileSystem& fileSystem, const std::vector<PathString>& arguments) {
  std::vector<PathString> storage;
  storage.push_back(Widen("ostrabel"));
  // The cache of digests would be kept in the user's cache folder, for volumes that exist only in
  // the test's file system: a run asks for none but where its test names one.
  bool namesCache = false;
  for (const PathString& argument : arguments) {
    namesCache = namesCache || argument.rfind(Widen("--cache-dir"), 0) == 0 ||
                 argument == Widen("--no-cache");
  }
  if (!arguments.empty() && !namesCache) storage.push_back(Widen("--no-cache"));
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<PathChar*> argv;
  for (PathString& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  RunResult result;
  Console console;
  console.Capture(&result.out, &result.err);
  result.exitCode = RunProgram(static_cast<int>(storage.size()), argv.data(), fileSystem, console);
  return result;
}

}  // namespace ostrabel
