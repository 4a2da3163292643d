/*
 * Runs one table of folders, each joined to the name "n", through JoinPath, JoinLength and
 * SearchPattern, so the three must agree. Expected paths follow the platform's constants, so a row
 * may expect different text per platform.
 */
#include "fs/path.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrabel {
namespace {

// Converts character by character, without decoding, so `text` should be plain ASCII.
PathString P(const char* text) {
  return PathString(text, text + std::char_traits<char>::length(text));
}
std::string Narrow(const PathString& text) { return std::string(text.begin(), text.end()); }

TEST(PathTest, AFolderAndANameAreJoinedByOneSeparator) {
  const PathString s(1, kPathSeparator);
  const bool backslashSeparates = kPathSeparator == '\\';
  const struct {
    const char* folder;
    PathString joined;
  } cases[] = {
      {"a", P("a") + s + P("n")},
      {"a/", P("a/n")},
      {"/", P("/n")},
      {"", s + P("n")},  // the empty folder, as the root of the current drive
      {"a\\", backslashSeparates ? P("a\\n") : P("a\\") + s + P("n")},
      {"Z:", kDrivesBeginPaths ? P("Z:n") : P("Z:") + s + P("n")},
      {"Z:\\", backslashSeparates ? P("Z:\\n") : P("Z:\\") + s + P("n")},
      {"ZZ:", P("ZZ:") + s + P("n")},
      {"1:", P("1:") + s + P("n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(JoinPath(P(c.folder), P("n"))), Narrow(c.joined)) << c.folder;
    // The 1 counts the name "n": "a" gives 1 + 1 + 1 = 3, the size of "a/n"; "a/" gives 0 + 2 + 1.
    EXPECT_EQ(JoinLength(P(c.folder)) + std::char_traits<char>::length(c.folder) + 1,
              c.joined.size())
        << c.folder;
    EXPECT_EQ(Narrow(SearchPattern(P(c.folder))),
              Narrow(c.joined.substr(0, c.joined.size() - 1) + P("*")))
        << c.folder;
  }
}

}  // namespace
}  // namespace ostrabel
