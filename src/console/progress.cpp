#include "console/progress.h"

#include <algorithm>
#include <type_traits>

namespace ostrabel {
namespace {

constexpr std::chrono::milliseconds kRefreshInterval(100);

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

bool ProgressLine::Enabled() {
  if (terminal_ == Terminal::kUnknown) {
    terminal_ = ErrorStreamIsTerminal() ? Terminal::kYes : Terminal::kNo;
  }
  return terminal_ == Terminal::kYes;
}

// Some terminals move to the next row as soon as the last column is written, and a carriage
// return cannot go back up to the row left behind.
size_t ProgressLine::Room() const {
  uint32_t columns = widthForTesting_ != 0 ? widthForTesting_ : ErrorStreamWidth();
  return columns > 0 ? columns - 1 : 0;
}

bool ProgressLine::Due() {
  if (!Enabled()) return false;
  Clock::time_point now = Clock::now();
  if (!started_) {
    // Nothing is drawn in a phase's first tenth of a second: a short run shows no line at all.
    started_ = true;
    lastDraw_ = now;
    return false;
  }
  return now - lastDraw_ >= kRefreshInterval;
}

PathString ProgressLine::Draw(const PathString& text) {
  size_t room = Room();
  size_t length = FittingLength(text, room);
  PathString line = Widen("\r") + text.substr(0, length);
  // Blanks cover what is left of a longer line shown before, within the room: one past it
  // would move on to the next row like any other character.
  size_t covered = std::min(shownLength_, room);
  if (length < covered) line.append(covered - length, ' ');
  shownLength_ = length;
  lastDraw_ = Clock::now();
  return line;
}

PathString ProgressLine::Erase() {
  if (shownLength_ == 0) return PathString();
  PathString blank = Widen("\r");
  blank.append(std::min(shownLength_, Room()), ' ');
  blank += Widen("\r");
  shownLength_ = 0;
  return blank;
}

PathString ProgressLine::End() {
  started_ = false;
  return Erase();
}

void ProgressLine::SetTerminalForTesting(bool isTerminal) {
  terminal_ = isTerminal ? Terminal::kYes : Terminal::kNo;
  started_ = false;
}

}  // namespace ostrabel
