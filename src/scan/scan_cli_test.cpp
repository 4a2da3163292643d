// The folder scan through the real program: entry lines, walk order, junctions.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

const char kBanner[] = "Ostrabel\nVersion 1.2a - (c) 2026 the Ostrabel authors\n\n";

// What the scan prints: from after the banner to the end of its closing line.
std::string Body(const CliResult& result) {
  std::string out = result.out;
  if (out.rfind(kBanner, 0) == 0) out = out.substr(sizeof kBanner - 1);
  size_t closing = out.find(" Files in folders, comparing relevant files.\n");
  return closing == std::string::npos ? out : out.substr(0, out.find('\n', closing) + 1);
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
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
  tree.Write(".hidden", Pattern(1200, 3));
  tree.Write("empty", "");
  tree.Mkdir("sub");
  if (linuxObjects) {
    ASSERT_EQ(symlink("big.bin", (tree / "link-to-file").c_str()), 0);
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0644), 0);
  }
  ASSERT_EQ(symlink("sub", (tree / "link-to-folder").c_str()), 0);

  CliResult result = RunCli({"/d", Native(tree.path())});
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
  for (const char* file : {"b/2/deep.bin", "a/1/deep.bin", "a/top.bin", "c/top.bin"}) {
    tree.Write(file, Pattern(1100, 4));
  }
  CliResult result = RunCli({"/v", "/r", Native(tree.path())});
  const std::string root = Native(tree.path());
  const std::string s(1, Sep());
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

  CliResult without = RunCli({"/d", "/r", Native(tree.path())});
  EXPECT_EQ(LinesStartingWith(without.out, "    ignoring junction").size(), 3u) << without.out;
  EXPECT_NE(without.out.find("Found 1 Files in folders"), std::string::npos) << without.out;

  CliResult with = RunCli({"/d", "/r", "/j", Native(tree.path())});
  EXPECT_EQ(with.exitCode, 0);
  // alias is walked (it leads to a sibling); up and self are refused under real and under alias.
  EXPECT_EQ(
      LinesStartingWith(with.out, "    ignoring junction, it leads back to a parent folder").size(),
      4u)
      << with.out;
  EXPECT_NE(with.out.find("Found 2 Files in folders"), std::string::npos) << with.out;
}

TEST(ScanCliTest, FolderGivenTwiceIsScannedTwiceAndATrailingSeparatorIsKept) {
  TempTree tree;
  tree.Write("sub/file.bin", Pattern(1100, 6));
  const std::string withSeparator = Native(tree.path()) + Sep();
  CliResult result = RunCli({"/v", "/r", withSeparator, Native(tree.path())});
  std::vector<std::string> expected{withSeparator, Native(tree.path()),
                                    withSeparator + Sep() + "sub",
                                    Native(tree.path()) + Sep() + "sub"};
  EXPECT_EQ(LinesStartingWith(result.out, "  Parsing Folder "), expected);
  EXPECT_NE(result.out.find("Found 2 Files in folders"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace ostrabel
