// One live line on standard error that shows how far a long phase has come.
//
// It is shown only when standard error is a terminal (and, as the text reporter asks, only at the
// Normal level), so a redirected run prints exactly the lines of the phases and nothing else. It is
// refreshed at most ten times a second, cut to one column fewer than the terminal has, so that it
// never moves on to a row of its own, and erased before any other line is written, so that it
// never stays in what the terminal shows once the run has ended.
#ifndef OSTRABEL_CONSOLE_PROGRESS_H_
#define OSTRABEL_CONSOLE_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "console/format.h"

namespace ostrabel {

// The state of the line: whether it is shown, how long, and when it was last drawn. It makes the
// text that draws or erases it; the console writes that text to standard error.
class ProgressLine {
 public:
  // True when a line drawn now would be shown: standard error is a terminal, and the last refresh
  // is at least a tenth of a second old. Lets a caller spare building the text.
  bool Due();

  // The text that draws `text` as the live line, over what was shown before.
  PathString Draw(const PathString& text);

  // The text that erases the live line; empty when none is shown.
  PathString Erase();

  // Ends a phase's progress: the next phase again shows nothing in its first tenth of a second.
  // Returns the text that erases the line.
  PathString End();

  // Test seam: whether standard error counts as a terminal; by default the platform decides, the
  // first time it is asked.
  void SetTerminalForTesting(bool terminal);

  // Test seam: the columns of the terminal standard error writes to; 0, the default, lets the
  // platform tell.
  void SetWidthForTesting(uint32_t columns) { widthForTesting_ = columns; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Terminal { kUnknown, kYes, kNo };

  bool Enabled();
  size_t Room() const;

  Terminal terminal_ = Terminal::kUnknown;
  // Characters of the line now shown; 0 when none is.
  size_t shownLength_ = 0;
  uint32_t widthForTesting_ = 0;
  bool started_ = false;
  Clock::time_point lastDraw_;
};

// The platform's part: whether standard error is a terminal.
bool ErrorStreamIsTerminal();

// The platform's part: the columns of the terminal standard error writes to, as it is now; 80
// when that cannot be told (not a terminal, or one that does not know its size).
uint32_t ErrorStreamWidth();

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_PROGRESS_H_
