// A model of what a terminal shows, for tests that run the program on a pseudo-terminal.
#ifndef OSTRABEL_TESTS_TERMINAL_SCREEN_H_
#define OSTRABEL_TESTS_TERMINAL_SCREEN_H_

#include <cstddef>
#include <string>

namespace ostrabel {

// What a terminal shows once `raw` has been written to it: control sequences (ESC [ ... and
// ESC ] ... BEL) change nothing shown, a carriage return goes back to the start of the row and
// overwrites, a line feed ends the row. With `columns`, a character written when the last column
// is full begins a new row, as a terminal that wraps lines does, and each byte takes one column;
// with 0, rows never wrap. Blanks at the end of a row are not shown.
std::string TerminalScreen(const std::string& raw, size_t columns = 0);

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_TERMINAL_SCREEN_H_
