// A model of what a terminal shows, for tests that run the program on a pseudo-terminal.
#ifndef OSTRABEL_TESTS_TERMINAL_SCREEN_H_
#define OSTRABEL_TESTS_TERMINAL_SCREEN_H_

#include <string>

namespace ostrabel {

// What a terminal shows once `raw` has been written to it: control sequences (ESC [ ... and
// ESC ] ... BEL) change nothing shown, a carriage return goes back to the start of the line and
// overwrites, a line feed ends the line. Blanks at the end of a line are not shown.
std::string TerminalScreen(const std::string& raw);

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_TERMINAL_SCREEN_H_
