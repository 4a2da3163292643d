/*
 * Replays the output byte by byte: line holds the current row, column the place of the next byte,
 * and endRow moves a finished row into screen.
 */
#include "terminal_screen.h"

namespace ostrabel {

std::string TerminalScreen(const std::string& raw, size_t columns) {
  std::string screen;
  std::string line;
  size_t column = 0;
  auto endRow = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    screen += line + "\n";
    line.clear();
    column = 0;
  };
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
      // Steps over the "[" too, which would itself pass for a final byte.
      i += 2;
      while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
    } else if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == ']') {
      while (i < raw.size() && raw[i] != '\a') ++i;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      endRow();
    } else {
      // Wrapping waits for another character: at 3 columns "abc\n" stays one row.
      if (columns != 0 && column == columns) endRow();
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return screen + line;
}

}  // namespace ostrabel
