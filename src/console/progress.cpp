#include "console/progress.h"

#include <chrono>

#include "console/console.h"

namespace ostrabel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRefreshInterval(100);

enum class Terminal { kUnknown, kYes, kNo };
Terminal terminal = Terminal::kUnknown;
// Characters of the line now shown; 0 when none is.
size_t shownLength = 0;
bool started = false;
Clock::time_point lastDraw;

bool Enabled() {
  if (terminal == Terminal::kUnknown) {
    terminal = ErrorStreamIsTerminal() ? Terminal::kYes : Terminal::kNo;
  }
  return terminal == Terminal::kYes;
}

}  // namespace

bool ProgressDue() {
  if (!Enabled()) return false;
  Clock::time_point now = Clock::now();
  if (!started) {
    // Nothing is drawn in a phase's first tenth of a second: a short run shows no line at all.
    started = true;
    lastDraw = now;
    return false;
  }
  return now - lastDraw >= kRefreshInterval;
}

void DrawProgress(const PathString& text) {
  PathString line = Widen("\r") + text;
  // Blanks cover what is left of a longer line shown before.
  if (text.size() < shownLength) line.append(shownLength - text.size(), ' ');
  WriteToStream(Stream::kError, line);
  shownLength = text.size();
  lastDraw = Clock::now();
}

void EraseProgress() {
  if (shownLength == 0) return;
  PathString blank = Widen("\r");
  blank.append(shownLength, ' ');
  blank += Widen("\r");
  shownLength = 0;
  WriteToStream(Stream::kError, blank);
}

void EndProgress() {
  EraseProgress();
  started = false;
}

void SetProgressTerminalForTesting(bool isTerminal) {
  terminal = isTerminal ? Terminal::kYes : Terminal::kNo;
  started = false;
}

}  // namespace ostrabel
