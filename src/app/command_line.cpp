/*
 * Turns the program's arguments into an Options, in one pass from left to right, and prints the
 * help. Both work from the table behind Switches(): the parser looks a switch up there and lets
 * its own apply function write the option, and the help lists the same entries. Every other
 * argument is a folder, kept only if a search on it opens. What depends on several arguments
 * together, such as switches that exclude each other, is checked after the pass, and the
 * ParseOutcome tells the caller how to go on.
 */
#include "app/command_line.h"

#include <vector>

#include "app/switches.h"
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

// A lone "-" counts as a switch too, and is then refused as no option; an empty argument does not,
// and goes on to the folder check.
bool IsSwitch(const PathChar* argument) {
  if (argument[0] == '-') return true;
  if (argument[0] != '/') return false;
  // Where "/" begins every absolute path, only "/x" is a switch; "/" and "/lv" are folders.
  return !kSlashBeginsPaths || Length(argument) == 2;
}

// An argument shorter than `text` fails at its own terminating zero, so nothing is read past its
// end: "-" against "--" stops at the second character.
bool Is(const PathChar* argument, const char* text) {
  for (; *text != 0; ++argument, ++text) {
    if (*argument != static_cast<PathChar>(*text)) return false;
  }
  return *argument == 0;
}

// The illegal-option line, then the line that says what of `argument` is wrong.
template <typename... Args>
void PrintIllegal(Console& console, const char* why, const Args&... args) {
  PathString text = Widen(kIllegalOption);
  text.push_back('\n');
  text += Format(why, args...);
  // The text already holds the user's argument, so it goes in through "%s": as the format itself,
  // a percent sign in it would be taken for a conversion.
  console.PrintError("%s", text);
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

// False, after printing the error, when two switches of one group were given.
bool CheckGroups(const std::vector<const Switch*>& grouped, Console& console) {
  // Only neighbours are compared, with empty slots skipped, so the switches of one group must
  // stand together in the table: with another group's given switch between them, a clash would go
  // unseen.
  const Switch* first = nullptr;
  for (const Switch* given : grouped) {
    if (given == nullptr) continue;
    if (first == nullptr || first->group != given->group) {
      first = given;
      continue;
    }
    const PathChar a = static_cast<PathChar>(first->letter);
    const PathChar b = static_cast<PathChar>(given->letter);
    console.PrintError("/%c and /%c cannot be given together: /%c %s, /%c %s.", a, b, a,
                       Widen(first->groupRole), b, Widen(given->groupRole));
    return false;
  }
  return true;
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
  const bool posix = RunningSystem() == System::kPosix;
  // Switches with a letter get their text here; the second loop lists every long name, and gives
  // the text only for those without a letter.
  for (const Switch& each : Switches()) {
    if (each.letter == 0) continue;
    const char* help = posix && each.posixHelp != nullptr ? each.posixHelp : each.help;
    reporter.Info("/%c\t%s", static_cast<PathChar>(each.letter), Widen(help));
  }
  for (const Switch& each : Switches()) {
    if (each.letter != 0) {
      reporter.Info("--%s\tSame as /%c", Widen(each.longName), static_cast<PathChar>(each.letter));
    } else if (each.valueName == nullptr) {
      reporter.Info("--%s\t%s", Widen(each.longName), Widen(each.help));
    } else {
      const char* help = posix && each.posixHelp != nullptr ? each.posixHelp : each.help;
      reporter.Info("--%s=%s\t%s", Widen(each.longName), Widen(each.valueName), Widen(help));
    }
  }
  reporter.Info("--\tEnds the options: every later argument is a folder");
}

void PrintVersionLine(Reporter& reporter) {
  reporter.Info("%s - %s", Widen("Version " OSTRABEL_VERSION_TEXT), Widen(OSTRABEL_CREDITS_TEXT));
}

// Options are written as the arguments are read, so after any outcome but kRun `options` may be
// partly filled.
ParseOutcome ParseCommandLine(int argumentCount, PathChar** arguments, FileSystem& fileSystem,
                              Console& console, Options* options) {
  if (argumentCount < 2) {
    console.PrintError(kNoFolderError);
    return ParseOutcome::kFailed;
  }
  // The switches given of a group whose switches exclude each other, in the table's order.
  std::vector<const Switch*> grouped(Switches().count);
  bool optionsEnded = false;
  for (int i = 1; i < argumentCount; ++i) {
    const PathChar* argument = arguments[i];
    // Tested before IsSwitch, which would take "--" for a long option with an empty name. A second
    // "--" is a folder.
    if (!optionsEnded && Is(argument, "--")) {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && IsSwitch(argument)) {
      const Switch* given = nullptr;
      PathString value;
      const bool isLong = argument[0] == '-' && argument[1] == '-';
      if (isLong) {
        const PathString word = argument + 2;
        const size_t equals = word.find('=');
        // Without "=", `equals` is npos and substr gives the whole word. The first "=" splits:
        // "--cache-dir=a=b" gives the name "cache-dir" and the value "a=b".
        given = SwitchOfLongName(word.substr(0, equals));
        if (given == nullptr) {
          PrintIllegal(console, "\"%s\" is not an option.", argument);
          return ParseOutcome::kFailed;
        }
        if (given->valueName == nullptr && equals != PathString::npos) {
          PrintIllegal(console, "\"%s\": --%s takes no value.", argument, Widen(given->longName));
          return ParseOutcome::kFailed;
        }
        if (given->valueName != nullptr) {
          if (equals != PathString::npos) {
            value = word.substr(equals + 1);
          } else if (i + 1 < argumentCount) {
            // The next argument is the value whatever it looks like, even "--" or "/l"; the
            // increment keeps it from being parsed again.
            value = arguments[++i];
          } else {
            PrintIllegal(console, "\"%s\" needs a value: --%s=%s or --%s %s.", argument,
                         Widen(given->longName), Widen(given->valueName), Widen(given->longName),
                         Widen(given->valueName));
            return ParseOutcome::kFailed;
          }
        }
      } else if (Length(argument) == 2) {
        given = SwitchOfLetter(argument[1]);
      }
      if (given == nullptr) {
        PrintIllegal(console, "\"%s\" is not an option.", argument);
        return ParseOutcome::kFailed;
      }
      switch (given->request) {
        // Help and version end the parsing at once: an error before them wins, anything after them
        // is never looked at.
        case SwitchRequest::kHelp: return isLong ? ParseOutcome::kLongHelp : ParseOutcome::kHelp;
        case SwitchRequest::kVersion: return ParseOutcome::kVersion;
        case SwitchRequest::kOption: break;
      }
      // `value` is empty for a switch that takes none.
      if (!given->apply(value, options)) {
        PrintIllegal(console, "\"%s\" is not a valid %s for --%s.", value, Widen(given->valueName),
                     Widen(given->longName));
        return ParseOutcome::kFailed;
      }
      // The slot is the switch's index in the table, so `given` must point into it. The same
      // switch given twice fills one slot and is no conflict.
      if (given->group != SwitchGroup::kNone) grouped[given - Switches().begin()] = given;
      continue;
    }
    // An empty argument would stand for the root of the disk: an unset shell variable must
    // never turn into a run over the whole disk.
    PathBuffer folder;
    if (argument[0] == 0 || !folder.Assign(argument) || !CanSearch(folder.str(), fileSystem)) {
      console.PrintError("Specified directory \"%s\" does not exist", argument);
      return ParseOutcome::kFailed;
    }
    options->folders.push_back(folder.str());
  }
  if (options->folders.empty()) {
    console.PrintError(kNoFolderError);
    return ParseOutcome::kFailed;
  }
  if (!CheckGroups(grouped, console)) return ParseOutcome::kFailed;
  // A negative bound leaves this check out. Equal bounds pass: 5 and 5 still admit files of 5
  // bytes, 10 and 5 none.
  if (options->scan.minSize >= 0 && options->scan.maxSize >= 0 &&
      options->scan.minSize > options->scan.maxSize) {
    console.PrintError(
        "--min-size is larger than --max-size: no file could be a candidate (%I64i bytes at "
        "least, %I64i at most).",
        options->scan.minSize, options->scan.maxSize);
    return ParseOutcome::kFailed;
  }
  return ParseOutcome::kRun;
}

}  // namespace ostrabel
