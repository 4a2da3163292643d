// The folder scan through the real program: entry lines, walk order, junctions.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// Runs the real program on small temporary trees and checks the text it prints. The tests build a
// TempTree, hand its folders to RunCli with the switches under test, and pick lines out of the
// captured output: Body keeps a whole scan transcript, LinesStartingWith the lines of one kind,
// Summary the duplicate total, and ListedPairs the /o listing. The indentation of a line belongs
// to the match, so a prefix here must keep its leading blanks. Native, Sep and WindowsTarget let
// one source state the expectations of both builds.
const char kBanner[] = "Ostrabel\nVersion 1.2a - (c) 2026 the Ostrabel authors\n\n";

// What the scan prints: from after the banner to the end of its closing line.
std::string Body(const CliResult& result) {
  std::string out = result.out;
  // sizeof counts the terminating zero too, so one less is the length of the banner. Output that
  // does not begin with the banner stays whole.
  if (out.rfind(kBanner, 0) == 0) out = out.substr(sizeof kBanner - 1);
  size_t closing = out.find(" Files in folders, comparing relevant files.\n");
  // The cut falls just after the newline that ends the closing line. Without a closing line all
  // the output is returned, so a failed comparison shows what was printed instead.
  return closing == std::string::npos ? out : out.substr(0, out.find('\n', closing) + 1);
}

// Returns the rest of each line that begins with `start`, in output order: "  Parsing Folder /x"
// with the start "  Parsing Folder " gives "/x". An empty `start` matches every line, which
// ListedPairs relies on.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // On a last line without a newline `end` is npos, and the huge count that results is clipped
    // by substr to the rest of the text.
    std::string line = text.substr(at, end - at);
    if (line.rfind(start, 0) == 0) lines.push_back(line.substr(start.size()));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(ScanCliTest, EveryEntryIsDescribedBeforeItsRuleIsApplied) {
  // A symbolic link to a file and a FIFO are Linux objects that the POSIX build describes by its
  // own mapping; Wine shows the link as its target and the FIFO as an empty file, neither of which
  // a Windows disk holds, so the Windows build is not run on them.
  const bool linuxObjects = !WindowsTarget();
  TempTree tree;
  tree.Write("big.bin", Pattern(2000, 1));
  tree.Write("read-only.bin", Pattern(1500, 2));
  chmod((tree / "read-only.bin").c_str(), 0444);  // only to set the attribute shown
  tree.Write("small.txt", "tiny");
  // At 1200 bytes it is above the 1,024 limit, so only its hidden attribute can keep it out.
  tree.Write(".hidden", Pattern(1200, 3));
  // An empty file passes the size rules, which test for a size above 0 first, and is then dropped
  // without a reason. That is why its "Found file" line has no "ignoring" line after it.
  tree.Write("empty", "");
  tree.Mkdir("sub");
  if (linuxObjects) {
    ASSERT_EQ(symlink("big.bin", (tree / "link-to-file").c_str()), 0);
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0644), 0);
  }
  // The missing /r is tested before the junction rule, so this link gets the "not running
  // recursive" line and not "ignoring junction".
  ASSERT_EQ(symlink("sub", (tree / "link-to-folder").c_str()), 0);

  CliResult result = RunCli({"/d", Native(tree.path())});
  // The whole transcript is compared, so the order of the entries and the indentation count as
  // much as the words. Only big.bin and read-only.bin pass every rule, hence the 2 in the last
  // line.
  const std::string expected =
      "Parsing Directory Tree...\n"
      "  Parsing Folder " +
      Native(tree.path()) +
      "\n"
      "    Found file \".hidden\" (Size=1200," +
      FileWords("HIDDEN ") +
      ")\n"
      "    ignoring file, hidden attribute is set\n"
      "    Found file \"big.bin\" (Size=2000," +
      FileWords() +
      ")\n"
      "    Found file \"empty\" (Size=0," +
      FileWords() + ")\n" +
      (linuxObjects ? "    Found file \"link-to-file\" (Size=0,REPARSE_POINT )\n" : "") +
      "    Found file \"link-to-folder\" (Size=0,DIRECTORY REPARSE_POINT )\n"
      "    skipping folder, not running recursive\n" +
      (linuxObjects ? "    Found file \"pipe\" (Size=0,SYSTEM )\n"
                      "    ignoring file, system attribute is set\n"
                    : "") +
      "    Found file \"read-only.bin\" (Size=1500," + FileWords("READONLY ") +
      ")\n"
      "    Found file \"small.txt\" (Size=4," +
      FileWords() +
      ")\n"
      "    ignoring file, is too small.\n"
      "    Found file \"sub\" (Size=0,DIRECTORY )\n"
      "    skipping folder, not running recursive\n"
      "Found 2 Files in folders, comparing relevant files.\n";
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Body(result), expected);
  EXPECT_EQ(result.err, "");
}

TEST(ScanCliTest, RecursiveWalkIsBreadthFirstInNameOrder) {
  TempTree tree;
  // b is written before a, so the order expected below cannot come from the order of creation.
  // 1100 bytes clears the 1,024 limit, so all four files are counted.
  for (const char* file : {"b/2/deep.bin", "a/1/deep.bin", "a/top.bin", "c/top.bin"}) {
    tree.Write(file, Pattern(1100, 4));
  }
  CliResult result = RunCli({"/v", "/r", Native(tree.path())});
  const std::string root = Native(tree.path());
  const std::string s(1, Sep());
  // All three folders of the first level come before a/1 and b/2; a depth-first walk would show
  // a/1 right after a.
  std::vector<std::string> expected{
      root,           root + s + "a",           root + s + "b",
      root + s + "c", root + s + "a" + s + "1", root + s + "b" + s + "2"};
  EXPECT_EQ(LinesStartingWith(result.out, "  Parsing Folder "), expected);
  EXPECT_NE(result.out.find("Found 4 Files in folders"), std::string::npos) << result.out;
}

TEST(ScanCliTest, JunctionsAreWalkedOnlyWithJAndNeverInACycle) {
  TempTree tree;
  tree.Write("real/file.bin", Pattern(1100, 5));
  ASSERT_EQ(symlink("real", (tree / "alias").c_str()), 0);
  ASSERT_EQ(symlink("..", (tree / "real/up").c_str()), 0);  // leads back to the root
  ASSERT_EQ(symlink(".", (tree / "real/self").c_str()), 0);

  // The junction line is written at the debug level, so this run needs /d; the "Skipping folder"
  // lines of the second run already show with /v.
  CliResult without = RunCli({"/d", "/r", Native(tree.path())});
  // One line each for alias, real/self and real/up. The file is still found once, through real
  // itself.
  EXPECT_EQ(LinesStartingWith(without.out, "    ignoring junction").size(), 3u) << without.out;
  EXPECT_NE(without.out.find("Found 1 Files in folders"), std::string::npos) << without.out;

  // alias is met first and read; real is the folder alias leads to, and up and self lead to
  // folders read already.
  CliResult with = RunCli({"/v", "/r", "/j", Native(tree.path())});
  EXPECT_EQ(with.exitCode, 0);
  const std::string root = Native(tree.path());
  const std::string s(1, Sep());
  EXPECT_EQ(LinesStartingWith(with.out, "  Parsing Folder "),
            (std::vector<std::string>{root, root + s + "alias"}));
  // The lines follow the walk: real is refused while the root is read, then self and up while
  // alias is read. The identity of the root is recorded before the walk starts, which is what
  // stops up.
  EXPECT_EQ(LinesStartingWith(with.out, "  Skipping folder "),
            (std::vector<std::string>{root + s + "real, it was reached before",
                                      root + s + "alias" + s + "self, it was reached before",
                                      root + s + "alias" + s + "up, it was reached before"}));
  EXPECT_NE(with.out.find("Found 1 Files in folders"), std::string::npos) << with.out;
}

// The summary line of the search.
std::string Summary(const CliResult& result) {
  // The scan's closing line begins with "Found " as well, so the search starts behind that word,
  // at " Files in folders". If the closing line is absent, both searches fail and the result is
  // empty.
  size_t at = result.out.find("Found ", result.out.find(" Files in folders"));
  return at == std::string::npos ? "" : result.out.substr(at, result.out.find('\n', at) - at);
}

// A tree of three pairs, one of them across its two folders.
void WriteThreePairs(const TempTree& tree) {
  // a, b and e hold the same 3000 bytes, c and d the same 5000. Tests that use this tree depend on
  // these sizes for their totals.
  tree.Write("T/a.bin", Pattern(3000, 61));
  tree.Write("T/b.bin", Pattern(3000, 61));
  tree.Write("T/sub/c.bin", Pattern(5000, 62));
  tree.Write("T/sub/d.bin", Pattern(5000, 62));
  tree.Write("T/sub/e.bin", Pattern(3000, 61));
}

TEST(ScanCliTest, AFolderReachedAgainIsReadOnceUnderThePathThatReachedItFirst) {
  TempTree tree;
  WriteThreePairs(tree);
  const std::string t = Native(tree / "T");
  const std::string s(1, Sep());
  const std::string sub = t + s + "sub";
  // Of the three equal files of 3000 bytes two can be replaced, and one of the two of 5000: 2 *
  // 3000 + 5000 = 11000. A folder read twice would raise the file count above 5.
  const std::string once = "Found 3 duplicate files, savings of 11000 bytes possible.";
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> parsed;   // the "Parsing Folder" lines
    std::vector<std::string> skipped;  // the folders of the "Skipping folder" lines
  };
  // Identity decides whether a folder was reached, not spelling, but each line shows the spelling
  // in use: the argument as typed, or the path the walk joined from its parent. With {t, sub}, sub
  // is refused while t is read and then read in its own turn, so it appears in both lists.
  std::vector<Case> cases = {
      {{t}, {t, sub}, {}},
      {{t, t}, {t, sub}, {t}},
      {{t, t + s}, {t, sub}, {t + s}},
      {{t + s, t}, {t + s, sub}, {t}},  // one separator before each name
      {{t, sub}, {t, sub}, {sub}},      // met below t, left to the command line's
      {{sub, t}, {sub, t}, {sub}},
  };
  if (WindowsTarget()) {
    // The same folder in another case, with forward slashes.
    std::string other = t;
    for (char& c : other) c = c == '\\' ? '/' : static_cast<char>(std::tolower(c));
    cases.push_back({{t, other}, {t, sub}, {other}});
  }
  for (const Case& c : cases) {
    std::vector<std::string> arguments{"/v", "/r", "/o"};
    arguments.insert(arguments.end(), c.folders.begin(), c.folders.end());
    SCOPED_TRACE(arguments.back());
    CliResult result = RunCli(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(LinesStartingWith(result.out, "  Parsing Folder "), c.parsed);
    std::vector<std::string> skipped;
    for (const std::string& line : c.skipped) skipped.push_back(line + ", it was reached before");
    EXPECT_EQ(LinesStartingWith(result.out, "  Skipping folder "), skipped);
    EXPECT_NE(result.out.find("Found 5 Files in folders"), std::string::npos) << result.out;
    EXPECT_EQ(Summary(result), once) << result.out;
    // From the result heading on, no path may hold two separators in a row, which a folder given
    // with a trailing one would cause if joining always added another.
    EXPECT_EQ(result.out.find(s + s, result.out.find("Result of duplicate analysis")),
              std::string::npos)
        << result.out;
  }
}

TEST(ScanCliTest, AFolderLinkedFromTheCommandLineIsOneFolderWithIt) {
  if (WindowsTarget()) GTEST_SKIP() << "a symbolic link of the POSIX host";
  TempTree tree;
  WriteThreePairs(tree);
  ASSERT_EQ(symlink("T", (tree / "L").c_str()), 0);
  CliResult result = RunCli({"/v", "/r", tree / "T", tree / "L", tree / "T/./sub"});
  // T/sub comes before L because all three arguments are marked as reached before the first is
  // read. Reading T then meets sub, which belongs to the third argument; only after that does L
  // get its turn and its line.
  EXPECT_EQ(LinesStartingWith(result.out, "  Skipping folder "),
            (std::vector<std::string>{tree / "T/sub, it was reached before",
                                      tree / "L, it was reached before"}));
  EXPECT_EQ(Summary(result), "Found 3 duplicate files, savings of 11000 bytes possible.");
}

TEST(ScanCliTest, AFolderWrittenAsTheSystemReadsItKeepsItsSpellingInEveryLine) {
  if (!WindowsTarget()) GTEST_SKIP() << "drives, blanks and the extended form of Windows";
  TempTree tree;
  WriteThreePairs(tree);
  const std::string t = Native(tree / "T");
  // `sub` is spelled out because joining differs by case: a separator follows the trailing blank,
  // but none is added after "Z:" or after a separator already there. "Z:" alone means the current
  // folder of that drive, so that case has to run from within T.
  struct Case {
    const char* name;
    std::string folder;
    std::string workingFolder;
    std::string sub;  // the subfolder as the lines show it
  } cases[] = {
      {"the current folder of the drive", "Z:", tree / "T", "Z:sub"},
      {"a trailing blank", t + " ", "", t + " \\sub"},
      {"the extended form with a trailing separator", "\\\\?\\" + t + "\\", "",
       "\\\\?\\" + t + "\\sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult result = RunCli({"/v", "/r", "/o", c.folder}, c.workingFolder);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(LinesStartingWith(result.out, "  Parsing Folder "),
              (std::vector<std::string>{c.folder, c.sub}));
    EXPECT_EQ(Summary(result), "Found 3 duplicate files, savings of 11000 bytes possible.");
    EXPECT_NE(result.out.find(c.sub + "\\c.bin = " + c.sub + "\\d.bin"), std::string::npos)
        << result.out;
  }
}

// The pairs of the /o listing, each "keep = replace" with both paths below `root` written with
// "/" whatever the platform's separator.
std::vector<std::string> ListedPairs(const CliResult& result, const std::string& root) {
  std::vector<std::string> pairs;
  const std::string prefix = root + Sep();
  for (std::string line : LinesStartingWith(result.out, "")) {
    size_t colon = line.find(" bytes: ");
    if (colon == std::string::npos) continue;
    // " bytes: " is 8 characters long, so what remains starts at the path of the kept file.
    line = line.substr(colon + 8);
    std::string shown;
    // The root is cut wherever it occurs, since both paths of a line carry it: "R/a.bin = R/b.bin"
    // becomes "a.bin = b.bin".
    for (size_t at = 0; at < line.size();) {
      if (line.compare(at, prefix.size(), prefix) == 0) {
        at += prefix.size();
        continue;
      }
      shown.push_back(line[at] == Sep() ? '/' : line[at]);
      ++at;
    }
    pairs.push_back(shown);
  }
  return pairs;
}

TEST(ScanCliTest, ExclusionsAndSizeLimitsLeaveOutWhatTheyNameAndNothingElse) {
  TempTree tree;
  // Each pair has its own content, so leaving one out does not change the others. The two cache
  // pairs share the size 3000 and differ only in their bytes, and the .txt pair lies under the
  // default limit of 1,024.
  tree.Write("a.bin", Pattern(2000, 1));
  tree.Write("b.bin", Pattern(2000, 1));
  tree.Mkdir("logs");
  tree.Write("logs/x.log", Pattern(1500, 2));
  tree.Write("logs/y.log", Pattern(1500, 2));
  tree.Mkdir(".git");
  tree.Mkdir(".git/hooks");
  tree.Write(".git/hooks/h1", Pattern(1200, 3));
  tree.Write(".git/hooks/h2", Pattern(1200, 3));
  tree.Mkdir("sub");
  tree.Mkdir("sub/cache");
  tree.Write("sub/cache/c1.tmp", Pattern(3000, 4));
  tree.Write("sub/cache/c2.tmp", Pattern(3000, 4));
  tree.Mkdir("cache");
  tree.Write("cache/c3.tmp", Pattern(3000, 5));
  tree.Write("cache/c4.tmp", Pattern(3000, 5));
  tree.Write("s1.txt", Pattern(100, 6));
  tree.Write("s2.txt", Pattern(100, 6));
  tree.Write("big1.iso", Pattern(5000, 7));
  tree.Write("big2.iso", Pattern(5000, 7));
  const std::string root = Native(tree.path());

  const std::string ab = "a.bin = b.bin";
  const std::string big = "big1.iso = big2.iso";
  const std::string cache = "cache/c3.tmp = cache/c4.tmp";
  const std::string hooks = ".git/hooks/h1 = .git/hooks/h2";
  const std::string logs = "logs/x.log = logs/y.log";
  const std::string small = "s1.txt = s2.txt";
  const std::string subCache = "sub/cache/c1.tmp = sub/cache/c2.tmp";
  const bool windows = WindowsTarget();
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> pairs;  // in any order
  } cases[] = {
      {{}, {ab, big, cache, hooks, logs, subCache}},
      {{"--exclude", ".git"}, {ab, big, cache, logs, subCache}},
      {{"--exclude=*.log"}, {ab, big, cache, hooks, subCache}},
      // A name pattern meets each folder on the walk, a path pattern only the one path.
      {{"--exclude", "cache"}, {ab, big, hooks, logs}},
      {{"--exclude", "sub/cache"}, {ab, big, cache, hooks, logs}},
      {{"--exclude", "*/c?.tmp"}, {ab, big, hooks, logs, subCache}},
      {{"--exclude", "[ab].bin", "--exclude", "*.iso"}, {cache, hooks, logs, subCache}},
      {{"--exclude", "[!ab].bin"}, {ab, big, cache, hooks, logs, subCache}},
      // Case counts only where names keep it apart; "\" separates only on Windows.
      {{"--exclude", "*.LOG"},
       windows ? std::vector<std::string>{ab, big, cache, hooks, subCache}
               : std::vector<std::string>{ab, big, cache, hooks, logs, subCache}},
      {{"--exclude", "SUB\\CACHE"},
       windows ? std::vector<std::string>{ab, big, cache, hooks, logs}
               : std::vector<std::string>{ab, big, cache, hooks, logs, subCache}},
      {{"--min-size", "2K"}, {big, cache, subCache}},
      {{"--min-size=100"}, {ab, big, cache, hooks, logs, small, subCache}},
      {{"--max-size", "2000"}, {ab, hooks, logs}},
      {{"/m", "--max-size", "1999"}, {hooks, logs, small}},
      {{"--min-size", "1", "--max-size", "1200"}, {hooks, small}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"/r", "/o", "/h"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(root);
    SCOPED_TRACE(::testing::PrintToString(c.options));
    CliResult result = RunCli(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> pairs = ListedPairs(result, root);
    std::vector<std::string> expected = c.pairs;
    // Sorting both sides ignores the order of the listing, yet a missing, extra or repeated pair
    // still fails.
    std::sort(pairs.begin(), pairs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pairs, expected) << result.out;
  }
}

TEST(ScanCliTest, AnExcludedFolderIsNotReadAndSaysWhyAtTheDebugLevel) {
  TempTree tree;
  tree.Mkdir("keep");
  tree.Mkdir("skip");
  tree.Mkdir("skip/deeper");
  // Its bytes equal those of keep/b.bin, so reading skip after all would turn the 0 duplicates
  // expected at the end into 1.
  tree.Write("skip/deeper/a.bin", Pattern(2000, 1));
  tree.Write("keep/b.bin", Pattern(2000, 1));
  const std::string root = Native(tree.path());
  CliResult result = RunCli({"/d", "/r", "--exclude", "skip", root});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(LinesStartingWith(result.out, "  Parsing Folder "),
            (std::vector<std::string>{root, root + Sep() + "keep"}));
  // Searching for both lines as one string requires the reason to follow directly after the
  // description of the entry. The entry is described before its exclusion is looked up, so even an
  // excluded folder appears at this level.
  EXPECT_NE(result.out.find("    Found file \"skip\" (Size=0,DIRECTORY )\n"
                            "    ignoring folder, excluded by \"skip\"\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(Summary(result), "Found 0 duplicate files, savings of 0 bytes possible.");
}

}  // namespace
}  // namespace ostrabel
