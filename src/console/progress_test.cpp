// The progress line's text: cut to the terminal's width between whole characters, its blanks
// covering what a longer line left, and erased before any other line of the console.
#include "console/progress.h"

#include <gtest/gtest.h>

#include "console/console.h"

namespace ostrabel {
namespace {

// The bytes of a UTF-8 literal as the platform's path characters: on Windows its UTF-16 units.
PathString Text(const char* utf8) {
  PathString text;
  for (const char* at = utf8; *at != 0;) {
    const unsigned char lead = static_cast<unsigned char>(*at);
    if (sizeof(PathChar) == 1 || lead < 0x80) {
      text.push_back(static_cast<PathChar>(*at++));
      continue;
    }
    // Enough of UTF-8 for the cases below: two and three bytes, and four as a surrogate pair.
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    uint32_t code = lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) code = code << 6 | (static_cast<unsigned char>(at[i]) & 0x3F);
    at += length;
    if (code >= 0x10000) {
      text.push_back(static_cast<PathChar>(0xD800 + ((code - 0x10000) >> 10)));
      text.push_back(static_cast<PathChar>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<PathChar>(code));
    }
  }
  return text;
}

TEST(ProgressLineTest, TheLineAndItsBlanksAreCutToTheWidthBetweenCharacters) {
  // Written as UTF-8 bytes; on Windows a unit is a UTF-16 one, so the cuts fall elsewhere.
  const bool bytes = sizeof(PathChar) == 1;
  struct Case {
    uint32_t columns;
    const char* before;  // the line shown before, at 80 columns
    const char* text;
    const char* drawn;   // for the text
    const char* erased;  // then for erasing it
  } cases[] = {
      {30, "", "abcdef", "\rabcdef", "\r      \r"},
      {5, "", "abcdef", "\rabcd", "\r    \r"},
      {7, "", "abc\xc3\xa9z", "\rabc\xc3\xa9z", bytes ? "\r      \r" : "\r     \r"},
      {bytes ? 6u : 5u, "", "abc\xc3\xa9z", "\rabc\xc3\xa9", bytes ? "\r     \r" : "\r    \r"},
      {bytes ? 5u : 4u, "", "abc\xc3\xa9z", "\rabc", "\r   \r"},
      {bytes ? 5u : 4u, "", "ab\xf0\x9f\x98\x80", "\rab", "\r  \r"},
      {8, "abcdefghijkl", "ab", "\rab     ", "\r  \r"},
  };
  for (const Case& c : cases) {
    ProgressLine line;
    line.SetWidthForTesting(80);
    if (*c.before != '\0') {
      EXPECT_EQ(line.Draw(Text(c.before)), Text("\r") + Text(c.before));
    }
    line.SetWidthForTesting(c.columns);
    EXPECT_EQ(line.Draw(Text(c.text)), Text(c.drawn)) << c.columns << " " << c.text;
    EXPECT_EQ(line.Erase(), Text(c.erased)) << c.columns << " " << c.text;
    EXPECT_EQ(line.Erase(), PathString()) << "erased once";
  }
}

TEST(ProgressLineTest, NothingIsDueWhereStandardErrorIsNoTerminalNorInAPhasesFirstMoment) {
  ProgressLine notTerminal;
  notTerminal.SetTerminalForTesting(false);
  EXPECT_FALSE(notTerminal.Due());
  EXPECT_FALSE(notTerminal.Due());
  ProgressLine terminal;
  terminal.SetTerminalForTesting(true);
  // The first question of a phase starts its clock; no line is drawn in its first tenth.
  EXPECT_FALSE(terminal.Due());
}

TEST(ProgressLineTest, TheConsoleErasesTheLineBeforeEveryOtherLine) {
  Console console;
  PathString out;
  PathString err;
  console.Capture(&out, &err);
  console.progressForTesting().SetWidthForTesting(80);
  console.DrawProgress(Text("Scanning: 3"));
  console.WriteLine(Stream::kOutput, Text("line\n"));
  console.PrintError("failed");
  console.EndProgress();
  EXPECT_EQ(out, Text("line\n"));
  EXPECT_EQ(err, Text("\rScanning: 3\r           \rERROR: failed\n"));
}

}  // namespace
}  // namespace ostrabel
