// The linking and sharing passes where another user swaps names at the very call that acts on
// them, where no file can be held against writers, and where a file's size is not what the file
// system gives back, over the fake file system. Every call must act on the file that was checked,
// and every figure must be what the file system shows.
#include <gtest/gtest.h>

#include <string>

#include "console/text_reporter.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "link/link.h"
#include "link/share.h"
#include "link_world.h"
#include "run_harness.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }

// A name in the folder "o", which the tree does not include: another user's.
PathString Outside(const char* name) { return P("o") + kPathSeparator + P(name); }

// Swaps the files of two names in one step, as RENAME_EXCHANGE does.
void Exchange(FakeFileSystem& fake, const PathString& a, const PathString& b) {
  const PathString aside = a + P(".swap");
  ASSERT_TRUE(fake.Move(a, aside));
  ASSERT_TRUE(fake.Move(b, a));
  ASSERT_TRUE(fake.Move(aside, b));
}

FileStamp Stamp(FakeFileSystem& fake, const PathString& path) {
  FileInformation info;
  EXPECT_TRUE(fake.DescribePath(path, &info)) << path;
  return StampOf(info);
}

PairEntry PairOf(FakeFileSystem& fake, const char* keep, const char* replace, int64_t size,
                 bool sharesData = false) {
  return PairEntry{Named(In(keep)),
                   Named(In(replace)),
                   size,
                   PairStamps{Stamp(fake, In(keep)), Stamp(fake, In(replace))},
                   {},
                   sharesData};
}

// The tree "d" with the pair (a, b) and another user's file of the same bytes outside it.
struct SwapBench {
  SwapBench() : faults(fake), world(faults) {
    fake.AddFile(In("a"), "same");
    fake.AddFile(In("b"), "same");
    fake.AddFile(Outside("x"), "same");
    fake.Find(Outside("x"))->owner = 0;
    outsider = fake.Find(Outside("x"))->index;
    kept = fake.Find(In("a"))->index;
    replaced = fake.Find(In("b"))->index;
    world.pairList.Add(PairOf(fake, "a", "b", 4));
  }
  // Swaps `name` of the tree with the outsider's file once, just before the first call of `at`
  // whose path is `path`.
  void SwapAt(FsCall at, const PathString& path, const char* name) {
    faults.beforeCall = [this, at, path, name](FsCall call, const PathString& callPath) {
      if (call != at || callPath != path || swapped) return;
      swapped = true;
      Exchange(fake, In(name), Outside("x"));
    };
  }
  uint64_t IndexOf(const PathString& path) {
    FakeFileSystem::Data* data = fake.Find(path);
    return data == nullptr ? 0 : data->index;
  }

  FakeFileSystem fake;
  FaultInjectingFileSystem faults;
  LinkWorld world;
  bool swapped = false;
  uint64_t outsider = 0;
  uint64_t kept = 0;
  uint64_t replaced = 0;
};

TEST(TrustTest, TheLinkIsMadeFromTheKeptFileThatWasCheckedNotFromWhatBearsItsName) {
  // The kept file's name is given to the outsider's file just as the link is made.
  SwapBench bench;
  bench.SwapAt(FsCall::kLinkIn, In("a"), "a");
  ConsoleCapture capture;
  bench.world.LinkDuplicates();
  ASSERT_TRUE(bench.swapped);
  // The tree's copy is never the outsider's file, and the outsider's file gets no new name.
  EXPECT_NE(bench.IndexOf(In("b")), bench.outsider);
  EXPECT_EQ(bench.IndexOf(In("b")), bench.replaced);
  EXPECT_FALSE(bench.fake.Exists(In("b_backup")));
  EXPECT_NE(capture.err.find(P("ERROR: File \"") + In("a") +
                             P("\" changed since it was compared, not linking.")),
            PathString::npos)
      << capture.err;
  EXPECT_NE(capture.out.find(P("Hard linking done, 0 bytes saved.")), PathString::npos)
      << capture.out;
  EXPECT_GT(bench.world.reporter.errors(), 0);
}

TEST(TrustTest, TheCopySwappedForAnOutsideFileBeforeItsNameIsGivenToTheKeptFileIsLeftAlone) {
  // The copy's name is given to the outsider's file just before the swap that would put the kept
  // file there: the outsider's file gets no second name in the tree, and nothing of the tree is
  // deleted.
  SwapBench bench;
  bench.SwapAt(FsCall::kExchangeIn, In("b_backup"), "b");
  ConsoleCapture capture;
  bench.world.LinkDuplicates();
  ASSERT_TRUE(bench.swapped);
  FileInformation outsider;
  ASSERT_TRUE(bench.fake.DescribePath(In("b"), &outsider));
  EXPECT_EQ(outsider.identity.index, bench.outsider);
  EXPECT_EQ(outsider.linkCount, 1u);
  EXPECT_EQ(bench.IndexOf(Outside("x")), bench.replaced);
  EXPECT_FALSE(bench.fake.Exists(In("b_backup")));
  EXPECT_NE(capture.err.find(P("ERROR: File \"") + In("b") +
                             P("\" changed since it was compared, not linking.")),
            PathString::npos)
      << capture.err;
  EXPECT_GT(bench.world.reporter.errors(), 0);
}

TEST(TrustTest, ANameSwappedAfterTheReplacementIsReportedChanged) {
  // The replaced name, which shows the kept file by then, is given to the outsider's file just
  // as the backup name is deleted: the pair is reported, and the run's exit code says so.
  SwapBench bench;
  bench.SwapAt(FsCall::kDeleteIn, In("b_backup"), "b");
  ConsoleCapture capture;
  bench.world.LinkDuplicates();
  ASSERT_TRUE(bench.swapped);
  EXPECT_NE(capture.err.find(P("ERROR: File \"") + In("b") +
                             P("\" changed since it was compared, not linking.")),
            PathString::npos)
      << capture.err;
  EXPECT_GT(bench.world.reporter.errors(), 0);
}

TEST(TrustTest, TheShareIsAskedOfTheFilesWhoseIdentitiesWereChecked) {
  // The copy's name is given to the outsider's file between the check and the share.
  SwapBench bench;
  bench.SwapAt(FsCall::kShareIn, In("a"), "b");
  TextReporter reporter(Normal);
  ConsoleCapture capture;
  SharePass(bench.faults, reporter, bench.world.pairList).ShareDuplicates();
  ASSERT_TRUE(bench.swapped);
  // The outsider's file is not made to share the tree's data.
  EXPECT_FALSE(bench.fake.Share(In("a"), In("b")));
  EXPECT_TRUE(bench.fake.Find(In("b"))->sharesWith.empty());
  EXPECT_NE(capture.err.find(P("ERROR: File \"") + In("b") +
                             P("\" changed since it was compared, not sharing.")),
            PathString::npos)
      << capture.err;
  EXPECT_NE(capture.out.find(P("Sharing data done, 0 bytes freed.")), PathString::npos)
      << capture.out;
  EXPECT_GT(reporter.errors(), 0);
}

TEST(TrustTest, NoFileIsLinkedThatCannotBeHeldAgainstWriters) {
  // Without a guard a writer that reopens the copy's name during the replacement writes to the
  // kept file, which an undo would then leave with that edit: such pairs are not linked, and the
  // run says why once for the volume.
  FakeFileSystem fake;
  for (const char* name : {"a", "b", "c", "e"}) fake.AddFile(In(name), "same");
  fake.canGuard = false;
  LinkWorld world(fake);
  world.pairList.Add(PairOf(fake, "a", "b", 4));
  world.pairList.Add(PairOf(fake, "c", "e", 4));
  ConsoleCapture capture;
  world.LinkDuplicates();
  EXPECT_NE(fake.Find(In("a"))->index, fake.Find(In("b"))->index);
  EXPECT_NE(fake.Find(In("c"))->index, fake.Find(In("e"))->index);
  EXPECT_FALSE(fake.Exists(In("b_backup")));
  EXPECT_FALSE(fake.Exists(In("e_backup")));
  EXPECT_EQ(capture.err, P("ERROR: The files of \"d\" cannot be held against writers (the file "
                           "system or this run's rights grant no lease); their pairs are not "
                           "linked.\n"));
  EXPECT_NE(capture.out.find(P("Hard linking done, 0 bytes saved.")), PathString::npos)
      << capture.out;
}

TEST(TrustTest, SharedMeansSharedWithThePartner) {
  // a, b and c hold the same bytes; c is a clone of b, so the comparison found (b, c) keeping
  // all their data in one place. Once b shares a's data, c shares nothing with b any more. b's
  // blocks stay c's, so the first pair gives nothing back; the second gives back c's.
  FakeFileSystem fake;
  for (const char* name : {"a", "b", "c"}) fake.AddFile(In(name), "same");
  fake.Find(In("b"))->sharesWith.insert(fake.Find(In("c"))->index);
  fake.Find(In("c"))->sharesWith.insert(fake.Find(In("b"))->index);
  PairList pairs;
  pairs.Add(PairOf(fake, "a", "b", 4));
  pairs.Add(PairOf(fake, "b", "c", 4, true));
  TextReporter reporter(Normal);
  ConsoleCapture capture;
  SharePass(fake, reporter, pairs).ShareDuplicates();
  EXPECT_TRUE(fake.Share(In("a"), In("b")));
  EXPECT_TRUE(fake.Share(In("a"), In("c")));
  EXPECT_NE(capture.out.find(P("Sharing data done, 4 bytes freed.")), PathString::npos)
      << capture.out;
}

TEST(TrustTest, AReplacedFileCountsWhatTheFileSystemGivesBack) {
  struct Case {
    const char* name;
    int64_t freeable;  // of the replaced file; -1 for its size
    int64_t counted;
  } cases[] = {
      {"an ordinary file counts its size", -1, 65536},
      {"a sparse file counts its data", 4096, 4096},
      {"a clone of a file outside the tree counts nothing", 0, 0},
      {"a file that says more than its size counts its size", 1 << 20, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fake;
    const std::string content(65536, 'x');
    fake.AddFile(In("a"), content);
    fake.AddFile(In("b"), content);
    fake.Find(In("b"))->freeable = c.freeable;
    LinkWorld world(fake);
    world.pairList.Add(PairOf(fake, "a", "b", 65536));
    ConsoleCapture capture;
    world.LinkDuplicates();
    EXPECT_EQ(fake.Find(In("a"))->index, fake.Find(In("b"))->index);
    EXPECT_NE(capture.out.find(P("Hard linking done, ") + Widen(std::to_string(c.counted).c_str()) +
                               P(" bytes saved.")),
              PathString::npos)
        << capture.out;
  }
}

}  // namespace
}  // namespace ostrabel
