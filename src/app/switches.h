// The switches of the command line, each written once: its letter, its long name, whether it
// takes a value, its line on the help screen and what it does to the options. The parser, the
// help screen and the check of switches that exclude each other all read this table.
#ifndef OSTRABEL_APP_SWITCHES_H_
#define OSTRABEL_APP_SWITCHES_H_

#include <cstddef>

#include "app/options.h"
#include "fs/path.h"

namespace ostrabel {

// What a switch asks for besides its effect on the options.
enum class SwitchRequest {
  kOption,   // only its effect
  kHelp,     // the help screen, which ends the run
  kVersion,  // the version line, which ends the run
};

// Switches of one group exclude each other: a run does one thing with the pairs it finds.
enum class SwitchGroup { kNone, kPairAction };

struct Switch {
  // The letter of "/x" and "-x"; 0 for a switch that has only its long name.
  char letter;
  // The name of "--name".
  const char* longName;
  // The value's name on the help screen, for a switch that takes one; nullptr for the others.
  const char* valueName;
  // The help line's text after the switch and its tab.
  const char* help;
  // The help line's text on POSIX, where it says something else there; nullptr where it does not.
  const char* posixHelp;
  SwitchRequest request;
  SwitchGroup group;
  // What the switch does in the group's error line, "/c shares ...": the text after the switch.
  const char* groupRole;
  // Applies the switch, with its value for one that takes a value (an empty string for the
  // others). Returns false, changing nothing, when the value is not one the switch takes.
  bool (*apply)(const PathString& value, Options* options);
};

// The switches, in the order of the help screen.
struct SwitchTable {
  const Switch* first;
  size_t count;
  const Switch* begin() const { return first; }
  const Switch* end() const { return first + count; }
};
SwitchTable Switches();

// The switch of `letter`, compared case-sensitively; nullptr when there is none.
const Switch* SwitchOfLetter(PathChar letter);

// The switch of the long name `name` (without its "--"); nullptr when there is none.
const Switch* SwitchOfLongName(const PathString& name);

// Reads SIZE, a count of bytes with an optional K, M, G or T (powers of 1,024), into `size`.
// Returns false, leaving `size` as it was, for anything else, a count too large for 63 bits too.
bool ParseSize(const PathString& text, int64_t* size);

}  // namespace ostrabel

#endif  // OSTRABEL_APP_SWITCHES_H_
