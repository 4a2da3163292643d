#include "app/command_line.h"

#include "app/version.h"
#include "console/console.h"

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

void PrintHelp(const PathString& program) {
  PrintInfo("Ostrabel");
  PrintInfo("Program to link duplicate files in several paths on one disk.");
  PrintVersionLine();
  PrintInfo("");
  PrintInfo("NOTE: Use this tool on your own risk!");
  PrintInfo("");
  PrintInfo("Usage:");
  PrintInfo("%s [options] [path] [...]", program);
  PrintInfo("Options:");
  PrintInfo("/?\tShows this help screen");
  PrintInfo("/a\tFile attributes must match for linking");
  PrintInfo("/d\tDebug Mode");
  PrintInfo("/h\tProcess hidden files");
  PrintInfo("/j\tAlso follow junctions (=reparse points) in filesystem");
  PrintInfo("/l\tHard links for files. If not specified, tool will just read (test) for duplicates");
  PrintInfo("/m\tAlso Process small files <1024 bytes, they are skipped by default");
  PrintInfo("/o\tList duplicate file result to stdout");
  PrintInfo("/q\tSilent Mode");
  PrintInfo("/r\tRuns recursively through the given folder list");
  PrintInfo("/s\tProcess system files");
  PrintInfo("/t\tTime + Date of files must match");
  PrintInfo("/v\tVerbose Mode");
}

// Applies one switch; false when the letter is not one of ours.
bool ApplySwitch(PathChar letter, const PathString& program, Deduplicator& deduplicator) {
  switch (letter) {
    case '?':
      PrintHelp(program);
      throw FatalMessage{};
    case 'a': deduplicator.matchAttributes = true; return true;
    case 'd': verbosity = Debug; return true;
    case 'h': deduplicator.includeHidden = true; return true;
    case 'j': deduplicator.followJunctions = true; return true;
    case 'l': createLinks = true; return true;
    case 'm': deduplicator.includeSmall = true; return true;
    case 'o': listResults = true; return true;
    case 'q': verbosity = Quiet; return true;
    case 'r': deduplicator.recursive = true; return true;
    case 's': deduplicator.includeSystem = true; return true;
    case 't': deduplicator.matchTimes = true; return true;
    case 'v': verbosity = Verbose; return true;
    default: return false;
  }
}

// True when `folder` can be searched; the pattern is built without looking at the folder's last
// character, as the scan's own test would not.
bool CanSearch(const PathString& folder, FileSystem& fileSystem) {
  PathBuffer pattern;
  if (!FormatPath(&pattern, "%s%c*", folder, kPathSeparator)) return false;
  DirectoryEntry entry;
  SearchHandle search = fileSystem.FindFirst(pattern.str(), &entry);
  if (search == kInvalidSearch) return false;
  fileSystem.FindClose(search);
  return true;
}

}  // namespace

void PrintVersionLine() {
  PrintInfo("%s - %s", Widen("Version " OSTRABEL_VERSION_TEXT), Widen(OSTRABEL_CREDITS_TEXT));
}

bool ParseCommandLine(int argumentCount, PathChar** arguments, Deduplicator& deduplicator) {
  if (argumentCount < 2) {
    PrintError(kNoFolderError);
    return false;
  }
  const PathString program = arguments[0];
  bool folderAccepted = false;
  for (int i = 1; i < argumentCount; ++i) {
    const PathChar* argument = arguments[i];
    if (IsSwitch(argument)) {
      if (Length(argument) != 2 || !ApplySwitch(argument[1], program, deduplicator)) {
        PrintError(kIllegalOption);
        return false;
      }
      continue;
    }
    // An empty argument would stand for the root of the disk: an unset shell variable must
    // never turn into a run over the whole disk.
    PathBuffer folder;
    if (argument[0] == 0 || !folder.Assign(argument) ||
        !CanSearch(folder.str(), deduplicator.fileSystem)) {
      PrintError("Specified directory \"%s\" does not exist", argument);
      return false;
    }
    deduplicator.folderQueue.Add(folder.str());
    folderAccepted = true;
  }
  if (!folderAccepted) {
    PrintError(kNoFolderError);
    return false;
  }
  return true;
}

}  // namespace ostrabel
