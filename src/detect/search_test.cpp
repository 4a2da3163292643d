/*
 * Runs the search in process over a fake file system and checks the comparisons it makes, the
 * pairs it lists, its error lines and its group numbers. The SearchTest fixture puts files into
 * the fake and the file list, runs the search with the console captured, and then reads the
 * comparisons back out of the printed text and the pairs out of the pair list. Calls go through a
 * fault-injecting layer over the fake, so a test can make opens fail or watch them. Files have to
 * be listed before the search runs, as it empties the list. The group tests drive the search
 * directly with a recording reporter instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "detect/search.h"

#include "console/console.h"
#include "console/text_reporter.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "run_harness.h"
#include "search_world.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }
PathString P(const std::string& text) { return Widen(text.c_str()); }

std::string Content(size_t count, char fill) { return std::string(count, fill); }

PathString LengthError(const char* path) {
  return P("ERROR: File length differ or read error! This _should_ not happen!?!? \"") + P(path) +
         P("\"\n");
}

// The text for the code is asked of SystemErrorText() rather than spelled out, as it differs
// between systems.
PathString OpenError(const char* path, uint32_t code) {
  return P("ERROR: Unable to open file \"") + P(path) + P("\" -> [") + P(std::to_string(code)) +
         P("] ") + SystemErrorText(code) + P("\n");
}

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
    // What Find() returns is dereferenced, so the name has to be in the fake already. Listing a
    // name twice gives two entries for one path.
    deduplicator.fileList.Add(P(name), static_cast<int64_t>(fake.Find(P(name))->content.size()));
  }

  void Search() {
    // The capture ends with this function, so its text is copied into the fixture first. A second
    // search would replace both strings.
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
    // PeekNext() moves on by itself and returns false after the last pair, which ends the loop.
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
    // For `  File "f1" and "f2" have`, `at` is 0, `a` is 8, `mid` is 10 and `end` is 19, which
    // gives "f1-f2". The names have to be plain ASCII without quotes, since a quote ends a name
    // and each character is narrowed to a char.
    while ((at = out.find(P(start), at)) != PathString::npos) {
      size_t a = at + start.size();
      size_t mid = out.find(P(middle), a);
      size_t end = out.find('"', mid + middle.size());
      PathString line = out.substr(a, mid - a) + P("-") +
                        out.substr(mid + middle.size(), end - mid - middle.size());
      comparisons.emplace_back(line.begin(), line.end());
      at = end;
    }
    return comparisons;
  }

  // The order of these three matters: `faults` refers to `fake` and `deduplicator` to `faults`, so
  // each has to be built after, and destroyed before, the one it uses.
  FakeFileSystem fake;
  FaultInjectingFileSystem faults{fake};
  // Comparisons() needs the "comparing" lines, which a Normal run does not print; Debug adds the
  // timing line as well.
  SearchWorld deduplicator{faults, Debug};
  PathString out;
  PathString err;
};

TEST_F(SearchTest, AnEmptyListPrintsOnlyTheSummary) {
  Search();
  EXPECT_EQ(out, P("Found 0 duplicate files, savings of 0 bytes possible.\n"));
  EXPECT_EQ(err, P(""));
}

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
  // f2 is the replaced file of the first pair and the kept file of the second. f1 ends its walk at
  // f2, so there is no pair of f1 and f3.
  std::vector<Pair> expected{{P("f1"), P("f2"), 2000}, {P("f2"), P("f3"), 2000}};
  EXPECT_EQ(Pairs(), expected);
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
  // The order follows the earlier file's place in the list: x stands before b, so x-y comes before
  // b-c. Four comparisons open two files each, hence the eight opens below, and none is spent on
  // the file that is alone in its size.
  std::vector<std::string> expected{"a-b", "a-c", "x-y", "b-c"};
  EXPECT_EQ(Comparisons(), expected);
  EXPECT_EQ(opened.size(), 8u);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), P("unique")), 0);
  EXPECT_TRUE(Pairs().empty());
  EXPECT_NE(out.find(P("Found 0 duplicate files, savings of 0 bytes possible.\n")),
            PathString::npos);
}

TEST_F(SearchTest, AFileThatIsAlreadyOneWithALaterFileStopsLookingForAPartner) {
  AddFile("f1", Content(2000, 'x'));
  fake.AddHardLink(P("f1"), P("f2"));
  List("f2");
  AddFile("f3", Content(2000, 'x'));
  Search();
  // f1 ends at its other name f2 although f3 is equal to it too. Nothing is lost by that, as f2
  // stands for the same file and meets f3 itself.
  std::vector<std::string> comparisons{"f1-f2", "f2-f3"};
  EXPECT_EQ(Comparisons(), comparisons);
  std::vector<Pair> pairs{{P("f2"), P("f3"), 2000}};
  EXPECT_EQ(Pairs(), pairs);
}

TEST_F(SearchTest, AFileWhoseTimesMustButDoNotMatchStopsLookingForAPartner) {
  deduplicator.options.compare.matchTimes = true;
  AddFile("f1", Content(2000, 'x'));
  AddFile("f2", Content(2000, 'x'));
  // The contents stay equal, so the differing time alone keeps the files from pairing. It ends the
  // walk of f1, unlike a difference in content, after which the walk goes on.
  fake.Find(P("f2"))->lastWriteTime = 5;
  AddFile("f3", Content(2000, 'x'));
  Search();
  std::vector<std::string> comparisons{"f1-f2", "f2-f3"};  // f1 never meets its copy f3
  EXPECT_EQ(Comparisons(), comparisons);
  EXPECT_TRUE(Pairs().empty());
}

TEST_F(SearchTest, AnEarlierFileThatCannotBeOpenedIsReportedOnceAndLeftOut) {
  AddFile("locked", Content(2000, 'x'));
  AddFile("f2", Content(2000, 'x'));
  AddFile("f3", Content(2000, 'x'));
  // The failed open is the earlier file's, so its walk ends at once. Had it gone on, "locked-f3"
  // would be among the comparisons and the error would be printed a second time.
  faults.ArmPath(FsCall::kOpenRead, P("locked"), 13);
  Search();
  EXPECT_EQ(err, OpenError("locked", 13));
  std::vector<std::string> comparisons{"locked-f2", "f2-f3"};
  EXPECT_EQ(Comparisons(), comparisons);
  std::vector<Pair> pairs{{P("f2"), P("f3"), 2000}};
  EXPECT_EQ(Pairs(), pairs);
}

// A fake whose reads of some files fail, by either family of reads, as a disk's bad block would
// make them fail.
class FailingReadsFileSystem : public FakeFileSystem {
 public:
  // To be filled before the search starts: a name is looked up when its file is opened, not when
  // it is read.
  std::set<PathString> failing;

  FileHandle OpenRead(const PathString& path) override {
    FileHandle file = FakeFileSystem::OpenRead(path);
    // The open itself succeeds and the handle is remembered, because a read is given the handle
    // and not the name.
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing.count(path) != 0) failingFiles_.insert(file);
    return file;
  }
  uint32_t Read(FileHandle file, void* buffer, uint32_t count) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Zero bytes, where this family of reads has no negative result to give; ReadAt() below
      // returns -1 instead.
      if (failingFiles_.count(file) != 0) return 0;
    }
    return FakeFileSystem::Read(file, buffer, count);
  }
  ReadingHandle OpenReading(const FolderPlace* folder, const PathString& name,
                            FileInformation* info) override {
    ReadingHandle file = FakeFileSystem::OpenReading(folder, name, info);
    std::lock_guard<std::mutex> lock(mutex_);
    // `name` is looked up without its folder, so an entry of `failing` matches both kinds of open
    // as long as the file is listed by a bare name, as the ones here are.
    if (failing.count(name) != 0) failingReadings_.insert(file);
    return file;
  }
  int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failingReadings_.count(file) != 0) return -1;
    }
    return FakeFileSystem::ReadAt(file, offset, buffer, count);
  }

 private:
  // Guards the two sets of handles, as files may be opened and read on several threads. The fake's
  // own calls are made outside the lock, so it does not hold up one read for another.
  std::mutex mutex_;
  std::set<FileHandle> failingFiles_;
  std::set<ReadingHandle> failingReadings_;
};

// Files listed with 4096 bytes, as a tree of pseudo-files lists them: copies, files whose reads
// give fewer bytes, one whose reads fail, and, where `locked`, one the open refuses.
struct ShortReadsWorld {
  ShortReadsWorld(int32_t level, bool lookAhead, uint32_t processors, bool locked)
      : deduplicator(faults, level) {
    fake.lookAhead = lookAhead;
    fake.processors = processors;
    const std::string whole(4096, 'x');
    const std::pair<const char*, std::string> files[] = {
        {"short0", "ab"},   {"short1", "ab"}, {"ok1", whole},   {"locked", whole}, {"ok2", whole},
        {"failing", whole}, {"ok3", whole},   {"short2", "cd"}, {"short1", "ab"},  // listed twice
    };
    for (const auto& file : files) {
      // short1 stands in the table twice: it is created once but listed twice, which shows whether
      // a fault found under one entry also leaves out the other.
      if (!fake.Exists(P(file.first))) fake.AddFile(P(file.first), file.second);
      if (!locked && std::string(file.first) == "locked") continue;
      // The listed size is 4,096 for each entry, whatever the content. "ab" therefore ends 4,094
      // bytes early when it is read, while the listing puts it among the files of one size.
      deduplicator.fileList.Add(P(file.first), 4096);
    }
    fake.failing.insert(P("failing"));
    if (locked) faults.ArmPath(FsCall::kOpenRead, P("locked"), 13);
  }
  void Search() {
    ConsoleCapture capture;
    deduplicator.FindDuplicates();
    out = capture.out;
    err = capture.err;
  }

  FailingReadsFileSystem fake;
  FaultInjectingFileSystem faults{fake};
  SearchWorld deduplicator;
  PathString out;
  PathString err;
};

TEST_F(SearchTest, AFileNotAsListedIsReportedOnceAndLeftOutOfEveryLaterComparison) {
  for (int32_t level : {Normal, Debug}) {
    ShortReadsWorld world(level, true, 1, true);
    // ok2 is the later file of the first pair and the kept one of the second; the faulty files
    // between them are passed over without ending the walk.
    world.Search();
    // short0 and short1 in their one comparison, then each the first time it is met.
    EXPECT_EQ(world.err, LengthError("short0") + LengthError("short1") + OpenError("locked", 13) +
                             LengthError("failing") + LengthError("short2"))
        << level;
    std::vector<Pair> pairs{{P("ok1"), P("ok2"), 4096}, {P("ok2"), P("ok3"), 4096}};
    PathBuffer keep;
    PathBuffer replace;
    int64_t size = 0;
    std::vector<Pair> found;
    while (world.deduplicator.pairList.PeekNext(&keep, &replace, &size)) {
      found.emplace_back(keep.str(), replace.str(), size);
    }
    EXPECT_EQ(found, pairs) << level;
    if (level == Debug) {
      // Comparisons() parses the fixture's `out`, so the text of this world is copied there. ok3
      // ends at short2 because the second short1 was left out along with the first.
      out = world.out;
      std::vector<std::string> comparisons{"short0-short1", "ok1-locked", "ok1-ok2",
                                           "ok2-failing",   "ok2-ok3",    "ok3-short2"};
      EXPECT_EQ(Comparisons(), comparisons);
    }
  }
}

TEST_F(SearchTest, WhetherTheLooksAheadOrTheComparisonFirstMeetsAShortReadTheLinesAreTheSame) {
  // short0 and short1 fail together in the first comparison, ok2 then meets `failing`, and ok3
  // meets short2 last. The order is that of the comparisons, so it must not depend on which thread
  // read a file first.
  const PathString expected = LengthError("short0") + LengthError("short1") +
                              LengthError("failing") + LengthError("short2");
  for (int32_t level : {Normal, Verbose}) {
    for (bool lookAhead : {false, true}) {
      for (uint32_t processors : {1u, 4u}) {
        ShortReadsWorld world(level, lookAhead, processors, false);
        // No fault is armed: the looks ahead read every file they may.
        world.Search();
        EXPECT_EQ(world.err, expected) << level << lookAhead << processors;
        // The pairs are ok1 with ok2 and ok2 with ok3.
        EXPECT_EQ(world.deduplicator.pairList.pairCount, 2) << level << lookAhead << processors;
      }
    }
  }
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
  // The list reads a, b, u, a, b, u. The first a meets b, that b meets the second a, u meets its
  // own path, and the second a meets the second b. No savings pass is set, so each pair counts its
  // size: 3 × 2,000 = 6,000.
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
  // With no looks ahead, it is the comparison itself that has to notice the exchanged folder.
  fake.lookAhead = false;
  deduplicator.scanOptions.recursive = true;
  deduplicator.folderQueue.Add(P("t"));
  {
    // The inner scope ends this capture before Search() starts its own. The scan has to run before
    // the folder is moved, since the entries must come from the folder as it was then.
    ConsoleCapture quiet;
    deduplicator.ScanFolders();
  }
  // The fake keeps names by path: the folder's name goes, and a new folder comes with the file.
  fake.Move(e, e + P(".old"));
  // This content equals that of t/d/a, so a comparison that went by the path alone would list a
  // pair.
  fake.AddFile(e + sep + P("b"), Content(2000, 'a'));
  Search();
  EXPECT_TRUE(Pairs().empty());
  // The layer's own code: the folder reached is not the one listed.
  EXPECT_EQ(err, P("ERROR: Unable to open file \"") + e + sep + P("b") + P("\" -> [") +
                     P(std::to_string(kErrorNotAsListed)) + P("] ") +
                     SystemErrorText(kErrorNotAsListed) + P("\n"));
}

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
  // The rate is size * 2000 / ms / 1024. For 1,500 bytes in 7 ms, 3,000,000 / 7 gives 428,571 and
  // / 1024 gives 418. In the last case a step of 16 from 0xFFFFFFF8 lands on 0x00000008, and the
  // unsigned difference is still 16.
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.tick = c.startTick;
    // The clock moves by this step as it is read, so the time shown is one step: nothing else may
    // read the clock between the start and the end of a comparison.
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
  // The fixture runs at Debug, where an equal pair would print its time, so the missing line comes
  // from the verdict and not from the level.
  Search();
  EXPECT_EQ(out.find(P("file compare took")), PathString::npos) << out;
}

// A reporter that keeps what the search reports of each pair and of the whole.
class GroupRecorder : public TextReporter {
 public:
  using TextReporter::TextReporter;
  void PairFound(const ReportedPair& pair) override {
    PathString keep = pair.keepPath;
    PathString replace = pair.replacePath;
    // Kept as "keep-replace:group", for example "x1-x2:1", the form in which the tests write their
    // expected pairs.
    pairs.push_back(std::string(keep.begin(), keep.end()) + "-" +
                    std::string(replace.begin(), replace.end()) + ":" + std::to_string(pair.group));
  }
  void AnalysisDone(const AnalysisTotals& totals) override { groups = totals.groups; }

  std::vector<std::string> pairs;
  // Starts at -1, so a search that never reported its totals would fail even the case that expects
  // 0 groups.
  int32_t groups = -1;
};

TEST(SearchGroupsTest, EachContentIsOneGroupNumberedInTheOrderItsFirstPairIsFound) {
  struct File {
    const char* name;
    size_t size;
    char fill;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> pairs;
    int32_t groups;
  } cases[] = {
      {"two contents of one size, their copies interleaved",
       {{"x1", 2000, 'x'},
        {"y1", 2000, 'y'},
        {"x2", 2000, 'x'},
        {"y2", 2000, 'y'},
        {"x3", 2000, 'x'},
        {"y3", 2000, 'y'}},
       {"x1-x2:1", "y1-y2:2", "x2-x3:1", "y2-y3:2"},
       2},
      {"four copies: three pairs, one group",
       {{"c1", 3000, 'c'}, {"c2", 3000, 'c'}, {"c3", 3000, 'c'}, {"c4", 3000, 'c'}},
       {"c1-c2:1", "c2-c3:1", "c3-c4:1"},
       1},
      {"a size with one content beside a size with two",
       {{"a1", 1000, 'a'},
        {"x1", 2000, 'x'},
        {"a2", 1000, 'a'},
        {"y1", 2000, 'y'},
        {"y2", 2000, 'y'},
        {"x2", 2000, 'x'}},
       {"a1-a2:1", "x1-x2:2", "y1-y2:3"},
       3},
      {"no copies", {{"u1", 1000, 'u'}, {"u2", 1000, 'v'}}, {}, 0},
  };
  // In the third case x1 passes y1 and y2 before it finds x2, yet its content is group 2 and the y
  // files are group 3: x1 stands earlier in the list, so its pair is found first. A later pair
  // such as x2-x3 in the first case takes over the number x2 already has.
  for (const Case& c : cases) {
    for (int32_t level : {Normal, Debug}) {
      FakeFileSystem fake;
      SearchOptions options;
      // The two levels take the two ways through the later files, the full walk and the shortened
      // one, and both must find the same pairs with the same numbers.
      options.visitEveryCandidate = level < Normal;
      GroupRecorder reporter(level);
      FileList fileList;
      PairList pairList;
      for (const File& file : c.files) {
        fake.AddFile(P(file.name), std::string(file.size, file.fill));
        fileList.Add(P(file.name), static_cast<int64_t>(file.size));
      }
      {
        ConsoleCapture capture;
        DuplicateSearch(fake, options, reporter, fileList, pairList).FindDuplicates();
      }
      EXPECT_EQ(reporter.pairs, c.pairs) << c.name << " " << level;
      EXPECT_EQ(reporter.groups, c.groups) << c.name << " " << level;
      // The pair list keeps each pair's group for the passes after the search.
      std::vector<std::string> kept;
      PairEntry pair;
      // Pop() empties the list, so the pairs are gathered here once and compared after the loop.
      while (pairList.Pop(&pair)) {
        PathString keep = pair.keep.Path();
        PathString replace = pair.replace.Path();
        kept.push_back(std::string(keep.begin(), keep.end()) + "-" +
                       std::string(replace.begin(), replace.end()) + ":" +
                       std::to_string(pair.group));
      }
      EXPECT_EQ(kept, c.pairs) << c.name << " " << level;
    }
  }
}

TEST(SearchGroupsTest, AFolderListedTwiceGivesOneGroupForItsCopies) {
  // As the scan lists one folder given twice; u meets its own second entry.
  FakeFileSystem fake;
  GroupRecorder reporter(Normal);
  FileList fileList;
  PairList pairList;
  fake.AddFile(P("a"), std::string(2000, 'x'));
  fake.AddFile(P("b"), std::string(2000, 'x'));
  fake.AddFile(P("u"), std::string(2000, 'u'));
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* name : {"a", "b", "u"}) fileList.Add(P(name), 2000);
  }
  {
    ConsoleCapture capture;
    DuplicateSearch(fake, SearchOptions(), reporter, fileList, pairList).FindDuplicates();
  }
  // b keeps group 1 from its first pair and hands it to the second entry of a, which brings it to
  // the last pair. u shares their size but equals neither, and meeting its own path starts no
  // group.
  std::vector<std::string> pairs{"a-b:1", "b-a:1", "a-b:1"};
  EXPECT_EQ(reporter.pairs, pairs);
  EXPECT_EQ(reporter.groups, 1);
}

TEST(SearchGroupsTest, CopiesJoinedOnlyThroughAnotherNameOfTheKeptFileShareItsGroup) {
  // k2 is k1 under its one path listed again, and only d follows: k1 pairs with d, then the
  // second entry of that path, which no earlier pair names as kept, meets d again.
  FakeFileSystem fake;
  GroupRecorder reporter(Debug);
  SearchOptions options;
  options.visitEveryCandidate = true;
  FileList fileList;
  PairList pairList;
  fake.AddFile(P("k"), std::string(2000, 'k'));
  fake.AddFile(P("d"), std::string(2000, 'k'));
  fake.AddFile(P("o"), std::string(2000, 'o'));
  for (const char* name : {"k", "o", "k", "d"}) fileList.Add(P(name), 2000);
  {
    ConsoleCapture capture;
    DuplicateSearch(fake, options, reporter, fileList, pairList).FindDuplicates();
  }
  // The second k has no group of its own when it meets d, so it takes the 1 that d got from the
  // first pair. Looking at the kept file alone would number this pair 2.
  std::vector<std::string> pairs{"k-d:1", "k-d:1"};
  EXPECT_EQ(reporter.pairs, pairs);
  EXPECT_EQ(reporter.groups, 1);
}

}  // namespace
}  // namespace ostrabel
