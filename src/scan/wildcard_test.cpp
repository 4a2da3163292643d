#include "scan/wildcard.h"

#include <gtest/gtest.h>

#include "console/format.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }

TEST(WildcardPatternTest, MatchesAsEachRowSays) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", ".tmp", true},
      {"*.tmp", "a.tmp.bak", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "abcbc", true},
      {"a*b*c", "acb", false},
      {"*a", "bbba", true},
      {"*a", "bbab", false},
      {"?", "", false},
      {"?", "x", true},
      {"??", "x", false},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file12.txt", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[^0-9]", "z", true},
      {"[^0-9]", "5", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[", "[", true},  // no "]": stands for itself
      {"a[b", "a[b", true},
      {"a[b", "ab", false},
      {"[*]", "*", true},
      {"[*]", "x", false},
      // Neither "*" nor "?" crosses a separator.
      {"a*", "a/b", false},
      {"a?b", "a/b", false},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"sub/*.bin", "sub/x.bin", true},
      {"sub/*.bin", "other/x.bin", false},
      {"sub/*.bin", "deep/sub/x.bin", false},  // a path pattern matches all of the path
      // A leading separator or "./" only marks the pattern as one of paths.
      {"/build", "build", true},
      {"./build", "build", true},
      {"/build", "a/build", false},
      {"/sub/x", "sub/x", true},
      // A trailing separator: the same match, for folders.
      {"build/", "build", true},
  };
  for (const Case& c : cases) {
    WildcardPattern pattern(P(c.pattern));
    EXPECT_EQ(pattern.Matches(P(c.text)), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(WildcardPatternTest, SeparatorsMakeAPatternOfPathsAndATrailingOneOfFolders) {
  struct Case {
    const char* pattern;
    bool paths;
    bool foldersOnly;
  } cases[] = {
      {"*.tmp", false, false}, {"sub/x", true, false},  {"/x", true, false},
      {"./x", true, false},    {"build/", false, true}, {"a/build/", true, true},
  };
  for (const Case& c : cases) {
    WildcardPattern pattern(P(c.pattern));
    EXPECT_EQ(pattern.MatchesPaths(), c.paths) << c.pattern;
    EXPECT_EQ(pattern.FoldersOnly(), c.foldersOnly) << c.pattern;
    EXPECT_EQ(pattern.text(), P(c.pattern));
  }
}

TEST(WildcardPatternTest, CaseAndSeparatorsFollowThePlatform) {
  // Where names ignore case, so do patterns; where the platform's separator is not "/", both
  // separate names, in the pattern and in the path alike.
  const bool folds = kNamesIgnoreCase;
  const bool twoSeparators = kPathSeparator != '/';
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*.TMP", "a.tmp", folds},
      {"A.txt", "a.TXT", folds},
      {"[A-C]", "b", folds},
      {"[a-c]", "B", folds},
      {"[!a-c]", "B", !folds},
      {"abc", "abc", true},
      {"sub\\x", "sub/x", twoSeparators},
      {"sub/x", "sub\\x", twoSeparators},
      {"a*", "a\\b", !twoSeparators},  // on POSIX "\" is a character of a name
      {"\\build", "build", twoSeparators},
  };
  for (const Case& c : cases) {
    WildcardPattern pattern(P(c.pattern));
    EXPECT_EQ(pattern.Matches(P(c.text)), c.matches) << c.pattern << " on " << c.text;
  }
}

}  // namespace
}  // namespace ostrabel
