/*
 * Runs the duplicate search over an in-memory file system and checks what it prints and which
 * pairs it leaves. A test puts files into the fake and names into the file list, calls Search,
 * then compares the captured text and the pair list with what it expects. The fixture's search
 * reaches the fake through the fault-injecting layer, so a test can make an open fail or record
 * the calls. List order matters throughout, since it decides which files meet and which is kept.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "detect/search.h"

#include "console/console.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "run_harness.h"
#include "search_world.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }
PathString P(const std::string& text) { return Widen(text.c_str()); }

std::string Content(size_t count, char fill) { return std::string(count, fill); }

using Pair = std::tuple<PathString, PathString, int64_t>;

// The file list filled as the scan would fill it, over files of the fake.
class SearchTest : public ::testing::Test {
 protected:
  // Adds a file to the fake and to the file list.
  void AddFile(const char* name, const std::string& content) {
    fake.AddFile(P(name), content);
    List(name);
  }
  // Adds a name of the fake (again) to the file list, with its present size.
  void List(const char* name) {
    // The name must already be in the fake, because the result of Find is dereferenced unchecked.
    deduplicator.fileList.Add(P(name), static_cast<int64_t>(fake.Find(P(name))->content.size()));
  }

  // Each call overwrites out and err, copying them while the capture is still alive.
  void Search() {
    ConsoleCapture capture;
    deduplicator.FindDuplicates();
    out = capture.out;
    err = capture.err;
  }

  std::vector<Pair> Pairs() {
    std::vector<Pair> pairs;
    PathBuffer keep;
    PathBuffer replace;
    int64_t size = 0;
    // PeekNext has to move on by itself, since nothing else in the loop advances the list.
    while (deduplicator.pairList.PeekNext(&keep, &replace, &size)) {
      pairs.emplace_back(keep.str(), replace.str(), size);
    }
    return pairs;
  }

  // The "comparing" lines of the output, as "A-B".
  std::vector<std::string> Comparisons() const {
    std::vector<std::string> comparisons;
    const std::string start = "  File \"";
    const std::string middle = "\" and \"";
    size_t at = 0;
    // A line naming "a" and "b" gives "a-b"; the next search resumes at the closing quote of the
    // second name. Names that contain a quote would be cut short.
    while ((at = out.find(P(start), at)) != PathString::npos) {
      size_t a = at + start.size();
      size_t mid = out.find(P(middle), a);
      size_t end = out.find('"', mid + middle.size());
      PathString line = out.substr(a, mid - a) + P("-") +
                        out.substr(mid + middle.size(), end - mid - middle.size());
      // Narrows character by character, which is right only for ASCII names where PathString is
      // wide.
      comparisons.emplace_back(line.begin(), line.end());
      at = end;
    }
    return comparisons;
  }

  // Declaration order matters: faults refers to fake and deduplicator is built on faults, so each
  // must be constructed after, and destroyed before, the one it uses.
  FakeFileSystem fake;
  FaultInjectingFileSystem faults{fake};
  SearchWorld deduplicator{faults, Debug};
  PathString out;
  PathString err;
};

TEST_F(SearchTest, AnEmptyListPrintsOnlyTheSummary) {
  Search();
  EXPECT_EQ(out, P("Found 0 duplicate files, savings of 0 bytes possible.\n"));
  EXPECT_EQ(err, P(""));
}

// f1 stops at its first equal partner and f2 carries on with f3, so f1 and f3 never meet. Two
// pairs of 2000 bytes make the 4000 of the summary.
TEST_F(SearchTest, EqualFilesFormAChainWithTheEarlierFileKept) {
  AddFile("f1", Content(2000, 'x'));
  AddFile("f2", Content(2000, 'x'));
  AddFile("f3", Content(2000, 'x'));
  Search();
  EXPECT_EQ(out, P("  File \"f1\" and \"f2\" have both size of 2000 comparing...\n"
                   "  Files are equal, hard link possible.\n"
                   "    file compare took 0ms, 0 KB/s\n"
                   "  File \"f2\" and \"f3\" have both size of 2000 comparing...\n"
                   "  Files are equal, hard link possible.\n"
                   "    file compare took 0ms, 0 KB/s\n"
                   "Found 2 duplicate files, savings of 4000 bytes possible.\n"));
  std::vector<Pair> expected{{P("f1"), P("f2"), 2000}, {P("f2"), P("f3"), 2000}};
  EXPECT_EQ(Pairs(), expected);
  // The search uses up the file list.
  EXPECT_EQ(deduplicator.fileList.Count(), 0);
}

TEST_F(SearchTest, OnlyLaterFilesOfTheSameSizeAreComparedInListOrder) {
  AddFile("a", Content(2000, 'a'));
  AddFile("x", Content(3000, 'x'));
  AddFile("b", Content(2000, 'b'));
  AddFile("unique", Content(5000, 'u'));
  AddFile("y", Content(3000, 'y'));
  AddFile("c", Content(2000, 'c'));
  std::vector<PathString> opened;
  faults.beforeCall = [&opened](FsCall kind, const PathString& path) {
    if (kind == FsCall::kOpenRead) opened.push_back(path);
  };
  Search();
  // In list order, a meets b and c, x meets y, and b meets c. Each of the four comparisons opens
  // both its files anew, hence 8 opens.
  std::vector<std::string> expected{"a-b", "a-c", "x-y", "b-c"};
  EXPECT_EQ(Comparisons(), expected);
  EXPECT_EQ(opened.size(), 8u);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), P("unique")), 0);
  EXPECT_TRUE(Pairs().empty());
  EXPECT_NE(out.find(P("Found 0 duplicate files, savings of 0 bytes possible.\n")),
            PathString::npos);
}

// f1 and f2 are one file, so their comparison yields no pair, yet it ends the search for f1. Only
// f2 goes on to f3.
TEST_F(SearchTest, AFileThatIsAlreadyOneWithALaterFileStopsLookingForAPartner) {
  AddFile("f1", Content(2000, 'x'));
  fake.AddHardLink(P("f1"), P("f2"));
  List("f2");
  AddFile("f3", Content(2000, 'x'));
  Search();
  std::vector<std::string> comparisons{"f1-f2", "f2-f3"};
  EXPECT_EQ(Comparisons(), comparisons);
  std::vector<Pair> pairs{{P("f2"), P("f3"), 2000}};
  EXPECT_EQ(Pairs(), pairs);
}

TEST_F(SearchTest, AFileWhoseTimesMustButDoNotMatchStopsLookingForAPartner) {
  deduplicator.options.compare.matchTimes = true;
  AddFile("f1", Content(2000, 'x'));
  AddFile("f2", Content(2000, 'x'));
  // f1 and f3 keep equal times, so they would match if they were ever compared.
  fake.Find(P("f2"))->lastWriteTime = 5;
  AddFile("f3", Content(2000, 'x'));
  Search();
  std::vector<std::string> comparisons{"f1-f2", "f2-f3"};  // f1 never meets its copy f3
  EXPECT_EQ(Comparisons(), comparisons);
  EXPECT_TRUE(Pairs().empty());
}

// A failed open does not end the search for a partner: "locked" is tried against f2 and again
// against f3, giving two error lines, and f2 still pairs with f3.
TEST_F(SearchTest, AnEarlierFileThatCannotBeOpenedIsReportedForEveryLaterCandidate) {
  AddFile("locked", Content(2000, 'x'));
  AddFile("f2", Content(2000, 'x'));
  AddFile("f3", Content(2000, 'x'));
  faults.ArmPath(FsCall::kOpenRead, P("locked"), 13);
  Search();
  EXPECT_EQ(err, P("ERROR: Unable to open file \"locked\"\n"
                   "ERROR: Unable to open file \"locked\"\n"));
  std::vector<Pair> pairs{{P("f2"), P("f3"), 2000}};
  EXPECT_EQ(Pairs(), pairs);
}

TEST_F(SearchTest, AFolderListedTwiceGivesThreePairsForTwoEqualFiles) {
  // As the scan lists one folder given twice: every file enters the list twice.
  fake.AddFile(P("a"), Content(2000, 'x'));
  fake.AddFile(P("b"), Content(2000, 'x'));
  fake.AddFile(P("u"), Content(3000, 'u'));
  for (int pass = 0; pass < 2; ++pass) {
    List("a");
    List("b");
    List("u");
  }
  Search();
  // The list is a, b, u, a, b, u. The first a pairs with the first b, that b with the second a,
  // and the second a with the second b. The two entries of u name one path, so they give an error
  // instead of a pair.
  std::vector<std::string> comparisons{"a-b", "b-a", "u-u", "a-b"};
  EXPECT_EQ(Comparisons(), comparisons);
  std::vector<Pair> pairs{{P("a"), P("b"), 2000}, {P("b"), P("a"), 2000}, {P("a"), P("b"), 2000}};
  EXPECT_EQ(Pairs(), pairs);
  EXPECT_EQ(err, P("ERROR: Same file \"u\"found as duplicate, ignoring!\n"));
  EXPECT_NE(out.find(P("Found 3 duplicate files, savings of 6000 bytes possible.\n")),
            PathString::npos)
      << out;
}

TEST_F(SearchTest, AFileIsComparedOnlyInTheFolderTheScanFoundItIn) {
  // After the scan, the folder "t/e" is renamed away and another put in its place, with a file of
  // the same name that is a copy of "t/d/a": the comparison must not read it.
  const PathString sep(1, kPathSeparator);
  const PathString e = P("t") + sep + P("e");
  fake.AddFile(P("t") + sep + P("d") + sep + P("a"), Content(2000, 'a'));
  fake.AddFile(e + sep + P("b"), Content(2000, 'b'));
  fake.lookAhead = false;
  deduplicator.scanOptions.recursive = true;
  deduplicator.folderQueue.Add(P("t"));
  {
    // Keeps the scan's output apart from the text that Search captures.
    ConsoleCapture quiet;
    deduplicator.ScanFolders();
  }
  // The fake keeps names by path: the folder's name goes, and a new folder comes with the file.
  fake.Move(e, e + P(".old"));
  // The size stays 2000, so the listed size still matches and the comparison is attempted; reading
  // this content would produce a pair.
  fake.AddFile(e + sep + P("b"), Content(2000, 'a'));
  Search();
  EXPECT_TRUE(Pairs().empty());
  EXPECT_EQ(err, P("ERROR: Unable to open file \"") + e + sep + P("b") + P("\"\n"));
}

// Both files count: two of 1048576 bytes are 2048 KB, which in 16 ms gives 128000 KB/s. For 1500
// bytes, 3000 in 7 ms is about 418.5, shown as 418. An elapsed time of 0 gives a rate of 0. From
// 0xFFFFFFE8, steps of 16 lead to 0xFFFFFFF8 and then 8, whose unsigned difference is still 16.
TEST_F(SearchTest, TheTimingLineShowsMillisecondsAndTheRateOfBothFiles) {
  struct Case {
    size_t size;
    uint32_t startTick;
    uint32_t tickStep;
    const char* line;
  } cases[] = {
      {1048576, 0, 16, "    file compare took 16ms, 128000 KB/s\n"},
      {2000, 0, 0, "    file compare took 0ms, 0 KB/s\n"},
      {1500, 0, 7, "    file compare took 7ms, 418 KB/s\n"},  // each division truncates
      {1048576, 0xFFFFFFE8u, 16, "    file compare took 16ms, 128000 KB/s\n"},  // across the wrap
  };
  // Every case needs its own fake and search, so that the clock starts at the given tick and no
  // earlier files are listed.
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.tick = c.startTick;
    fs.tickStep = c.tickStep;
    fs.AddFile(P("a"), Content(c.size, 'x'));
    fs.AddFile(P("b"), Content(c.size, 'x'));
    SearchWorld d(fs, Debug);
    d.fileList.Add(P("a"), static_cast<int64_t>(c.size));
    d.fileList.Add(P("b"), static_cast<int64_t>(c.size));
    ConsoleCapture capture;
    d.FindDuplicates();
    EXPECT_NE(capture.out.find(P(c.line)), PathString::npos) << capture.out;
  }
}

TEST_F(SearchTest, OnlyAnEqualPairIsTimed) {
  AddFile("a", Content(2000, 'a'));
  AddFile("b", Content(2000, 'b'));
  Search();
  EXPECT_EQ(out.find(P("file compare took")), PathString::npos) << out;
}

}  // namespace
}  // namespace ostrabel
