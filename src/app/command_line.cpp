#include "app/command_line.h"

#include "app/version.h"
#include "console/console.h"
#include "fs/handles.h"

namespace ostrabel {
namespace {

const char kNoFolderError[] =
    "You need to specify at least one folder to process!\nUse /? to see valid options!";
const char kIllegalOption[] = "Illegal Command line option! Use /? to see valid options!";

size_t Length(const PathChar* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

bool IsSwitch(const PathChar* argument) {
  if (argument[0] == '-') return true;
  if (argument[0] != '/') return false;
  // Where "/" begins every absolute path, only "/x" is a switch; "/" and "/lv" are folders.
  return !kSlashBeginsPaths || Length(argument) == 2;
}

// Applies one switch; false when the letter is not one of ours.
bool ApplySwitch(PathChar letter, Options* options) {
  switch (letter) {
    case 'a': options->search.compare.matchAttributes = true; return true;
    case 'c': options->action = PairAction::kShare; return true;
    case 'd': options->verbosity = Debug; return true;
    case 'h': options->scan.includeHidden = true; return true;
    case 'j': options->scan.followJunctions = true; return true;
    case 'l': options->action = PairAction::kLink; return true;
    case 'm': options->scan.includeSmall = true; return true;
    case 'o': options->listPairs = true; return true;
    case 'q': options->verbosity = Quiet; return true;
    case 'r': options->scan.recursive = true; return true;
    case 's': options->scan.includeSystem = true; return true;
    case 't': options->search.compare.matchTimes = true; return true;
    case 'v': options->verbosity = Verbose; return true;
    case 'x': options->output = OutputFormat::kJson; return true;
    default: return false;
  }
}

bool Is(const PathChar* argument, const char* text) {
  for (; *text != 0; ++argument, ++text) {
    if (*argument != static_cast<PathChar>(*text)) return false;
  }
  return *argument == 0;
}

// True when `folder` can be searched as the scan will search it.
bool CanSearch(const PathString& folder, FileSystem& fileSystem) {
  PathBuffer pattern;
  if (!pattern.Assign(SearchPattern(folder))) return false;
  FolderPlace place;
  place.path = folder;
  place.rootLength = folder.size();
  return FolderSearch(fileSystem, pattern.str(), place).opened();
}

}  // namespace

void PrintHelp(Reporter& reporter, const PathString& program) {
  reporter.Info("Ostrabel");
  reporter.Info("Program to link duplicate files in several paths on one disk.");
  PrintVersionLine(reporter);
  reporter.Info("");
  reporter.Info("NOTE: Use this tool on your own risk!");
  reporter.Info("");
  reporter.Info("Usage:");
  reporter.Info("%s [options] [path] [...]", program);
  reporter.Info("Options:");
  reporter.Info("/?\tShows this help screen");
  reporter.Info("/a\tFile attributes must match for linking");
  reporter.Info("/c\tShare the data of duplicate files (copy-on-write); each keeps its own name");
  reporter.Info("/d\tDebug Mode");
  reporter.Info("/h\tProcess hidden files");
  reporter.Info("/j\tAlso follow junctions (=reparse points) in filesystem");
  reporter.Info(
      "/l\tHard links for files. If not specified, tool will just read (test) for duplicates");
  reporter.Info("/m\tAlso Process small files <1024 bytes, they are skipped by default");
  reporter.Info("/o\tList duplicate file result to stdout");
  reporter.Info("/q\tSilent Mode");
  reporter.Info("/r\tRuns recursively through the given folder list");
  reporter.Info("/s\tProcess system files");
  reporter.Info("/t\tTime + Date of files must match");
  reporter.Info("/v\tVerbose Mode");
  reporter.Info("/x\tWrite the result to stdout as JSON lines, one object per pair");
}

void PrintVersionLine(Reporter& reporter) {
  reporter.Info("%s - %s", Widen("Version " OSTRABEL_VERSION_TEXT), Widen(OSTRABEL_CREDITS_TEXT));
}

ParseOutcome ParseCommandLine(int argumentCount, PathChar** arguments, FileSystem& fileSystem,
                              Options* options) {
  if (argumentCount < 2) {
    PrintError(kNoFolderError);
    return ParseOutcome::kFailed;
  }
  // Which of the two ways to replace duplicates were asked for: never both.
  bool linking = false;
  bool sharing = false;
  for (int i = 1; i < argumentCount; ++i) {
    const PathChar* argument = arguments[i];
    if (kLongHelpAndVersion && Is(argument, "--help")) return ParseOutcome::kLongHelp;
    if (kLongHelpAndVersion && Is(argument, "--version")) return ParseOutcome::kVersion;
    if (IsSwitch(argument)) {
      if (Length(argument) == 2 && argument[1] == '?') return ParseOutcome::kHelp;
      if (Length(argument) != 2 || !ApplySwitch(argument[1], options)) {
        PrintError(kIllegalOption);
        return ParseOutcome::kFailed;
      }
      linking = linking || argument[1] == 'l';
      sharing = sharing || argument[1] == 'c';
      continue;
    }
    // An empty argument would stand for the root of the disk: an unset shell variable must
    // never turn into a run over the whole disk.
    PathBuffer folder;
    if (argument[0] == 0 || !folder.Assign(argument) || !CanSearch(folder.str(), fileSystem)) {
      PrintError("Specified directory \"%s\" does not exist", argument);
      return ParseOutcome::kFailed;
    }
    options->folders.push_back(folder.str());
  }
  if (options->folders.empty()) {
    PrintError(kNoFolderError);
    return ParseOutcome::kFailed;
  }
  if (linking && sharing) {
    PrintError(
        "/c and /l cannot be given together: /c shares the data of duplicates and keeps "
        "every name its own file, /l replaces them by hard links.");
    return ParseOutcome::kFailed;
  }
  return ParseOutcome::kRun;
}

}  // namespace ostrabel
