// Replacing files by links, listing and the linking pass, over the fake file system with faults
// armed on cue. Every case checks what is left on disk besides what is printed.
#include <gtest/gtest.h>

#include <string>

#include "link/link.h"

#include "console/console.h"
#include "console/text_reporter.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "link_world.h"
#include "run_harness.h"
#include "scan/scan.h"

namespace ostrabel {
namespace {

// Gives narrow literals the character type of paths, so that expected messages can be joined with
// names from In() and compared with the captured output as one PathString.
PathString P(const char* text) { return Widen(text); }

PathBuffer Buffer(const PathString& path) {
  PathBuffer buffer;
  buffer.Assign(path);
  return buffer;
}

// The expected messages spell these codes out as digits, so kCrossDevice has to appear as "hard
// link: 18". A value changed here must be changed in those texts and in their Why() calls too.
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kCrossDevice = 18;
constexpr uint32_t kNotPermitted = 1;
constexpr uint32_t kNotSupported = 95;
constexpr uint32_t kTooManyOpen = 24;

// The code under test reaches the disk through `faults`, which stands in front of `fake`, counts
// calls by kind and fails the armed ones. The helpers and checks go to `fake` directly, so they
// use up no armed fault, trigger no beforeCall hook and do not show in calls(). A call number
// given to Arm therefore counts only what the code under test does.
class LinkTest : public ::testing::Test {
 protected:
  // Other tests of this binary may have left the level set.
  LinkTest() : faults(fake), deduplicator(faults) {}

  // Adds a file with `content` and returns its index, which follows the file's data under any
  // name it gets.
  uint64_t AddFile(const PathString& path, const std::string& content,
                   uint32_t attributes = kAttributeNormal) {
    fake.AddFile(path, content, attributes);
    return fake.Find(path)->index;
  }
  // Adds the pair with both files stamped as they are now, as the comparison that found it would.
  void AddPair(const PathString& keep, const PathString& replace, int64_t size) {
    // Both files must exist by now, and a later change to either counts as made since the
    // comparison. In a chain, f2 is stamped with its own data even for the pair that keeps it,
    // although it may lead to f1 by the time that pair is taken.
    deduplicator.pairList.Add(
        PairEntry{Named(keep), Named(replace), size, PairStamps{Stamp(keep), Stamp(replace)}, {}});
  }
  FileStamp Stamp(const PathString& path) {
    FileInformation info;
    // The expectation is not fatal: for a missing name the test is marked failed, but a stamp of
    // the untouched `info` is still returned.
    EXPECT_TRUE(fake.DescribePath(path, &info)) << path;
    return StampOf(info);
  }
  // Index of the data behind `path`, 0 when the name does not exist.
  uint64_t IndexOf(const PathString& path) {
    FakeFileSystem::Data* data = fake.Find(path);
    // The null check turns a missing name into a failed comparison with an index from AddFile,
    // where a dereference would crash the whole test binary.
    return data == nullptr ? 0 : data->index;
  }

  // The order of these three matters: `faults` is built on `fake` and `deduplicator` on `faults`,
  // and members are constructed in the order they are declared and destroyed in reverse.
  FakeFileSystem fake;
  FaultInjectingFileSystem faults;
  LinkWorld deduplicator;
};

TEST_F(LinkTest, AReplacedNameLeadsToTheKeptFileAndTheBackupIsGone) {
  uint64_t keep = AddFile(In("a"), "same");
  // Both files have the same content, so the time 42 and the missing read-only flag are what show,
  // in the checks below, that b now has the kept file's metadata and not its own.
  fake.Find(In("a"))->lastWriteTime = 42;
  AddFile(In("b"), "same", kAttributeReadOnly);
  ConsoleCapture capture;
  EXPECT_TRUE(deduplicator.ReplaceWithLink(Buffer(In("a")), Buffer(In("b"))));
  EXPECT_EQ(IndexOf(In("b")), keep);
  EXPECT_EQ(fake.Find(In("b"))->lastWriteTime, 42u);
  EXPECT_EQ(fake.Find(In("b"))->attributes, kAttributeNormal);
  EXPECT_FALSE(fake.Exists(In("b_backup")));
  EXPECT_EQ(capture.out, Linking("a", "b"));
  EXPECT_EQ(capture.err, P(""));
}

// What the replaced name shows when ReplaceWithLink returns.
enum class Shows { kKeptFile, kItsOwnFile, kNothing };

// The cases follow the steps of a replacement. The kept file gets a second name, b_backup; that
// name is swapped with b; then b_backup, which now holds the replaced file, is deleted. Where
// swapping is not possible, the second name is renamed over b instead. What an armed deletion hits
// depends on how far the steps got: the kept file's extra name before the swap, the replaced file
// after it.
TEST_F(LinkTest, EveryFailureIsReportedAndNoFileIsLost) {
  const PathString b = In("b");
  const PathString backup = In("b_backup");
  struct Case {
    const char* name;
    // Arms the faults of the case on the test's layers.
    void (*arm)(FakeFileSystem& fake, FaultInjectingFileSystem& faults);
    bool result;
    PathString err;
    Shows replaced;
    Shows left;                 // under the backup name
    uint32_t backupAttributes;  // when the replaced file is left there
    // Of the replaced file under its own name, when it stays there.
    uint32_t ownAttributes = kAttributeReadOnly;
  } cases[] = {
      {"a folder cannot be opened",
       [](FakeFileSystem&, FaultInjectingFileSystem& faults) {
         // The fault falls on the second folder opened, when one is already open. The
         // openFolders() check in the loop then shows that the first was closed on this early way
         // out.
         faults.Arm(FsCall::kOpenFolder, 2, kTooManyOpen);
       },
       false, P("ERROR: Unable to move file to backup: 24") + Why(24) + P("\n"), Shows::kItsOwnFile,
       Shows::kNothing, 0},
      {"the kept file cannot have a name beside the replaced one",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) { fake.linkError = kCrossDevice; },
       false, P("ERROR: Unable to create hard link: 18") + Why(18) + P("\n"), Shows::kItsOwnFile,
       Shows::kNothing, 0},
      {"the two names cannot be swapped",
       [](FakeFileSystem&, FaultInjectingFileSystem& faults) {
         // The link under b_backup exists by the time the swap fails, so it has to be taken away
         // again: the case expects nothing under that name.
         faults.Arm(FsCall::kExchangeIn, 1, kAccessDenied);
       },
       false, P("ERROR: Unable to create hard link: 5") + Why(5) + P("\n"), Shows::kItsOwnFile,
       Shows::kNothing, 0},
      {"the names cannot be swapped, nor the kept file's second name removed",
       [](FakeFileSystem&, FaultInjectingFileSystem& faults) {
         faults.Arm(FsCall::kExchangeIn, 1, kAccessDenied);
         // With the swap refused, the first deletion is the one that cleans up the kept file's
         // second name. Its failure leaves b_backup behind, but as another name of a, so b still
         // has its own data.
         faults.Arm(FsCall::kDeleteIn, 1, kNotPermitted);
       },
       false,
       P("ERROR: Unable to create hard link: 5") + Why(5) +
           P("\n"
             "ERROR: Unable to remove the new link \"") +
           In("b_backup") + P("\": 1") + Why(1) + P("\n"),
       Shows::kItsOwnFile, Shows::kKeptFile, 0},
      {"first deletion fails, the second succeeds",
       [](FakeFileSystem&, FaultInjectingFileSystem& faults) {
         // Here the swap went through, so the first deletion is that of the replaced file under
         // b_backup. The second try comes after the attributes are cleared and succeeds, hence a
         // true result despite the printed error.
         faults.Arm(FsCall::kDeleteIn, 1, kAccessDenied);
       },
       true, P("ERROR: Unable to delete file: 5, trying to change attribute...") + Why(5) + P("\n"),
       Shows::kKeptFile, Shows::kNothing, 0},
      {"both deletions fail",
       [](FakeFileSystem&, FaultInjectingFileSystem& faults) {
         faults.Arm(FsCall::kDeleteIn, 1, kAccessDenied);
         // The attributes were cleared between the two tries, which is why the file left under
         // b_backup is expected to be kAttributeNormal although it was added read-only.
         faults.Arm(FsCall::kDeleteIn, 2, kNotPermitted);
       },
       false,
       P("ERROR: Unable to delete file: 5, trying to change attribute...") + Why(5) +
           P("\n"
             "ERROR: Finally unable to delete file: 1") +
           Why(1) + P("\n"),
       Shows::kKeptFile, Shows::kItsOwnFile, kAttributeNormal},
      {"clearing the attributes fails",
       [](FakeFileSystem&, FaultInjectingFileSystem& faults) {
         faults.Arm(FsCall::kDeleteIn, 1, kAccessDenied);
         // Only the first deletion is armed, so a second one would succeed and leave no backup.
         // Finding the file still there, still read-only, and 95 in the message shows that the
         // replacement gives up once the attributes cannot be cleared.
         faults.Arm(FsCall::kSetAttributesNormalIn, 1, kNotSupported);
       },
       false,
       P("ERROR: Unable to delete file: 5, trying to change attribute...") + Why(5) +
           P("\n"
             "ERROR: Finally unable to delete file: 95") +
           Why(95) + P("\n"),
       Shows::kKeptFile, Shows::kItsOwnFile, kAttributeReadOnly},
      // Where names cannot be swapped, the kept file's second name replaces the later one, which
      // refuses as long as it is read-only.
      {"without a swap, a read-only name is replaced once its attributes are cleared",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) { fake.canExchange = false; }, true,
       P("ERROR: Unable to delete file: 13, trying to change attribute...") + Why(13) + P("\n"),
       Shows::kKeptFile, Shows::kNothing, 0},
      {"without a swap, clearing the attributes fails",
       [](FakeFileSystem& fake, FaultInjectingFileSystem& faults) {
         // The refusal, 13, comes from the fake itself because b is read-only; only the clearing
         // of attributes is armed. b must keep its own file and its read-only flag, and the link
         // made under b_backup must be gone.
         fake.canExchange = false;
         faults.Arm(FsCall::kSetAttributesNormalIn, 1, kNotSupported);
       },
       false,
       P("ERROR: Unable to delete file: 13, trying to change attribute...") + Why(13) +
           P("\n"
             "ERROR: Finally unable to delete file: 95") +
           Why(95) + P("\n"),
       Shows::kItsOwnFile, Shows::kNothing, 0},
      {"without a swap, the replacing rename fails",
       [](FakeFileSystem& fake, FaultInjectingFileSystem& faults) {
         fake.canExchange = false;
         // The armed 5 takes the place of the read-only refusal, 13, on the first rename. The
         // attributes are then cleared and the second rename fails with 1, so b keeps its own file
         // but has lost its read-only flag, as the last value of the case says.
         faults.Arm(FsCall::kRenameOverIn, 1, kAccessDenied);
         faults.Arm(FsCall::kRenameOverIn, 2, kNotPermitted);
       },
       false,
       P("ERROR: Unable to delete file: 5, trying to change attribute...") + Why(5) +
           P("\n"
             "ERROR: Finally unable to delete file: 1") +
           Why(1) + P("\n"),
       Shows::kItsOwnFile, Shows::kNothing, 0, kAttributeNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These hide the fixture's members of the same names. Each case needs fresh layers, since
    // armed faults, call counts, linkError and canExchange would otherwise carry over into the
    // next one.
    FakeFileSystem fake;
    FaultInjectingFileSystem faults(fake);
    LinkWorld deduplicator(faults);
    fake.AddFile(In("a"), "same");
    fake.AddFile(b, "same", kAttributeReadOnly);
    // Taken before the faults are armed: an index follows the data through links and swaps, so
    // these two numbers tell afterwards which file a name leads to.
    const uint64_t keep = fake.Find(In("a"))->index;
    const uint64_t own = fake.Find(b)->index;
    c.arm(fake, faults);
    ConsoleCapture capture;
    EXPECT_EQ(deduplicator.ReplaceWithLink(Buffer(In("a")), Buffer(b)), c.result);
    EXPECT_EQ(capture.err, c.err);
    EXPECT_EQ(capture.out, Linking("a", "b"));
    EXPECT_EQ(fake.Find(In("a"))->index, keep);
    // Holds for the failing cases as well: whichever step fails, the folders opened for the
    // replacement have to be closed when it returns.
    EXPECT_EQ(fake.openFolders(), 0);
    // The replaced name is never without a file.
    ASSERT_TRUE(fake.Exists(b));
    if (c.replaced == Shows::kKeptFile) {
      EXPECT_EQ(fake.Find(b)->index, keep);
    } else {
      EXPECT_EQ(fake.Find(b)->index, own);
      EXPECT_EQ(fake.Find(b)->attributes, c.ownAttributes);
    }
    // Fatal on a mismatch, because the checks below dereference what Find returns for the backup
    // name. The comparison works both ways: a backup that should not be there fails the case too.
    ASSERT_EQ(fake.Exists(backup), c.left != Shows::kNothing);
    if (c.left == Shows::kKeptFile) {
      EXPECT_EQ(fake.Find(backup)->index, keep);
    }
    if (c.left == Shows::kItsOwnFile) {
      // The user's file is still somewhere: under the backup name, if not under its own.
      EXPECT_EQ(fake.Find(backup)->index, own);
      EXPECT_EQ(fake.Find(backup)->content, "same");
      EXPECT_EQ(fake.Find(backup)->attributes, c.backupAttributes);
    }
  }
}

TEST_F(LinkTest, AFolderThatIsNoLongerTheOneScannedIsNeverEntered) {
  // The folder of the later copy was renamed away and another put in its place, with a file of
  // the same name and content: acting on it would touch a file the scan never saw.
  AddFile(In("a"), "same");
  AddFile(P("e") + kPathSeparator + P("b"), "same");
  deduplicator.folderQueue.Add(P("d"));
  deduplicator.folderQueue.Add(P("e"));
  deduplicator.scanOptions.includeSmall = true;
  {
    // Takes up what the scan and the comparison print, so that the capture below holds the output
    // of the linking pass alone. The pair comes from a real scan here, and not from AddPair, so
    // that it carries what the scan recorded about the folders.
    ConsoleCapture quiet;
    deduplicator.ScanFolders();
    deduplicator.FindDuplicates();
  }
  // Without a pair the linking pass would have nothing to refuse and the checks on the stranger
  // would pass for the wrong reason, so the test stops here.
  ASSERT_EQ(deduplicator.pairList.Count(), 1);
  // The fake keeps names by path: the folder's name goes, and a new folder comes with the file.
  fake.Move(P("e"), P("e.old"));
  uint64_t stranger = AddFile(P("e") + kPathSeparator + P("b"), "same");
  ConsoleCapture capture;
  deduplicator.LinkDuplicates();
  const PathString b = P("e") + kPathSeparator + P("b");
  EXPECT_EQ(capture.err,
            P("ERROR: File \"") + b + P("\" changed since it was compared, not linking.\n"));
  EXPECT_EQ(IndexOf(b), stranger);
  // The refusal has to come before the first change on disk: not even the kept file's second name
  // may be made in the new folder.
  EXPECT_EQ(faults.calls(FsCall::kLinkIn), 0);
  // The closing line is printed even though the only pair was refused, with a total of 0. A pass
  // without pairs, by contrast, prints no total.
  EXPECT_NE(capture.out.find(P("Hard linking done, 0 bytes saved.")), PathString::npos);
}

TEST_F(LinkTest, AnExistingBackupNameStopsTheReplacementBeforeAnythingChanges) {
  AddFile(In("a"), "same");
  uint64_t own = AddFile(In("b"), "same");
  uint64_t bystander = AddFile(In("b_backup"), "someone else's file");
  ConsoleCapture capture;
  EXPECT_FALSE(deduplicator.ReplaceWithLink(Buffer(In("a")), Buffer(In("b"))));
  EXPECT_EQ(capture.err, P("ERROR: Unable to move file to backup: 17") + Why(17) + P("\n"));
  EXPECT_EQ(IndexOf(In("b")), own);
  EXPECT_EQ(IndexOf(In("b_backup")), bystander);
  // The failed link must not lead into the clean-up that follows a failed swap: the name b_backup
  // belongs to the bystander here, and deleting it would destroy a file the replacement never
  // made.
  EXPECT_EQ(faults.calls(FsCall::kExchangeIn), 0);
  EXPECT_EQ(faults.calls(FsCall::kDeleteIn), 0);
}

TEST_F(LinkTest, ABackupNameThatWouldNotFitIsRefusedBeforeAnythingChanges) {
  // The path to replace fits while its backup name does not: kPathCapacity - 4 characters and "_b"
  // make kPathCapacity - 2, and "_backup" adds 7 more, which gives kPathCapacity + 5. Neither file
  // exists, so the refusal rests on the length alone.
  const PathString longest(kPathCapacity - 1 - 3, 'x');
  const PathString keep = P("a");
  const PathString replace = longest + P("_b");
  ConsoleCapture capture;
  EXPECT_FALSE(deduplicator.ReplaceWithLink(Buffer(keep), Buffer(replace)));
  EXPECT_EQ(capture.err, P("ERROR: Backup name for \"") + replace + P("\" is too long\n"));
  EXPECT_EQ(faults.calls(FsCall::kLinkIn), 0);
}

TEST_F(LinkTest, ListingShowsEveryPairInOrderAndKeepsThemForLinking) {
  ConsoleCapture capture;
  deduplicator.ListDuplicates();
  EXPECT_EQ(capture.out, P("No duplicates to list.\n"));

  capture.out.clear();
  // These pairs name files that were never added and carry no stamps: listing works from the pair
  // list alone. In("b") ends one pair and begins the next, and both lines must appear.
  deduplicator.pairList.Add(In("a"), In("b"), 1024);
  deduplicator.pairList.Add(In("b"), In("c"), 1024);
  // Larger than 4294967295, the most an unsigned 32-bit number holds, so a size cut down on its
  // way to the output would show here.
  deduplicator.pairList.Add(In("x"), In("y"), 5000000000LL);
  deduplicator.ListDuplicates();
  EXPECT_EQ(capture.out, P("Result of duplicate analysis:\n") + P("1024 bytes: ") + In("a") +
                             P(" = ") + In("b") + P("\n") + P("1024 bytes: ") + In("b") + P(" = ") +
                             In("c") + P("\n") + P("5000000000 bytes: ") + In("x") + P(" = ") +
                             In("y") + P("\n"));
  EXPECT_EQ(deduplicator.pairList.Count(), 3);
  EXPECT_EQ(capture.err, P(""));

  // A listing longer than is written at once: every line once, in order, whole.
  capture.out.clear();
  // The first listing left its three pairs in the list, so they come again ahead of the 2000 new
  // ones.
  PathString expected = P("Result of duplicate analysis:\n") + P("1024 bytes: ") + In("a") +
                        P(" = ") + In("b") + P("\n") + P("1024 bytes: ") + In("b") + P(" = ") +
                        In("c") + P("\n") + P("5000000000 bytes: ") + In("x") + P(" = ") + In("y") +
                        P("\n");
  for (int i = 0; i < 2000; ++i) {
    // Forty filler characters a name make the listing more than 80,000 characters long, and the
    // running number makes a lost, repeated or misplaced line show up in the comparison.
    const std::string name = "copy-" + std::to_string(i) + std::string(40, 'n');
    deduplicator.pairList.Add(In("a"), In(name.c_str()), i);
    expected += Format("%i bytes: ", i) + In("a") + P(" = ") + In(name.c_str()) + P("\n");
  }
  deduplicator.ListDuplicates();
  EXPECT_EQ(capture.out, expected);
}

TEST_F(LinkTest, WithNoPairsTheLinkingPassSaysSoAndPrintsNoTotal) {
  ConsoleCapture capture;
  deduplicator.LinkDuplicates();
  EXPECT_EQ(capture.out, P("No files found for linking\n"));
  EXPECT_EQ(faults.calls(FsCall::kLinkIn), 0);
}

TEST_F(LinkTest, AChainOfPairsLeavesEveryNameOnTheFirstFile) {
  uint64_t first = AddFile(In("f1"), "same");
  for (const char* name : {"f2", "f3", "f4"}) AddFile(In(name), "same");
  AddPair(In("f1"), In("f2"), 4);
  // By the time this pair is taken, f2 leads to f1's data and no longer matches the stamp taken
  // here. The pass has to know that change as its own, or it would refuse f3 and f4 as changed.
  AddPair(In("f2"), In("f3"), 4);
  AddPair(In("f3"), In("f4"), 4);
  ConsoleCapture capture;
  deduplicator.ListDuplicates();
  // Drops the listing, which was called only to show that it leaves the pairs in place for the
  // pass that follows.
  capture.out.clear();
  deduplicator.LinkDuplicates();
  // 12 bytes are three pairs of 4. The pairs are linked in the order they were added, so f4 gets
  // to f1's data through f3, which got there through f2.
  EXPECT_EQ(capture.out, P("Hard linking 3 duplicate files\n") + Linking("f1", "f2") +
                             Linking("f2", "f3") + Linking("f3", "f4") +
                             P("Hard linking done, 12 bytes saved.\n"));
  EXPECT_EQ(capture.err, P(""));
  for (const char* name : {"f2", "f3", "f4"}) EXPECT_EQ(IndexOf(In(name)), first) << name;
  EXPECT_EQ(fake.Names().size(), 5u);  // the folder and four names, no backup
  // Unlike listing, linking uses the pairs up.
  EXPECT_EQ(deduplicator.pairList.Count(), 0);
}

TEST_F(LinkTest, AFailedLinkInAChainRestoresTheFileSoTheNextPairIsLinked) {
  uint64_t first = AddFile(In("f1"), "same");
  uint64_t second = AddFile(In("f2"), "same");
  AddFile(In("f3"), "same");
  AddPair(In("f1"), In("f2"), 1000);
  AddPair(In("f2"), In("f3"), 1000);
  // Only the first link fails. The second pair's link is the second call of its kind and goes
  // through, so f3 ends on f2's own data and not on f1's.
  faults.Arm(FsCall::kLinkIn, 1, kCrossDevice);
  ConsoleCapture capture;
  deduplicator.LinkDuplicates();
  // The total counts only the pair that was linked.
  EXPECT_EQ(capture.out, P("Hard linking 2 duplicate files\n") + Linking("f1", "f2") +
                             UnableToProcess("f1", "f2") + Linking("f2", "f3") +
                             P("Hard linking done, 1000 bytes saved.\n"));
  EXPECT_EQ(capture.err, P("ERROR: Unable to create hard link: 18") + Why(18) + P("\n"));
  EXPECT_EQ(IndexOf(In("f1")), first);
  EXPECT_EQ(IndexOf(In("f2")), second);
  EXPECT_EQ(IndexOf(In("f3")), second);
  EXPECT_FALSE(fake.Exists(In("f2_backup")));
}

TEST_F(LinkTest, AKeptFileLeftWithASecondNameStillLetsTheNextPairLink) {
  // The first swap fails and the kept file's second name cannot be removed again: f2 still
  // shows its own file, and the pair that keeps f2 links f3 to it.
  uint64_t first = AddFile(In("f1"), "same");
  uint64_t second = AddFile(In("f2"), "same");
  AddFile(In("f3"), "same");
  AddPair(In("f1"), In("f2"), 1000);
  AddPair(In("f2"), In("f3"), 1000);
  faults.Arm(FsCall::kExchangeIn, 1, kAccessDenied);
  // Hits the removal of f2_backup after the failed swap. The fault is then used up, and the second
  // pair can delete f3_backup as usual.
  faults.Arm(FsCall::kDeleteIn, 1, kNotPermitted);
  ConsoleCapture capture;
  deduplicator.LinkDuplicates();
  EXPECT_EQ(capture.out, P("Hard linking 2 duplicate files\n") + Linking("f1", "f2") +
                             UnableToProcess("f1", "f2") + Linking("f2", "f3") +
                             P("Hard linking done, 1000 bytes saved.\n"));
  EXPECT_EQ(capture.err, P("ERROR: Unable to create hard link: 5") + Why(5) +
                             P("\n"
                               "ERROR: Unable to remove the new link \"") +
                             In("f2_backup") + P("\": 1") + Why(1) + P("\n"));
  EXPECT_EQ(IndexOf(In("f2_backup")), first);
  EXPECT_EQ(IndexOf(In("f2")), second);
  EXPECT_EQ(IndexOf(In("f3")), second);
}

TEST_F(LinkTest, AKeptFileWrittenToWhileItIsLinkedStopsTheRestOfItsChain) {
  // Another program writes to f1 while f2 is being linked to it: f2 then shows f1's new bytes,
  // which f3 was never compared with. Both names are said to have changed: the check after the
  // replacement finds f1 written to.
  uint64_t first = AddFile(In("f1"), "same");
  AddFile(In("f2"), "same");
  uint64_t third = AddFile(In("f3"), "same");
  AddPair(In("f1"), In("f2"), 4);
  AddPair(In("f2"), In("f3"), 4);
  // By the time f2_backup is deleted, f2 already leads to f1, so the write comes too late to stop
  // the first pair. Its new bytes have the same length as the old, and what gives it away is the
  // last-write time.
  faults.beforeCall = [this](FsCall kind, const PathString& path) {
    if (kind == FsCall::kDeleteIn && path == In("f2_backup")) {
      fake.Find(In("f1"))->content = "SAME";
      fake.Find(In("f1"))->lastWriteTime = 7;
    }
  };
  ConsoleCapture capture;
  deduplicator.LinkDuplicates();
  EXPECT_EQ(capture.err, P("ERROR: File \"") + In("f1") +
                             P("\" changed since it was compared, not linking.\n") +
                             P("ERROR: File \"") + In("f2") +
                             P("\" changed since it was compared, not linking.\n"));
  EXPECT_EQ(IndexOf(In("f2")), first);
  // f3 must keep its own data: linking it to f2 would replace "same" by the "SAME" that f2 now
  // shows.
  EXPECT_EQ(IndexOf(In("f3")), third);
  EXPECT_EQ(fake.Find(In("f3"))->content, "same");
}

TEST_F(LinkTest, QuietLinkingPrintsNothingButErrors) {
  uint64_t first = AddFile(In("a"), "same");
  AddFile(In("b"), "same");
  AddFile(In("c"), "same");
  AddPair(In("a"), In("b"), 4);
  AddPair(In("a"), In("c"), 4);
  // The second link belongs to the pair of a and c, so the quiet pass has one success and one
  // failure. Neither the progress lines nor the total may show, while the error still has to.
  faults.Arm(FsCall::kLinkIn, 2, kAccessDenied);
  deduplicator.reporter = TextReporter(Quiet);
  ConsoleCapture capture;
  deduplicator.ListDuplicates();
  deduplicator.LinkDuplicates();
  EXPECT_EQ(capture.out, P(""));
  EXPECT_EQ(capture.err, P("ERROR: Unable to create hard link: 5") + Why(5) + P("\n"));
  EXPECT_EQ(IndexOf(In("b")), first);
  EXPECT_NE(IndexOf(In("c")), first);
}

TEST_F(LinkTest, ABackupLeftBehindInAChainStillLetsTheNextPairLink) {
  // f2 is linked to f1, but its backup cannot be deleted: f2 is f1's file all the same, and the
  // pair that keeps f2 must find it so.
  uint64_t first = AddFile(In("f1"), "same");
  uint64_t second = AddFile(In("f2"), "same");
  AddFile(In("f3"), "same");
  AddPair(In("f1"), In("f2"), 4);
  AddPair(In("f2"), In("f3"), 4);
  faults.Arm(FsCall::kDeleteIn, 1, kAccessDenied);
  faults.Arm(FsCall::kDeleteIn, 2, kAccessDenied);
  ConsoleCapture capture;
  deduplicator.LinkDuplicates();
  // 4 bytes and not 8: f2 was linked, but its old data still takes up space under f2_backup, so
  // the first pair counts as not processed and adds nothing to the total.
  EXPECT_EQ(capture.out, P("Hard linking 2 duplicate files\n") + Linking("f1", "f2") +
                             UnableToProcess("f1", "f2") + Linking("f2", "f3") +
                             P("Hard linking done, 4 bytes saved.\n"));
  EXPECT_EQ(capture.err, P("ERROR: Unable to delete file: 5, trying to change attribute...") +
                             Why(5) +
                             P("\n"
                               "ERROR: Finally unable to delete file: 5") +
                             Why(5) + P("\n"));
  EXPECT_EQ(IndexOf(In("f2")), first);
  // f3 follows f2 to f1's data. A pass that took f2 for unchanged after the reported failure would
  // find that it no longer matches its stamp and refuse this pair.
  EXPECT_EQ(IndexOf(In("f3")), first);
  EXPECT_EQ(IndexOf(In("f2_backup")), second);
}

// What a name holds when a replacement ends: the kept file, its own file with some content, or
// nothing at all.
struct Holds {
  Shows shows;
  std::string content;
};

// Each case stamps both files, makes its change and then asks for the replacement. Most changes
// come before the call and must stop it before b is touched; the last three come from a hook
// during the call, after the swap, and have to be undone by swapping back.
TEST_F(LinkTest, AFileChangedSinceItWasComparedIsNeverReplaced) {
  const PathString a = In("a");
  const PathString b = In("b");
  const PathString backup = In("b_backup");
  const PathString changedA =
      P("ERROR: File \"") + a + P("\" changed since it was compared, not linking.\n");
  const PathString changedB =
      P("ERROR: File \"") + b + P("\" changed since it was compared, not linking.\n");
  // Changes made after the comparison stamped both files.
  using Change = void (*)(FakeFileSystem & fake, FaultInjectingFileSystem & faults);
  struct Case {
    const char* name;
    Change change;
    PathString err;
    Holds replaced;
    Holds left;  // under the backup name; kNothing when none is left
  } cases[] = {
      {"the replaced file was rewritten",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) {
         fake.Find(In("b"))->content = "SAME";
         fake.Find(In("b"))->lastWriteTime = 200;
       },
       changedB,
       {Shows::kItsOwnFile, "SAME"},
       {Shows::kNothing, ""}},
      {"the replaced file was rewritten and its last-write time put back",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) {
         fake.Find(In("b"))->content = "SAMe";
         // Content and change time differ while the last-write time stays at 100 and the size at 4
         // bytes, so a check of size and last-write time alone would miss this.
         fake.Find(In("b"))->changeTime = 999;
       },
       changedB,
       {Shows::kItsOwnFile, "SAMe"},
       {Shows::kNothing, ""}},
      {"the replaced file grew, within one tick of the clock",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) {
         // No time is touched; the size, 14 bytes in place of 4, is what gives the change away.
         fake.Find(In("b"))->content = "same, and more";
       },
       changedB,
       {Shows::kItsOwnFile, "same, and more"},
       {Shows::kNothing, ""}},
      {"the kept file was rewritten",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) {
         fake.Find(In("a"))->content = "SAME";
         fake.Find(In("a"))->lastWriteTime = 200;
       },
       changedA,
       {Shows::kItsOwnFile, "same"},
       {Shows::kNothing, ""}},
      {"both were rewritten",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) {
         // The contents stay equal, yet both files count as changed: a new time alone is enough to
         // refuse. Both names must be reported, the kept one first, so the check may not stop at
         // the first mismatch.
         fake.Find(In("a"))->lastWriteTime = 200;
         fake.Find(In("b"))->lastWriteTime = 200;
       },
       changedA + changedB,
       {Shows::kItsOwnFile, "same"},
       {Shows::kNothing, ""}},
      {"the replaced name was given to another file",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) {
         // The new b has the content and the last-write time of the old one; what differs is that
         // it is another file.
         fake.Move(In("b"), In("b.old"));
         fake.AddFile(In("b"), "same");
         fake.Find(In("b"))->lastWriteTime = 100;
       },
       changedB,
       {Shows::kItsOwnFile, "same"},
       {Shows::kNothing, ""}},
      {"the replaced file is gone",
       [](FakeFileSystem& fake, FaultInjectingFileSystem&) { fake.Delete(In("b")); },
       changedB,
       {Shows::kNothing, ""},
       {Shows::kNothing, ""}},
      {"it was written to under its backup name, through a handle still open",
       [](FakeFileSystem& fake, FaultInjectingFileSystem& faults) {
         // Runs just before the file is looked at under its backup name, when the swap has been
         // made. The late bytes must survive: b has to get its own file back, with them in it, and
         // b_backup has to go.
         faults.beforeCall = [&fake](FsCall kind, const PathString& path) {
           if (kind == FsCall::kDescribeIn && path == In("b_backup")) {
             fake.Find(path)->content = "same + written late";
           }
         };
       },
       changedB,
       {Shows::kItsOwnFile, "same + written late"},
       {Shows::kNothing, ""}},
      {"written to under its backup name, and the kept file's second name cannot be removed",
       [](FakeFileSystem& fake, FaultInjectingFileSystem& faults) {
         faults.beforeCall = [&fake](FsCall kind, const PathString& path) {
           // b_backup leads to the kept file until the swap, and again after a swap back. The
           // comparison of indexes keeps the hook from changing a's time at those moments, which
           // would make a look changed as well.
           if (kind == FsCall::kDescribeIn && path == In("b_backup") &&
               fake.Find(path)->index != fake.Find(In("a"))->index) {
             fake.Find(path)->lastWriteTime = 300;
           }
         };
         // The names have been swapped back by the time of this first deletion, so what stays
         // under b_backup is the kept file's second name, and b has its own file.
         faults.Arm(FsCall::kDeleteIn, 1, kAccessDenied);
       },
       changedB + P("ERROR: Unable to remove the new link \"") + In("b_backup") + P("\": 5") +
           Why(5) + P("\n"),
       {Shows::kItsOwnFile, "same"},
       {Shows::kKeptFile, "same"}},
      {"written to under its backup name, and it cannot be swapped back",
       [](FakeFileSystem& fake, FaultInjectingFileSystem& faults) {
         faults.beforeCall = [&fake](FsCall kind, const PathString& path) {
           if (kind == FsCall::kDescribeIn && path == In("b_backup") &&
               fake.Find(path)->index != fake.Find(In("a"))->index) {
             fake.Find(path)->lastWriteTime = 300;
           }
         };
         // The first swap puts the link in place and the second is the one meant to undo it. When
         // that fails, b stays on the kept file and the changed file remains under b_backup, so
         // its data is still on disk.
         faults.Arm(FsCall::kExchangeIn, 2, kAccessDenied);
       },
       changedB + P("ERROR: Unable to move backup back to \"") + In("b") + P("\": 5") + Why(5) +
           P("\n"),
       {Shows::kKeptFile, "same"},
       {Shows::kItsOwnFile, "same"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fake;
    FaultInjectingFileSystem faults(fake);
    LinkWorld deduplicator(faults);
    fake.AddFile(a, "same");
    fake.AddFile(b, "same");
    fake.Find(a)->lastWriteTime = 100;
    fake.Find(b)->lastWriteTime = 100;
    const uint64_t keep = fake.Find(a)->index;
    FileInformation infoA;
    FileInformation infoB;
    fake.DescribePath(a, &infoA);
    fake.DescribePath(b, &infoB);
    const PairStamps compared{StampOf(infoA), StampOf(infoB)};
    PairEntry pair{Named(a), Named(b), 4, compared, {}};
    // Must come after the stamps are taken and the pair is built; made earlier, the change would
    // be part of what was compared and nothing would be refused.
    c.change(fake, faults);
    ConsoleCapture capture;
    PairStamps after;
    // This form is given the stamps to check against, which the form taking two paths is not. A
    // refused replacement still prints its linking line, as the check of the output below expects.
    EXPECT_FALSE(deduplicator.ReplaceWithLink(pair, compared, &after));
    EXPECT_EQ(capture.err, c.err);
    EXPECT_EQ(capture.out, Linking("a", "b"));
    EXPECT_EQ(fake.Find(a)->index, keep);
    const struct {
      const PathString& path;
      const Holds& holds;
    } names[] = {{b, c.replaced}, {backup, c.left}};
    for (const auto& name : names) {
      SCOPED_TRACE(name.path);
      FakeFileSystem::Data* data = fake.Find(name.path);
      if (name.holds.shows == Shows::kNothing) {
        EXPECT_EQ(data, nullptr);
        continue;
      }
      ASSERT_NE(data, nullptr);
      // Compared with the kept file's index and not with b's original one, since in one case b is
      // given to another file, which then counts as its own. The content check below tells which
      // bytes it holds.
      EXPECT_EQ(data->index == keep, name.holds.shows == Shows::kKeptFile);
      EXPECT_EQ(data->content, name.holds.content);
    }
  }
}

}  // namespace
}  // namespace ostrabel
