// Sharing the data of pairs over the fake file system: what each pair's end prints, what the total
// counts, and that no name is ever moved, created or deleted.
#include "link/share.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console/text_reporter.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "link_world.h"
#include "run_harness.h"

namespace ostrabel {
namespace {

// Widens a literal to the string type that paths and console text share here, so expected output
// can be joined with + from literals and In(...) names.
PathString P(const char* text) { return Widen(text); }

// Describes the file as it is at the time of the call. A missing path fails the test through
// EXPECT_TRUE but does not stop it.
FileStamp Stamp(FakeFileSystem& fake, const PathString& path) {
  FileInformation info;
  EXPECT_TRUE(fake.DescribePath(path, &info)) << path;
  return StampOf(info);
}

struct Outcome {
  PathString out;
  PathString err;
};

// Shares the pairs (a, b) and (c, e) of four equal files at `level`, after `arrange`, through a
// layer that fails the calls `arm` arms.
Outcome ShareTwoPairs(FakeFileSystem& fake, int32_t level,
                      const std::function<void(FakeFileSystem&)>& arrange,
                      const std::function<void(FaultInjectingFileSystem&)>& arm = nullptr) {
  // Each file holds the four bytes of "same", so a newly shared pair counts 4 bytes and both pairs
  // together 8.
  for (const char* name : {"a", "b", "c", "e"}) fake.AddFile(In(name), "same");
  PairList pairs;
  for (auto pair : {std::make_pair("a", "b"), std::make_pair("c", "e")}) {
    const PathString keep = In(pair.first);
    const PathString replace = In(pair.second);
    // The stamps are taken here, before `arrange` runs, so whatever `arrange` does to a file comes
    // after the comparison as far as the pass can tell.
    pairs.Add(PairEntry{
        Named(keep), Named(replace), 4, PairStamps{Stamp(fake, keep), Stamp(fake, replace)}, {}});
  }
  if (arrange) arrange(fake);
  // The fault layer is built after `arrange`, which works on `fake` directly, so setup calls
  // neither use up an armed fault nor count as calls of the pass.
  FaultInjectingFileSystem faults(fake);
  if (arm) arm(faults);
  TextReporter reporter(level);
  ConsoleCapture capture;
  SharePass(faults, reporter, pairs).ShareDuplicates();
  return Outcome{capture.out, capture.err};
}

// Expected only for a pair that gets as far as the sharing call. A pair refused earlier, for a
// replaced file or a folder that does not open, has its "Unable" line without this one.
PathString Sharing(const char* keep, const char* replace) {
  return P("Sharing ") + In(keep) + P(" and ") + In(replace) + P("\n");
}

// The whole of both streams is compared, so a line that is missing, doubled or out of order fails
// the case.
TEST(SharePassTest, EachPairEndsWithItsLinesAndTheTotalCountsWhatWasNewlyShared) {
  const PathString header = P("Sharing data of 2 duplicate files\n");
  const PathString unable =
      P("Unable to share data of \"") + In("a") + P("\" and \"") + In("b") + P("\"\n");
  // `firstShared` tells whether a and b share data at the end. In the case without sharing
  // support, the pair c and e adds no line to either stream, since the refusal is told once for
  // the file system. In the case of the written copy, "diff" is as long as "same", so the size
  // cannot give the change away.
  struct Case {
    const char* name;
    int32_t level;
    std::function<void(FakeFileSystem&)> arrange;
    PathString out;
    PathString err;
    bool firstShared;
  } cases[] = {
      {"both shared", Normal, nullptr,
       header + Sharing("a", "b") + Sharing("c", "e") + P("Sharing data done, 8 bytes freed.\n"),
       P(""), true},
      {"one shared already, said at /v", Verbose,
       [](FakeFileSystem& fake) {
         // Shares a and b ahead of the pass, so only c and e free space: 4 bytes instead of 8. The
         // count returned in `shared` is not needed. The handle must be closed, as the test later
         // expects no open folders.
         int64_t shared = 0;
         FolderHandle d = fake.OpenFolder(*Named(In("a")).folder);
         ASSERT_TRUE(fake.ShareIn(d, P("a"), d, P("b"), 4, &shared));
         fake.CloseFolder(d);
       },
       header + Sharing("a", "b") + P("  No space freed: \"") + In("a") + P("\" and \"") + In("b") +
           P("\" shared their data already.\n") + Sharing("c", "e") +
           P("Sharing data done, 4 bytes freed.\n"),
       P(""), true},
      {"a file system that cannot share is named once", Normal,
       [](FakeFileSystem& fake) { fake.canShare = false; },
       header + Sharing("a", "b") + P("Sharing data done, 0 bytes freed.\n"),
       P("ERROR: The file system of \"d\" cannot share data between files; its pairs are left "
         "as they are.\n"),
       false},
      {"a copy written to after the comparison", Normal,
       [](FakeFileSystem& fake) { fake.Find(In("b"))->content = "diff"; },
       header + Sharing("a", "b") + unable + Sharing("c", "e") +
           P("Sharing data done, 4 bytes freed.\n"),
       P("ERROR: File \"") + In("b") + P("\" changed since it was compared, not sharing.\n"),
       false},
      {"another file under the name", Normal,
       [](FakeFileSystem& fake) {
         // The new b has the same name, size and bytes as the old one, so comparing contents would
         // not reveal the swap; the stamp taken earlier has to.
         fake.Delete(In("b"));
         fake.AddFile(In("b"), "same");
       },
       header + unable + Sharing("c", "e") + P("Sharing data done, 4 bytes freed.\n"),
       P("ERROR: File \"") + In("b") + P("\" changed since it was compared, not sharing.\n"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fresh;
    Outcome outcome = ShareTwoPairs(fresh, c.level, c.arrange);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(fresh.Share(In("a"), In("b")), c.firstShared);
    // Every name keeps its own file.
    for (const char* name : {"a", "b", "c", "e"}) EXPECT_TRUE(fresh.Exists(In(name))) << name;
    // Different indexes show that a and b are still two files, whether or not they share data, and
    // not two names of one file as hard links would be.
    EXPECT_NE(fresh.Find(In("a"))->index, fresh.Find(In("b"))->index);
    EXPECT_EQ(fresh.openFolders(), 0);
  }
}

TEST(SharePassTest, PairsFoundSharingTheirDataAreNotAskedAgainUnlessWrittenToSince) {
  // As a second run finds them: the comparison found both files of each pair keeping all their
  // data in one place. The copy of the second pair was written to since, with the same bytes.
  FakeFileSystem fake;
  for (const char* name : {"a", "b", "c", "e"}) fake.AddFile(In(name), "same");
  PairList pairs;
  for (auto pair : {std::make_pair("a", "b"), std::make_pair("c", "e")}) {
    int64_t shared = 0;
    FolderHandle d = fake.OpenFolder(*Named(In("a")).folder);
    // Made on `fake` before the fault layer exists, so these two calls are not in the count
    // checked below.
    ASSERT_TRUE(fake.ShareIn(d, P(pair.first), d, P(pair.second), 4, &shared));
    fake.CloseFolder(d);
    const PathString keep = In(pair.first);
    const PathString replace = In(pair.second);
    // The stamps are taken after the sharing, and the last field, true, marks the pair as found
    // sharing already.
    pairs.Add(PairEntry{Named(keep),
                        Named(replace),
                        4,
                        PairStamps{Stamp(fake, keep), Stamp(fake, replace)},
                        {},
                        true});
  }
  // This write comes after e was stamped, so the mark on the second pair no longer suffices and
  // the pass has to ask again.
  fake.Write(In("e"), "same");
  FaultInjectingFileSystem faults(fake);
  // Verbose is needed because the "No space freed" lines are expected at that level.
  TextReporter reporter(Verbose);
  ConsoleCapture capture;
  SharePass(faults, reporter, pairs).ShareDuplicates();
  // The one call is for c and e. It finds nothing new to share, so both pairs print the same kind
  // of lines and only this count tells them apart.
  EXPECT_EQ(faults.calls(FsCall::kShareIn), 1);
  auto already = [](const char* keep, const char* replace) {
    return P("  No space freed: \"") + In(keep) + P("\" and \"") + In(replace) +
           P("\" shared their data already.\n");
  };
  EXPECT_EQ(capture.out, P("Sharing data of 2 duplicate files\n") + Sharing("a", "b") +
                             already("a", "b") + Sharing("c", "e") + already("c", "e") +
                             P("Sharing data done, 0 bytes freed.\n"));
  EXPECT_EQ(capture.err, P(""));
}

// Each case fails one call of the first pair; c and e must still be shared, which gives the total
// of 4 bytes in `rest`.
TEST(SharePassTest, AFailedCallLeavesItsPairAsItWasAndTheNextIsShared) {
  const PathString unable =
      P("Unable to share data of \"") + In("a") + P("\" and \"") + In("b") + P("\"\n");
  const PathString rest = Sharing("c", "e") + P("Sharing data done, 4 bytes freed.\n");
  const PathString code = Format("%u", ErrorCodeOf(FsError::kOther));
  struct Case {
    const char* name;
    std::function<void(FaultInjectingFileSystem&)> arm;
    PathString out;
    PathString err;
  } cases[] = {
      {"the sharing call fails",
       [](FaultInjectingFileSystem& faults) {
         // Only the first sharing call fails, so the call for c and e goes through.
         faults.Arm(FsCall::kShareIn, 1, ErrorCodeOf(FsError::kOther));
       },
       Sharing("a", "b") + unable + rest,
       P("ERROR: Unable to share data: ") + code + Why(ErrorCodeOf(FsError::kOther)) + P("\n")},
      {"the two files are on two volumes",
       [](FaultInjectingFileSystem& faults) {
         faults.Arm(FsCall::kShareIn, 1, ErrorCodeOf(FsError::kCrossDevice));
       },
       Sharing("a", "b") + unable + rest,
       P("ERROR: Files \"") + In("a") + P("\" and \"") + In("b") +
           P("\" are on two file systems, not sharing.\n")},
      {"the folder is no longer the one listed",
       [](FaultInjectingFileSystem& faults) {
         // The first folder opened is that of the kept file, so the error names a, and no
         // "Sharing" line comes before it.
         faults.Arm(FsCall::kOpenFolder, 1, kErrorNotAsListed);
       },
       unable + rest,
       P("ERROR: File \"") + In("a") + P("\" changed since it was compared, not sharing.\n")},
      {"the folder cannot be opened",
       [](FaultInjectingFileSystem& faults) {
         // The second open still belongs to the first pair. By then one folder is open, and the
         // pass must close it on this path too, which the openFolders check below confirms.
         faults.Arm(FsCall::kOpenFolder, 2, ErrorCodeOf(FsError::kOther));
       },
       unable + rest,
       P("ERROR: Unable to share data: ") + code + Why(ErrorCodeOf(FsError::kOther)) + P("\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fake;
    Outcome outcome = ShareTwoPairs(fake, Normal, nullptr, c.arm);
    EXPECT_EQ(outcome.out, P("Sharing data of 2 duplicate files\n") + c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_FALSE(fake.Share(In("a"), In("b")));
    EXPECT_TRUE(fake.Share(In("c"), In("e")));
    EXPECT_NE(fake.Find(In("a"))->index, fake.Find(In("b"))->index);
    EXPECT_EQ(fake.openFolders(), 0);
  }
}

TEST(SharePassTest, ARunAsksToLinkOrToShareNeverBoth) {
  FakeFileSystem fake;
  // The folder exists, so the refusal can only come from the options.
  fake.AddFolder(P("d"));
  for (const std::vector<PathString>& arguments :
       {std::vector<PathString>{P("/c"), P("/l"), P("d")},
        std::vector<PathString>{P("/l"), P("d"), P("-c")}}) {
    // Both orders are tried, once with the option after the folder and spelled -c. The run must
    // end with -1 and print nothing but the error.
    RunResult result = RunInProcess(fake, arguments);
    EXPECT_EQ(result.exitCode, -1);
    EXPECT_EQ(result.out, P(""));
    EXPECT_EQ(result.err, P("ERROR: /c and /l cannot be given together: /c shares the data of "
                            "duplicates and keeps every name its own file, /l replaces them by "
                            "hard links.\n"));
  }
}

}  // namespace
}  // namespace ostrabel
