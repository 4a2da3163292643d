// Fuzz target: the whole program, from its command line on, over a small fake tree. The input is
// the arguments after the program's name, each ended by a zero byte. Whatever the arguments, the
// run ends with one of its two exit codes and every file of the tree keeps its content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/run.h"
#include "console/console.h"
#include "console/progress.h"
#include "fake_file_system.h"

namespace {

using ostrabel::PathString;

PathString P(const char* text) { return ostrabel::Widen(text); }

const std::map<PathString, std::string>& TreeFiles() {
  static const std::map<PathString, std::string> files = {
      {P("a/x1"), std::string(1500, 'x')},
      {P("a/x2"), std::string(1500, 'x')},
      {P("b/x3"), std::string(1500, 'x')},
      {P("a/sub/y1"), std::string(2000, 'y')},
      {P("b/y2"), std::string(2000, 'y')},
      {P("b/z"), std::string(2000, 'z')},
      {P("a/small1"), "tiny"},
      {P("b/small2"), "tiny"},
      {P("a/.hidden"), std::string(1500, 'x')},
      {P("a/j/in-junction"), std::string(1500, 'x')},
  };
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<PathString> arguments{P("ostrabel")};
  PathString argument;
  for (size_t i = 0; i < size && arguments.size() < 64; ++i) {
    if (data[i] == 0) {
      arguments.push_back(argument);
      argument.clear();
    } else {
      argument.push_back(static_cast<ostrabel::PathChar>(data[i]));
    }
  }
  if (!argument.empty()) arguments.push_back(argument);

  ostrabel::FakeFileSystem fake;
  fake.AddFolder(P("a/j"), ostrabel::kAttributeDirectory | ostrabel::kAttributeReparsePoint);
  for (const auto& file : TreeFiles()) fake.AddFile(file.first, file.second);
  fake.Find(P("a/.hidden"))->attributes = ostrabel::kAttributeHidden;

  std::vector<ostrabel::PathChar*> argv;
  for (PathString& each : arguments) argv.push_back(each.data());
  argv.push_back(nullptr);
  PathString out;
  PathString err;
  ostrabel::Console console;
  console.progressForTesting().SetTerminalForTesting(false);
  console.Capture(&out, &err);
  int exitCode =
      ostrabel::RunProgram(static_cast<int>(arguments.size()), argv.data(), fake, console);

  if (exitCode != ostrabel::kExitSuccess && exitCode != ostrabel::kExitIncomplete &&
      exitCode != ostrabel::kExitFailure) {
    std::abort();
  }
  for (const auto& file : TreeFiles()) {
    const ostrabel::FakeFileSystem::Data* found = fake.Find(file.first);
    if (found == nullptr || found->content != file.second) std::abort();
  }
  for (const PathString& name : fake.Names()) {
    if (name.find(P("_backup")) != PathString::npos) std::abort();
  }
  if (fake.openFiles() != 0 || fake.openSearches() != 0) std::abort();
  return 0;
}
