// One live line on standard error that shows how far a long phase has come.
//
// It is shown only when standard error is a terminal (and, as the text reporter asks, only at the
// Normal level), so a redirected run prints exactly the lines of the phases and nothing else. It is
// refreshed at most ten times a second, cut to one column fewer than the terminal has, so that it
// never moves on to a row of its own, and erased before any other line is written, so that it
// never stays in what the terminal shows once the run has ended.
#ifndef OSTRABEL_CONSOLE_PROGRESS_H_
#define OSTRABEL_CONSOLE_PROGRESS_H_

#include <cstdint>

#include "console/format.h"

namespace ostrabel {

// Erases the live line, if one is shown. Every output function does this before it writes.
void EraseProgress();

// Ends a phase's progress: erases the line, and the next phase again shows nothing in its first
// tenth of a second.
void EndProgress();

// True when a line drawn now would be shown: standard error is a terminal, and the last refresh
// is at least a tenth of a second old. Lets a caller spare building the text.
bool ProgressDue();

// Draws `text` as the live line.
void DrawProgress(const PathString& text);

// Test seam: whether standard error counts as a terminal; by default the platform decides.
void SetProgressTerminalForTesting(bool terminal);

// Test seam: the columns of the terminal standard error writes to; 0, the default, lets the
// platform tell.
void SetProgressWidthForTesting(uint32_t columns);

// The platform's part: whether standard error is a terminal.
bool ErrorStreamIsTerminal();

// The platform's part: the columns of the terminal standard error writes to, as it is now; 80
// when that cannot be told (not a terminal, or one that does not know its size).
uint32_t ErrorStreamWidth();

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_PROGRESS_H_
