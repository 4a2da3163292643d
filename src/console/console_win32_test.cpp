// The Windows console's own choices: the system's message texts and what stands in for a missing
// one.
#include <gtest/gtest.h>

#include "console/console.h"

namespace ostrabel {
namespace {

TEST(Win32ConsoleTest, SystemTextsKeepTheirOwnLineBreak) {
  const uint32_t codes[] = {2, 5, 18, 183};
  for (uint32_t code : codes) {
    PathString text = SystemErrorText(code);
    ASSERT_GE(text.size(), 3u) << code;
    EXPECT_EQ(text.substr(text.size() - 2), L"\r\n") << code;
    EXPECT_EQ(text.find(L"Unknown error"), PathString::npos) << code;
  }
}

TEST(Win32ConsoleTest, ACodeTheSystemHasNoTextForNamesItsNumber) {
  EXPECT_EQ(SystemErrorText(987654), L"Unknown error 987654\r\n");
}

}  // namespace
}  // namespace ostrabel
