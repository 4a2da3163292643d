// The linking pass where another program writes, where a file has several names, and where files
// belong to two owners, over the fake file system. A writer must never lose what it wrote, one
// content must end as one file, and no owner may be handed another's file.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "link/link.h"

#include "console/text_reporter.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "link_world.h"
#include "run_harness.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }

PathString NoSpaceFreed(const char* replace) {
  return P("  No space freed: the old file of \"") + In(replace) + P("\" has other names.\n");
}
PathString Changed(const char* name) {
  return P("ERROR: File \"") + In(name) + P("\" changed since it was compared, not linking.\n");
}
PathString Done(int64_t bytes) {
  return P("Hard linking done, ") + Widen(std::to_string(bytes).c_str()) + P(" bytes saved.\n");
}

// Everything a name shows, so that a test can tell that nothing at all was touched.
using Snapshot = std::map<PathString, std::tuple<uint64_t, std::string, uint64_t, uint64_t>>;

// One fake file system with the pass over it, as each case builds it anew.
struct Bench {
  Bench() : faults(fake), world(faults) {}

  uint64_t AddFile(const PathString& path, const std::string& content) {
    fake.AddFile(path, content);
    return fake.Find(path)->index;
  }
  // Adds the pair with both files stamped as they are now, as the comparison that found it would.
  void AddPair(const PathString& keep, const PathString& replace, int64_t size) {
    world.pairList.Add(
        PairEntry{Named(keep), Named(replace), size, PairStamps{Stamp(keep), Stamp(replace)}, {}});
  }
  FileStamp Stamp(const PathString& path) {
    FileInformation info;
    EXPECT_TRUE(fake.DescribePath(path, &info)) << path;
    return StampOf(info);
  }
  // The file behind the name `name` of the folder "d", 0 when there is none.
  uint64_t IndexOf(const char* name) {
    FakeFileSystem::Data* data = fake.Find(In(name));
    return data == nullptr ? 0 : data->index;
  }
  Snapshot Take() {
    Snapshot snapshot;
    for (const PathString& name : fake.Names()) {
      const FakeFileSystem::Data* data = fake.Find(name);
      snapshot[name] = {data->index, data->content, data->lastWriteTime, data->changeTime};
    }
    return snapshot;
  }
  // Fills the pair list as a run over the folder "d" would.
  void Search() {
    world.folderQueue.Add(P("d"));
    world.scanOptions.includeSmall = true;
    ConsoleCapture quiet;
    world.ScanFolders();
    world.FindDuplicates();
  }
  void LinkDuplicates() { world.LinkDuplicates(); }

  FakeFileSystem fake;
  FaultInjectingFileSystem faults;
  LinkWorld world;
};

TEST(LinkGuardTest, AFileOpenForWritingIsNotReplacedAndNothingIsTouched) {
  Bench bench;
  bench.AddFile(In("a"), "same");
  const uint64_t own = bench.AddFile(In("b"), "same");
  bench.AddPair(In("a"), In("b"), 4);
  bench.fake.openForWriting.insert(own);
  const Snapshot before = bench.Take();
  ConsoleCapture capture;
  bench.LinkDuplicates();
  EXPECT_EQ(capture.err, P("ERROR: File \"") + In("b") +
                             P("\" is open for writing by another program, not linking.\n"));
  EXPECT_EQ(capture.out, P("Hard linking 1 duplicate files\n") + Linking("a", "b") +
                             UnableToProcess("a", "b") + Done(0));
  EXPECT_EQ(bench.Take(), before);
  EXPECT_EQ(bench.faults.calls(FsCall::kLinkIn), 0);
  EXPECT_EQ(bench.fake.guardsHeld(), 0);
}

TEST(LinkGuardTest, AWriterWhoComesDuringTheStepsGetsTheNameBackWithItsFile) {
  // The writer opens the replaced file just before a call of the pass: under its own name before
  // the swap, under the backup name after it. What it writes must land in a file that keeps its
  // name.
  struct Case {
    const char* name;
    bool canExchange;
    FsCall call;
    PathString callPath;  // as beforeCall sees the call
    PathString opened;    // the name the writer opens
    // Swaps made: a writer seen before the last look ahead of the swap never finds the kept file
    // under the name, where its next open would write to it.
    int exchanges;
  } cases[] = {
      {"before the kept file gets its second name", true, FsCall::kLinkIn, In("a"), In("b"), 0},
      {"just before the swap", true, FsCall::kExchangeIn, In("b_backup"), In("b"), 2},
      {"after the swap, before the last look at the backup", true, FsCall::kDescribeIn,
       In("b_backup"), In("b_backup"), 2},
      {"where names cannot be swapped, before the kept file gets its second name", false,
       FsCall::kLinkIn, In("a"), In("b"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.fake.canExchange = c.canExchange;
    const uint64_t keep = bench.AddFile(In("a"), "same");
    const uint64_t own = bench.AddFile(In("b"), "same");
    bench.AddPair(In("a"), In("b"), 4);
    bool opened = false;
    bench.faults.beforeCall = [&](FsCall kind, const PathString& path) {
      if (opened || kind != c.call || path != c.callPath) return;
      // Opening the kept file instead would test nothing.
      if (bench.fake.Find(c.opened)->index == own) opened = bench.fake.OpenForWriting(c.opened);
    };
    ConsoleCapture capture;
    bench.LinkDuplicates();
    EXPECT_TRUE(opened);
    EXPECT_EQ(bench.faults.calls(FsCall::kExchangeIn), c.exchanges);
    EXPECT_EQ(capture.err, Changed("b"));
    EXPECT_EQ(capture.out, P("Hard linking 1 duplicate files\n") + Linking("a", "b") +
                               UnableToProcess("a", "b") + Done(0));
    EXPECT_EQ(bench.IndexOf("b"), own);
    EXPECT_EQ(bench.fake.Find(In("b"))->content, "same");
    EXPECT_EQ(bench.IndexOf("a"), keep);
    EXPECT_FALSE(bench.fake.Exists(In("b_backup")));
    EXPECT_EQ(bench.fake.guardsHeld(), 0);
  }
}

TEST(LinkGuardTest, AWriterWhoReachesTheReplacedFileAfterItsLastNameWentIsSaid) {
  // Its open looked the name up before the swap and reaches the file only after the pass
  // deleted the backup name, while the next pairs are linked: the file is still held then, and
  // the writer's open waits for it, so the pass can still tell.
  Bench bench;
  bench.AddFile(In("a"), "same");
  const uint64_t own = bench.AddFile(In("b"), "same");
  bench.AddFile(In("c"), "more");
  bench.AddFile(In("e"), "more");
  bench.AddPair(In("a"), In("b"), 4);
  bench.AddPair(In("c"), In("e"), 4);
  bool reached = false;
  bench.faults.beforeCall = [&](FsCall kind, const PathString& path) {
    if (!reached && kind == FsCall::kLinkIn && path == In("c")) {
      reached = bench.fake.OpenHeldForWriting(own);
    }
  };
  ConsoleCapture capture;
  bench.LinkDuplicates();
  EXPECT_TRUE(reached);
  EXPECT_EQ(capture.err, P("ERROR: File \"") + In("b") +
                             P("\" was opened for writing as it was replaced; what that program "
                               "writes to it now is in a file without a name.\n"));
  EXPECT_EQ(capture.out, P("Hard linking 2 duplicate files\n") + Linking("a", "b") +
                             Linking("c", "e") + Done(8));
  EXPECT_FALSE(bench.fake.Exists(In("b_backup")));
  EXPECT_EQ(bench.fake.guardsHeld(), 0);
}

TEST(LinkGuardTest, WhereNoGuardCanBeHadNothingIsLinkedAndTheVolumeIsNamedOnce) {
  // Unheld, a writer that reopens the copy's name during the steps would write to the kept file.
  // A file written to since the comparison is still said to have changed, as the stamps show it
  // before any guard is asked.
  struct Case {
    const char* name;
    bool canGuard;
    bool seesAll;
    const char* line;
  } cases[] = {
      {"no lease granted", false, true,
       "ERROR: The files of \"d\" cannot be held against writers (the file system or this run's "
       "rights grant no lease); their pairs are not linked.\n"},
      {"a lease that does not see every writer", true, false,
       "ERROR: The file system of \"d\" does not show every writer to a lease (an overlay or FUSE "
       "file system); its pairs are not linked.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.fake.canGuard = c.canGuard;
    bench.fake.guardSeesAll = c.seesAll;
    const uint64_t ownB = bench.AddFile(In("b"), "same");
    bench.AddFile(In("a"), "same");
    bench.AddFile(In("c"), "SAME");
    const uint64_t ownE = bench.AddFile(In("e"), "SAME");
    bench.AddFile(In("f"), "same");
    bench.AddPair(In("a"), In("b"), 4);
    bench.AddPair(In("c"), In("e"), 4);
    bench.AddPair(In("a"), In("f"), 4);
    bench.fake.Write(In("e"), "SAMe");
    const Snapshot before = bench.Take();
    ConsoleCapture capture;
    bench.LinkDuplicates();
    EXPECT_EQ(capture.err, P(c.line) + Changed("e"));
    EXPECT_EQ(capture.out, P("Hard linking 3 duplicate files\n") + Linking("a", "b") +
                               Linking("c", "e") + UnableToProcess("c", "e") + Linking("a", "f") +
                               Done(0));
    EXPECT_EQ(bench.IndexOf("b"), ownB);
    EXPECT_EQ(bench.IndexOf("e"), ownE);
    EXPECT_EQ(bench.Take(), before);
  }
}

TEST(LinkGuardTest, TheOtherNamesOfAReplacedFileJoinTheKeptFileInTheSameRun) {
  // b, b1 and b2 are one file, a is a copy: the run ends with one file under all four names, and
  // the old file's space counts once, when its last name goes, unless a name outside keeps it.
  const PathString joined = Linking("a", "b") + NoSpaceFreed("b") + Linking("a", "b1") +
                            NoSpaceFreed("b1") + Linking("a", "b2");
  struct Case {
    const char* name;
    bool canExchange;
    bool nameOutside;
    PathString out;
  } cases[] = {
      {"with a swap", true, false, joined + Done(4)},
      {"without a swap", false, false, joined + Done(4)},
      {"with a name outside the tree", true, true, joined + NoSpaceFreed("b2") + Done(0)},
  };
  const PathString outside = P("e") + kPathSeparator + P("b3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.fake.canExchange = c.canExchange;
    const uint64_t keep = bench.AddFile(In("a"), "same");
    const uint64_t old = bench.AddFile(In("b"), "same");
    bench.fake.AddHardLink(In("b"), In("b1"));
    bench.fake.AddHardLink(In("b"), In("b2"));
    if (c.nameOutside) {
      bench.fake.AddFolder(P("e"));
      bench.fake.AddHardLink(In("b"), outside);
    }
    bench.Search();
    ASSERT_EQ(bench.world.pairList.Count(), 1);
    bench.world.reporter = TextReporter(Verbose);
    ConsoleCapture capture;
    bench.LinkDuplicates();
    EXPECT_EQ(capture.err, P(""));
    EXPECT_EQ(capture.out, P("Hard linking 1 duplicate files\n") + c.out);
    for (const char* name : {"a", "b", "b1", "b2"}) EXPECT_EQ(bench.IndexOf(name), keep) << name;
    for (const char* name : {"b_backup", "b1_backup", "b2_backup"}) {
      EXPECT_FALSE(bench.fake.Exists(In(name))) << name;
    }
    if (c.nameOutside) {
      EXPECT_EQ(bench.fake.Find(outside)->index, old);
      EXPECT_EQ(bench.fake.Find(outside)->content, "same");
    }
    EXPECT_EQ(bench.fake.guardsHeld(), 0);
  }
}

TEST(LinkGuardTest, FilesOfTwoOwnersAreKeptApartAndThoseOfOneAreJoined) {
  struct Case {
    const char* name;
    uint32_t owner;
    uint32_t group;
    bool joined;
  } cases[] = {
      {"one owner and group", 1001, 100, true},
      {"another owner", 1002, 100, false},
      {"another group", 1001, 101, false},
  };
  const PathString apart = P("Files \"") + In("a") + P("\" and \"") + In("b") +
                           P("\" belong to different owners, not linking.\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    const uint64_t keep = bench.AddFile(In("a"), "same");
    const uint64_t own = bench.AddFile(In("b"), "same");
    bench.fake.Find(In("a"))->owner = 1001;
    bench.fake.Find(In("a"))->group = 100;
    bench.fake.Find(In("b"))->owner = c.owner;
    bench.fake.Find(In("b"))->group = c.group;
    bench.Search();
    ASSERT_EQ(bench.world.pairList.Count(), 1);
    ConsoleCapture capture;
    bench.LinkDuplicates();
    EXPECT_EQ(capture.err, P(""));
    EXPECT_EQ(capture.out, P("Hard linking 1 duplicate files\n") +
                               (c.joined ? Linking("a", "b") + Done(4) : apart + Done(0)));
    EXPECT_EQ(bench.IndexOf("b"), c.joined ? keep : own);
    EXPECT_EQ(bench.fake.Find(In("b"))->owner, c.joined ? 1001u : c.owner);
    EXPECT_EQ(bench.faults.calls(FsCall::kLinkIn), c.joined ? 1 : 0);
    EXPECT_EQ(bench.fake.Names().size(), 3u);  // the folder and two names, no backup
  }
}

}  // namespace
}  // namespace ostrabel
