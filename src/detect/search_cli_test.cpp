// The duplicate search through the real program: which files are compared, in what order, the
// pairs found and the summary.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "cli_harness.h"

namespace ostrabel {
namespace {

const char kBanner[] = "Ostrabel\nVersion 1.2a - (c) 2026 the Ostrabel authors\n\n";
// A run without /l prints this notice after the search's own output, so Search() takes it as the
// end mark. The text has to match the program's to the byte, or the notice would stay in what
// Search() returns.
const char kNoLinking[] =
    "Skipping real linking. To really create hard links, use the /l switch.\n";

// What the search prints: from after the scan's closing line to before the linking notice.
std::string Search(const CliResult& result) {
  // The scan's closing line starts with a count that varies, so its fixed tail is looked for.
  // Where it is missing, the whole output comes back behind a marker that no expectation equals,
  // and the failed test then shows what was printed.
  const std::string& out = result.out;
  size_t scanEnd = out.find(" Files in folders, comparing relevant files.\n");
  if (scanEnd == std::string::npos) return "(no scan summary) " + out;
  size_t start = out.find('\n', scanEnd) + 1;
  // With no notice the result runs to the end of the output, so surplus lines show up in the
  // comparison instead of being cut off.
  size_t end = out.find(kNoLinking, start);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class SearchCliTest : public ::testing::Test {
 protected:
  // The path of `name` in the tree as the program prints it.
  std::string In(const std::string& name) const { return Native(tree.path()) + Sep() + name; }
  // A verbose run prints this line before the verdict of the comparison, which the expectations
  // add as kEqual or kDiffer.
  std::string Comparing(const std::string& a, const std::string& b, int size) const {
    return "  File \"" + In(a) + "\" and \"" + In(b) + "\" have both size of " +
           std::to_string(size) + " comparing...\n";
  }

  TempTree tree;
};

const char kEqual[] = "  Files are equal, hard link possible.\n";
const char kDiffer[] = "  Files differ in content.\n";

TEST_F(SearchCliTest, EqualFilesChainInScanOrderAndOtherSizesAreNeverCompared) {
  tree.Write("a", Pattern(2000, 1));
  tree.Write("b", Pattern(2000, 1));
  tree.Write("c", Pattern(2000, 2));
  tree.Write("d", Pattern(2000, 1));
  tree.Write("e", Pattern(3000, 1));
  CliResult result = RunCli({"/v", Native(tree.path())});
  // a stops at b, its first equal, and so never meets d. b passes c and pairs with d, c still has
  // d after it, and e is alone in its size. Two copies of 2,000 bytes make the 4,000.
  EXPECT_EQ(Search(result), Comparing("a", "b", 2000) + kEqual + Comparing("b", "c", 2000) +
                                kDiffer + Comparing("b", "d", 2000) + kEqual +
                                Comparing("c", "d", 2000) + kDiffer +
                                "Found 2 duplicate files, savings of 4000 bytes possible.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

TEST_F(SearchCliTest, FilesOfOneSizeThatAllDifferAreEachComparedWithEveryLaterOne) {
  // The letter seeds the pattern, which gives four contents of one size. With no equal file to end
  // a walk early, they make 3 + 2 + 1 = 6 comparisons, ordered by the earlier file.
  for (const char* name : {"a", "b", "c", "d"}) tree.Write(name, Pattern(1500, name[0]));
  CliResult result = RunCli({"/v", Native(tree.path())});
  std::string expected;
  for (const char* pair : {"ab", "ac", "ad", "bc", "bd", "cd"}) {
    expected += Comparing(std::string(1, pair[0]), std::string(1, pair[1]), 1500) + kDiffer;
  }
  expected += "Found 0 duplicate files, savings of 0 bytes possible.\n";
  EXPECT_EQ(Search(result), expected);
}

TEST_F(SearchCliTest, AFolderGivenTwiceIsSearchedOnce) {
  tree.Write("a", Pattern(2000, 1));
  tree.Write("b", Pattern(2000, 1));
  // Listed twice, u would meet its own path and the search would report an error, which the empty
  // err below rules out; listed once, it has no file of its size to meet.
  tree.Write("u", Pattern(3000, 1));
  CliResult result = RunCli({"/v", Native(tree.path()), Native(tree.path())});
  EXPECT_EQ(Search(result), Comparing("a", "b", 2000) + kEqual +
                                "Found 1 duplicate files, savings of 2000 bytes possible.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

TEST_F(SearchCliTest, NamesThatAreAlreadyOneFileEndTheSearchForTheEarlierName) {
  tree.Write("a", Pattern(2000, 1));
  // b becomes a second name of a's file. The walk of a ends there without a pair, and b goes on to
  // c, so the one real copy is still found and counted: 2,000 bytes, with nothing added for the
  // linked name.
  ASSERT_EQ(link((tree / "a").c_str(), (tree / "b").c_str()), 0);
  tree.Write("c", Pattern(2000, 1));
  CliResult verbose = RunCli({"/v", Native(tree.path())});
  EXPECT_EQ(Search(verbose), Comparing("a", "b", 2000) +
                                 "  Files are already hard linked, skipping.\n" +
                                 Comparing("b", "c", 2000) + kEqual +
                                 "Found 1 duplicate files, savings of 2000 bytes possible.\n");
  // The skip is news only to a verbose reader.
  CliResult normal = RunCli({Native(tree.path())});
  EXPECT_EQ(Search(normal), "Found 1 duplicate files, savings of 2000 bytes possible.\n");
}

TEST_F(SearchCliTest, TheSummaryAndTheDetailsFollowTheVerbosity) {
  tree.Write("a", Pattern(2000, 1));
  tree.Write("b", Pattern(2000, 1));
  const std::string summary = "Found 1 duplicate files, savings of 2000 bytes possible.\n";

  CliResult quiet = RunCli({"/q", Native(tree.path())});
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  CliResult normal = RunCli({Native(tree.path())});
  // This level is compared as a whole, from the banner to the notice. The checks through Search()
  // would not see a change in the lines before the search.
  EXPECT_EQ(normal.out, std::string(kBanner) + "Parsing Directory Tree...\n" +
                            "Found 2 Files in folders, comparing relevant files.\n" + summary +
                            kNoLinking);

  CliResult verbose = RunCli({"/v", Native(tree.path())});
  EXPECT_EQ(Search(verbose), Comparing("a", "b", 2000) + kEqual + summary);

  CliResult debug = RunCli({"/d", Native(tree.path())});
  std::string search = Search(debug);
  // The first line names how the layer reads, which the platform and the kernel decide.
  std::smatch reads;
  ASSERT_TRUE(
      std::regex_search(search, reads, std::regex("^    Reading files through [^\n]+\\.\n")))
      << search;
  // `reads` holds iterators into `search`, so its length has to be taken before the assignment
  // replaces the string, and the match cannot be used after it.
  search = search.substr(reads.length());
  std::smatch timing;
  // The pattern starts at the line break before the timing line, so it matches from a line's
  // beginning; substr(1) drops that break again below. The milliseconds vary between runs, so the
  // line is taken from the output and its numbers are checked on their own.
  ASSERT_TRUE(std::regex_search(search, timing,
                                std::regex("\n    file compare took ([0-9]+)ms, ([0-9]+) KB/s\n")))
      << search;
  // What the cache answered is told where the looks end, before the first comparison.
  EXPECT_EQ(search, "    Digests of 0 files taken from the cache.\n" + Comparing("a", "b", 2000) +
                        kEqual + timing.str().substr(1) + summary);
  // The rate follows from the milliseconds shown.
  if (timing[1] == "0") {
    EXPECT_EQ(timing[2], "0");
  } else {
    // Both files' bytes count, and each division truncates: at 7 ms, 4,000,000 / 7 = 571,428, and
    // / 1024 = 558 KB/s. Zero milliseconds are handled apart, as they would divide by zero.
    EXPECT_EQ(std::stoll(timing[2]), 2000 * 2000 / std::stoll(timing[1]) / 1024);
  }
}

TEST_F(SearchCliTest, LargeFilesOnTmpfsAreComparedToTheirLastByte) {
  TempTree shm("/dev/shm");
  const size_t size = 65536 + 4194304 + 1;
  std::string content = Pattern(size, 3);
  shm.Write("a", content);
  shm.Write("b", content);
  // Whatever the last byte was, it changes, and nothing else does. A comparison that stopped even
  // one byte short of 4,259,841 would call b and c equal.
  content.back() = content.back() == 'a' ? 'b' : 'a';
  shm.Write("c", content);
  CliResult result = RunCli({"/v", Native(shm.path())});
  const std::string s(1, Sep());
  const std::string root = Native(shm.path()) + s;
  const std::string sizeText = std::to_string(size);
  EXPECT_EQ(Search(result),
            "  File \"" + root + "a\" and \"" + root + "b\" have both size of " + sizeText +
                " comparing...\n" + kEqual + "  File \"" + root + "b\" and \"" + root +
                "c\" have both size of " + sizeText + " comparing...\n" + kDiffer +
                "Found 1 duplicate files, savings of " + sizeText + " bytes possible.\n");
}

// Pairs long enough to be compared in parts on several threads, each pair alone in its tree so
// that it is longer than its share of the threads' work: only one equal to its last byte is
// listed, wherever the other differs past its samples.
TEST(SearchPartsCliTest, APairComparedInPartsIsListedOnlyWhenEveryPartIsEqual) {
  // The odd byte past 40 MiB keeps the length from splitting evenly into parts of whole MiB, so
  // the end of the file is not also the end of such a part.
  const size_t size = 40 * 1048576 + 1;
  const std::string content = Pattern(size, 7);
  const struct {
    const char* name;
    size_t differsAt;  // or size, for a copy
  } cases[] = {
      {"a copy", size},
      {"differing in the first part", 1048576},
      {"differing in a middle part", 20 * 1048576},
      {"differing in the last part", size - 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.Write("a", content);
    std::string other = content;
    // The test against `size` also keeps the index inside the string, since a copy carries `size`
    // itself. Flipping one bit changes the byte whatever it held.
    if (c.differsAt < size) other[c.differsAt] = static_cast<char>(other[c.differsAt] ^ 0x20);
    tree.Write("b", other);
    CliResult result = RunCli({"/o", Native(tree.path())});
    const std::string a = Native(tree.path()) + Sep() + "a";
    const std::string b = Native(tree.path()) + Sep() + "b";
    const std::string sizeText = std::to_string(size);
    // /o adds the list of pairs ahead of the linking notice, so Search() returns it with the
    // summary, and a wrongly accepted pair would show in both.
    EXPECT_EQ(Search(result), c.differsAt < size
                                  ? "Found 0 duplicate files, savings of 0 bytes possible.\n"
                                    "No duplicates to list.\n"
                                  : "Found 1 duplicate files, savings of " + sizeText +
                                        " bytes possible.\nResult of duplicate analysis:\n" +
                                        sizeText + " bytes: " + a + " = " + b + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST_F(SearchCliTest, PseudoFilesWhoseReadsEndBeforeTheirListedSizeAreEachNamedAtMostOnce) {
  // The kernel lists each attribute file with 4,096 bytes and gives a few: each meets every other
  // of its size, and each comparison fails.
  const std::string folder = "/sys/devices/system/cpu";
  if (WindowsTarget()) GTEST_SKIP() << "a tree of the Linux kernel's";
  if (access(folder.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << folder;
  CliResult result = RunCli({"/r", "/h", "/s", folder});
  std::smatch found;
  ASSERT_TRUE(std::regex_search(result.out, found,
                                std::regex("\nFound ([0-9]+) Files in folders, comparing")))
      << result.out;
  const size_t files = std::stoul(found[1].str());
  EXPECT_NE(result.out.find("Found 0 duplicate files, savings of 0 bytes possible.\n"),
            std::string::npos)
      << result.out;
  // Group 2 is the path, which has to lie under the folder. The optional tail is the code and text
  // that follow a failed open; a length error has none.
  const std::regex line(
      "ERROR: (File length differ or read error! This _should_ not happen!\\?!\\?|"
      "Unable to open file) \"(" +
      folder + "/[^\"]+)\"( -> \\[[0-9]+\\] .*)?");
  std::set<std::string> named;
  size_t lines = 0;
  size_t from = 0;
  // Each turn takes one line and moves `from` past its line break. After the last complete line
  // `from` equals the size of the text, also when the text is empty, which the check after the
  // loop relies on.
  for (size_t end; (end = result.err.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string text = result.err.substr(from, end - from);
    ++lines;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
    // insert() gives false in `second` for a path seen before, which is how a file reported twice
    // is caught.
    EXPECT_TRUE(named.insert(parts[2].str()).second) << "named twice: " << text;
  }
  EXPECT_EQ(from, result.err.size()) << "a line without its end";
  EXPECT_LE(lines, files);
  EXPECT_EQ(result.exitCode, lines == 0 ? 0 : 1);
}

}  // namespace
}  // namespace ostrabel
