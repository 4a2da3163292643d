#include "console/progress.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <type_traits>

#include "console/console.h"

namespace ostrabel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kRefreshInterval(100);

enum class Terminal { kUnknown, kYes, kNo };
Terminal terminal = Terminal::kUnknown;
// Characters of the line now shown; 0 when none is.
size_t shownLength = 0;
// Columns the test seam set; 0 when the platform tells.
uint32_t widthForTesting = 0;
bool started = false;
Clock::time_point lastDraw;

bool Enabled() {
  if (terminal == Terminal::kUnknown) {
    terminal = ErrorStreamIsTerminal() ? Terminal::kYes : Terminal::kNo;
  }
  return terminal == Terminal::kYes;
}

// The most characters the line may have. Some terminals move to the next row as soon as the
// last column is written, and a carriage return cannot go back up to the row left behind.
size_t Room() {
  uint32_t columns = widthForTesting != 0 ? widthForTesting : ErrorStreamWidth();
  return columns > 0 ? columns - 1 : 0;
}

// Whether `unit` continues a character begun before it: a UTF-8 continuation byte, or the
// second half of a UTF-16 surrogate pair.
template <typename Char>
bool ContinuesCharacter(Char unit) {
  auto value = static_cast<std::make_unsigned_t<Char>>(unit);
  if constexpr (sizeof(Char) == 1) {
    return (value & 0xC0) == 0x80;
  } else {
    return (value & 0xFC00) == 0xDC00;
  }
}

// The length of the longest start of `text` of at most `room` units that ends with a whole
// character. Each unit counts as one column: enough for the line's texts, words and numbers.
size_t FittingLength(const PathString& text, size_t room) {
  if (text.size() <= room) return text.size();
  size_t length = room;
  while (length > 0 && ContinuesCharacter(text[length])) --length;
  return length;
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
  size_t room = Room();
  size_t length = FittingLength(text, room);
  PathString line = Widen("\r") + text.substr(0, length);
  // Blanks cover what is left of a longer line shown before, within the room: one past it
  // would move on to the next row like any other character.
  size_t covered = std::min(shownLength, room);
  if (length < covered) line.append(covered - length, ' ');
  WriteToStream(Stream::kError, line);
  shownLength = length;
  lastDraw = Clock::now();
}

void EraseProgress() {
  if (shownLength == 0) return;
  PathString blank = Widen("\r");
  blank.append(std::min(shownLength, Room()), ' ');
  blank += Widen("\r");
  shownLength = 0;
  WriteToStream(Stream::kError, blank);
}

void EndProgress() {
  EraseProgress();
  started = false;
}

void SetProgressWidthForTesting(uint32_t columns) { widthForTesting = columns; }

void SetProgressTerminalForTesting(bool isTerminal) {
  terminal = isTerminal ? Terminal::kYes : Terminal::kNo;
  started = false;
}

}  // namespace ostrabel
