/*
 * Holds the command line's switches as one constant table and answers lookups into it by letter or
 * by long name. Each row points to a small function that writes the switch's effect into the
 * Options it is given and returns whether the value was accepted. Lookups hand out pointers into
 * the table, which lives as long as the program, so callers neither copy nor free a row. The size
 * switches share ParseSize, which writes its result only after the whole text has passed.
 */
#include "app/switches.h"

#include <cstdint>

namespace ostrabel {
namespace {

// For rows whose whole effect lies in their request, such as help and version: the options stay as
// they are and the switch counts as accepted.
bool Nothing(const PathString&, Options*) { return true; }
// The assignment's own value, true, doubles as the "accepted" result. This works only for fields
// set to true.
bool Attributes(const PathString&, Options* o) { return o->search.compare.matchAttributes = true; }
// The comma expression discards the assigned enum value and returns true, so acceptance does not
// depend on the enumerator's number. Share and Link write the same field, so the later one applied
// would win; their rows share a group for that reason.
bool Share(const PathString&, Options* o) { return (o->action = PairAction::kShare), true; }
bool DebugLevel(const PathString&, Options* o) { return (o->verbosity = Debug), true; }
bool Hidden(const PathString&, Options* o) { return o->scan.includeHidden = true; }
bool Junctions(const PathString&, Options* o) { return o->scan.followJunctions = true; }
bool Link(const PathString&, Options* o) { return (o->action = PairAction::kLink), true; }
bool Small(const PathString&, Options* o) { return o->scan.includeSmall = true; }
bool List(const PathString&, Options* o) { return o->listPairs = true; }
bool QuietLevel(const PathString&, Options* o) { return (o->verbosity = Quiet), true; }
bool Recursive(const PathString&, Options* o) { return o->scan.recursive = true; }
bool System(const PathString&, Options* o) { return o->scan.includeSystem = true; }
bool Times(const PathString&, Options* o) { return o->search.compare.matchTimes = true; }
bool VerboseLevel(const PathString&, Options* o) { return (o->verbosity = Verbose), true; }
bool Json(const PathString&, Options* o) { return (o->output = OutputFormat::kJson), true; }

bool Exclude(const PathString& pattern, Options* o) {
  // An empty pattern matches no name: it can only be a mistake, such as an unset variable.
  if (pattern.empty()) return false;
  // Appends, so each repeated switch adds a pattern instead of replacing the one before.
  o->scan.excludes.push_back(pattern);
  return true;
}

bool CacheFolder(const PathString& folder, Options* o) {
  // As for a folder to process: an unset variable must not become the folder the run starts in.
  if (folder.empty()) return false;
  o->cache.folder = folder;
  return true;
}
// Without the comma the result would be the assigned false, which a caller reads as a refused
// value.
bool NoCache(const PathString&, Options* o) { return (o->cache.use = false), true; }

// Passes the field itself: a refused text leaves the earlier minimum in place, since ParseSize
// writes only on success.
bool MinSize(const PathString& value, Options* o) { return ParseSize(value, &o->scan.minSize); }
bool MaxSize(const PathString& value, Options* o) { return ParseSize(value, &o->scan.maxSize); }

constexpr SwitchRequest kOption = SwitchRequest::kOption;
constexpr SwitchGroup kAlone = SwitchGroup::kNone;

// Rows are filled by position, in the order of Switch's fields. A row whose function reads its
// value needs a value name, and a row in a group other than kAlone needs the role text for the
// group's error line. Letters and long names must stay unique, because the lookups return the
// first match.
const Switch kSwitches[] = {
    {'?', "help", nullptr, "Shows this help screen", nullptr, SwitchRequest::kHelp, kAlone, nullptr,
     Nothing},
    {'a', "attributes", nullptr, "File attributes must match for linking", nullptr, kOption, kAlone,
     nullptr, Attributes},
    {'c', "clone", nullptr,
     "Share the data of duplicate files (copy-on-write); each keeps its own name", nullptr, kOption,
     SwitchGroup::kPairAction, "shares the data of duplicates and keeps every name its own file",
     Share},
    {'d', "debug", nullptr, "Debug Mode", nullptr, kOption, kAlone, nullptr, DebugLevel},
    {'h', "hidden", nullptr, "Process hidden files", nullptr, kOption, kAlone, nullptr, Hidden},
    {'j', "junctions", nullptr, "Also follow junctions (=reparse points) in filesystem",
     "Also follow symbolic links to folders, and walk into mount points", kOption, kAlone, nullptr,
     Junctions},
    {'l', "link", nullptr,
     "Hard links for files. If not specified, tool will just read (test) for duplicates", nullptr,
     kOption, SwitchGroup::kPairAction, "replaces them by hard links", Link},
    {'m', "small", nullptr, "Also Process small files <1024 bytes, they are skipped by default",
     nullptr, kOption, kAlone, nullptr, Small},
    {'o', "list", nullptr, "List duplicate file result to stdout", nullptr, kOption, kAlone,
     nullptr, List},
    {'q', "quiet", nullptr, "Silent Mode", nullptr, kOption, kAlone, nullptr, QuietLevel},
    {'r', "recursive", nullptr, "Runs recursively through the given folder list", nullptr, kOption,
     kAlone, nullptr, Recursive},
    {'s', "system", nullptr, "Process system files",
     "Process system files: there are none here (devices, FIFOs and sockets are never read)",
     kOption, kAlone, nullptr, System},
    {'t', "times", nullptr, "Time + Date of files must match", nullptr, kOption, kAlone, nullptr,
     Times},
    {'v', "verbose", nullptr, "Verbose Mode", nullptr, kOption, kAlone, nullptr, VerboseLevel},
    {'x', "json", nullptr, "Write the result to stdout as JSON lines, one object per pair", nullptr,
     kOption, kAlone, nullptr, Json},
    {0, "version", nullptr, "Shows the version line", nullptr, SwitchRequest::kVersion, kAlone,
     nullptr, Nothing},
    {0, "exclude", "PATTERN",
     "Leave out the files and folders whose name matches PATTERN (* ? [...], in any case), or, "
     "with "
     "a / or \\ in it, whose path below the given folder does; may be given again",
     "Leave out the files and folders whose name matches PATTERN (* ? [...]), or, with a / in "
     "it, whose path below the given folder does; may be given again",
     kOption, kAlone, nullptr, Exclude},
    {0, "min-size", "SIZE",
     "Process only files of at least SIZE bytes (suffix K, M, G, T: powers of 1024), in place of "
     "the 1024-byte rule",
     nullptr, kOption, kAlone, nullptr, MinSize},
    {0, "max-size", "SIZE",
     "Process only files of at most SIZE bytes (suffix K, M, G, T: powers of 1024)", nullptr,
     kOption, kAlone, nullptr, MaxSize},
    {0, "cache-dir", "DIR",
     "Keep what a run learns of the files' contents for the next runs in the folder DIR, in "
     "place of %LOCALAPPDATA%\\Ostrabel",
     "Keep what a run learns of the files' contents for the next runs in the folder DIR, in "
     "place of $XDG_CACHE_HOME/ostrabel (else ~/.cache/ostrabel)",
     kOption, kAlone, nullptr, CacheFolder},
    {0, "no-cache", nullptr,
     "Neither use nor keep what earlier runs learned of the files' contents: read every file "
     "again",
     nullptr, kOption, kAlone, nullptr, NoCache},
};

}  // namespace

SwitchTable Switches() { return {kSwitches, sizeof kSwitches / sizeof kSwitches[0]}; }

const Switch* SwitchOfLetter(PathChar letter) {
  for (const Switch& each : kSwitches) {
    // Letter 0 marks a row that has only a long name. Without the first test, a search for
    // character 0 would find "version".
    if (each.letter != 0 && static_cast<PathChar>(each.letter) == letter) return &each;
  }
  return nullptr;
}

const Switch* SwitchOfLongName(const PathString& name) {
  for (const Switch& each : kSwitches) {
    // Compares the whole name, case included: "min" does not find "min-size". The table's names
    // are narrow, so they are widened to the path character type first.
    if (name == Widen(each.longName)) return &each;
  }
  return nullptr;
}

bool ParseSize(const PathString& text, int64_t* size) {
  size_t at = 0;
  int64_t count = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const int digit = text[at] - '0';
    // Tests before multiplying, since signed overflow is undefined. With count at
    // 922337203685477580, a digit 7 gives exactly INT64_MAX and passes, while a digit 8 lowers the
    // limit to 922337203685477579 and is refused.
    if (count > (INT64_MAX - digit) / 10) return false;
    count = count * 10 + digit;
  }
  // At least one digit must come first, so an empty text, "K" and "-5" are refused; "0" is a valid
  // size.
  if (at == 0) return false;
  int shift = 0;
  if (at < text.size()) {
    switch (text[at]) {
      case 'K':
      case 'k': shift = 10; break;
      case 'M':
      case 'm': shift = 20; break;
      case 'G':
      case 'g': shift = 30; break;
      case 'T':
      case 't': shift = 40; break;
      default: return false;
    }
    // The suffix must be the last character: "10K" passes, "10KB" does not.
    if (++at != text.size()) return false;
  }
  // Keeps the shift within 63 bits. For T the limit is 8388607, so "8388608T", which is 2^63, is
  // refused. "4k" becomes 4 << 10, or 4096.
  if (count > (INT64_MAX >> shift)) return false;
  *size = count << shift;
  return true;
}

}  // namespace ostrabel
