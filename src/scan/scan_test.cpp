/*
 * Checks a folder scan from the entries a file system reports to the candidates and console lines
 * that come out. A test fills a FakeFileSystem, puts a ScanWorld over it, sets the options, then
 * either hands single entries to ProcessEntry or queues folders and calls ScanFolders. The results
 * stay in the world's file list and in a ConsoleCapture, which has to exist before the scan
 * prints. Where a call has to fail, or the searches have to be recorded, a
 * FaultInjectingFileSystem goes between the fake and the scan. Two tests run the whole program
 * through RunInProcess, to see the exit code too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "scan/scan.h"

#include "console/console.h"
#include "console/text_reporter.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "run_harness.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }
// A path of ASCII characters, for a message.
std::string Narrow(const PathString& path) { return std::string(path.begin(), path.end()); }
// Uses kPathSeparator rather than a literal slash, so the expected paths hold on each platform.
PathString Joined(const char* a, const char* b) { return P(a) + kPathSeparator + P(b); }

// One scan over a file system, with the lists it reads and fills, printing at the Debug level.
struct ScanWorld {
  explicit ScanWorld(FileSystem& fileSystem) : fileSystem(fileSystem) {}
  // The scan may be a temporary: what it finds goes into this world's lists, which the tests read
  // after it is gone. Options are set before this call.
  FolderScan Scan() { return FolderScan(fileSystem, options, reporter, folderQueue, fileList); }

  // Only a reference, so the file system or the wrapper around it must outlive the world.
  FileSystem& fileSystem;
  ScanOptions options;
  // The tests compare the "Found file" and "ignoring" lines, so the reporter has to let debug
  // output through.
  TextReporter reporter{Debug};
  FolderQueue folderQueue;
  FileList fileList;
};

class ScanTest : public ::testing::Test {
 protected:
  // Declared before the world, which refers to it: members are built in this order and destroyed
  // in the reverse one.
  FakeFileSystem fake;
  ScanWorld world{fake};
};

// The size comes in two 32-bit halves: sizeHigh 1 and sizeLow 100 mean 4294967296 + 100 bytes. The
// fixed name "f" is the one the tests expect back in paths and messages.
DirectoryEntry FileEntry(uint32_t attributes, uint32_t sizeLow, uint32_t sizeHigh = 0) {
  DirectoryEntry entry;
  entry.name = P("f");
  entry.attributes = attributes;
  entry.sizeLow = sizeLow;
  entry.sizeHigh = sizeHigh;
  return entry;
}

// The cases pin the order of the rules: hidden, then size, then system. The same hidden system
// file of 100 bytes is refused as hidden without switches, as too small with "h", as a system file
// with "hm", and becomes a candidate only with "hms". The usual least size is 1024: 1023 is
// refused, 1024 is taken.
TEST_F(ScanTest, TheFirstRuleThatAppliesDecidesAFile) {
  const uint32_t hiddenSystem = kAttributeHidden | kAttributeSystem;
  struct Case {
    const char* switches;  // h, m, s
    DirectoryEntry entry;
    const char* line;  // the decision's debug line, "" for none
    bool candidate;
  } cases[] = {
      {"", FileEntry(hiddenSystem, 100), "ignoring file, hidden attribute is set", false},
      {"h", FileEntry(hiddenSystem, 100), "ignoring file, is too small.", false},
      {"hm", FileEntry(hiddenSystem, 100), "ignoring file, system attribute is set", false},
      {"hms", FileEntry(hiddenSystem, 100), "", true},
      {"", FileEntry(kAttributeHidden, 0), "ignoring file, hidden attribute is set", false},
      {"h", FileEntry(kAttributeHidden, 0), "", false},  // empty: dropped without a line
      {"ms", FileEntry(kAttributeSystem, 0), "", false},
      {"", FileEntry(kAttributeNormal, 1023), "ignoring file, is too small.", false},
      {"", FileEntry(kAttributeNormal, 1024), "", true},
      {"", FileEntry(kAttributeNormal, 100, 1), "", true},  // high half 1: never too small
      {"m", FileEntry(kAttributeNormal, 1), "", true},
      {"", FileEntry(kAttributeReparsePoint, 2048), "", true},  // junction rule: folders only
  };
  // Each case gets its own file system and world, so no candidate or option carries over to the
  // next.
  for (const Case& c : cases) {
    FakeFileSystem fs;
    ScanWorld d(fs);
    std::string switches = c.switches;
    d.options.includeHidden = switches.find('h') != std::string::npos;
    d.options.includeSmall = switches.find('m') != std::string::npos;
    d.options.includeSystem = switches.find('s') != std::string::npos;
    PathBuffer folder;
    folder.Assign(P("dir"));
    ConsoleCapture capture;
    d.Scan().ProcessEntry(folder, c.entry);
    PathString out = capture.out;
    size_t firstLineEnd = out.find('\n');
    // The first line is the "Found file" line, and what follows it is the decision. Without any
    // newline, npos + 1 wraps to 0 and the whole output is compared, so unexpected text still
    // shows up.
    PathString decision = out.substr(firstLineEnd + 1);
    std::string label = switches + "/" + std::to_string(c.entry.sizeLow);
    EXPECT_EQ(decision, *c.line ? P("    ") + P(c.line) + P("\n") : PathString()) << label;
    // An ASSERT, because the block below pops an entry that must be there.
    ASSERT_EQ(d.fileList.Count(), c.candidate ? 1 : 0) << label;
    if (c.candidate) {
      PathBuffer path;
      int64_t size = 0;
      d.fileList.Pop(&path, &size);
      EXPECT_EQ(path.str(), Joined("dir", "f")) << label;
      // Compared as 64 bits: for the case with high half 1 this expects 4294967396, so a scan that
      // lost the high half would fail here.
      EXPECT_EQ(size, c.entry.size()) << label;
    }
  }
}

TEST_F(ScanTest, FoundFileLineNamesEveryAttributeWordInItsOrder) {
  // Twelve attribute bits, one for each word in the expected line. The words come out in
  // alphabetical order, not in the order of the bits, and the size is 1 * 4294967296 + 5.
  DirectoryEntry entry = FileEntry(
      0x4000 | 0x1000 | 0x800 | 0x400 | 0x200 | 0x100 | 0x80 | 0x20 | 0x10 | 0x4 | 0x2 | 0x1, 5, 1);
  ConsoleCapture capture;
  world.Scan().DumpEntry(entry);
  EXPECT_EQ(capture.out, P("    Found file \"f\" (Size=4294967301,ARCHIVE COMPRESSED DIRECTORY "
                           "ENCRYPTED HIDDEN NORMAL OFFLINE READONLY REPARSE_POINT SPARSE SYSTEM "
                           "TEMP )\n"));
}

// With a folder of kPathCapacity - 4 characters, "name" needs 1 + 4 more and ends at kPathCapacity
// + 1, which is too long. "s" ends at kPathCapacity - 2, but the separator and "*" of its search
// pattern bring that to kPathCapacity, which no longer fits. So a subfolder is refused when it is
// met, not later when it would be read.
TEST_F(ScanTest, APathThatDoesNotFitIsReportedAndSkipped) {
  PathString longFolder(kPathCapacity - 4, 'd');
  PathBuffer folder;
  ASSERT_TRUE(folder.Assign(longFolder));
  DirectoryEntry file = FileEntry(kAttributeNormal, 2000);
  file.name = P("name");
  DirectoryEntry sub = FileEntry(kAttributeDirectory, 0);
  sub.name = P("s");  // fits, but its own search pattern would not
  // Without recursion the subfolder would not be queued anyway, and the empty queue below would
  // prove nothing.
  world.options.recursive = true;
  ConsoleCapture capture;
  FolderScan scan = world.Scan();
  scan.ProcessEntry(folder, file);
  scan.ProcessEntry(folder, sub);
  // Both messages name the entry and its folder separately, since the joined path is what could
  // not be built.
  EXPECT_EQ(capture.err, P("ERROR: Path too long, skipping \"name\" in \"") + longFolder +
                             P("\"\nERROR: Path too long, skipping \"s\" in \"") + longFolder +
                             P("\"\n"));
  EXPECT_EQ(world.fileList.Count(), 0);
  EXPECT_EQ(world.folderQueue.Count(), 0);
}

// A folder whose search cannot start costs only its own content: a.bin and c.bin are still found,
// b.bin is not, and the run goes on to the comparison. The exit code 1 still tells the caller that
// something was left out.
TEST_F(ScanTest, AFolderThatCannotBeReadIsReportedAndTheScanGoesOn) {
  fake.AddFile(Joined("root", "a.bin"), std::string(2000, 'a'));
  fake.AddFile(Joined("root", "locked") + kPathSeparator + P("b.bin"), std::string(2000, 'b'));
  fake.AddFile(Joined("root", "open") + kPathSeparator + P("c.bin"), std::string(2000, 'c'));
  FaultInjectingFileSystem faulty(fake);
  // The path to arm is the search pattern, folder plus separator plus "*", because that is what
  // the call receives. Other searches pass through to the fake.
  faulty.ArmPath(FsCall::kFindFirstIn, Joined("root", "locked") + kPathSeparator + P("*"), 13);
  RunResult result = RunInProcess(faulty, {P("/r"), P("root")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, P("ERROR: Unable to read folder content. Skipping \"") +
                            Joined("root", "locked") + P("\" -> [13] ") + SystemErrorText(13) +
                            P("\n"));
  EXPECT_NE(result.out.find(P("Found 2 Files in folders, comparing relevant files.\n")),
            PathString::npos)
      << result.out;
  // Asked of the fake, where the searches are really opened: each one that started must also have
  // been closed.
  EXPECT_EQ(fake.openSearches(), 0);
}

TEST_F(ScanTest, AnEnumerationThatFailsEndsTheRunWithItsCode) {
  fake.AddFile(Joined("root", "a.bin"), std::string(2000, 'a'));
  fake.AddFile(Joined("root", "b.bin"), std::string(2000, 'b'));
  FaultInjectingFileSystem faulty(fake);
  // The first entry comes from the call that opens the search, so the third kFindNext is the one
  // that would deliver b.bin.
  faulty.Arm(FsCall::kFindNext, 3, 5);  // ".", "..", "a.bin", then the failure
  RunResult result = RunInProcess(faulty, {P("root")});
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.err,
            P("ERROR: FindNextFile error. Error is 5 while reading \"root\"\n -> [5] ") +
                SystemErrorText(5) + P("\n"));
  // Neither the count of files nor the closing message may appear, which shows that the run
  // stopped before comparing.
  EXPECT_EQ(result.out.find(P("Found")), PathString::npos) << result.out;
  EXPECT_EQ(result.out.find(P("Skipping real linking")), PathString::npos) << result.out;
  // The failure must not leave the broken search open.
  EXPECT_EQ(fake.openSearches(), 0);
}

// The candidates a scan leaves in its file list, by path, in list order.
std::vector<PathString> Candidates(FileList* fileList) {
  // Popping empties the list, so it can be read this way only once, and a check of Count() has to
  // come before.
  std::vector<PathString> paths;
  PathBuffer path;
  int64_t size = 0;
  while (fileList->Pop(&path, &size)) paths.push_back(path.str());
  return paths;
}

// A path of the fake from its names.
PathString At(std::initializer_list<const char*> names) {
  PathString path;
  // The first name is taken as it is, so a single name gives a path without any separator, as the
  // paths below "root" need.
  for (const char* name : names) path = path.empty() ? P(name) : JoinPath(path, P(name));
  return path;
}

TEST(ExclusionTest, AnExcludedFileIsNoCandidateAndAnExcludedFolderIsNotRead) {
  const std::vector<PathString> files{
      At({"root", "Case.BIN"}),
      At({"root", "keep.bin"}),
      At({"root", "skip.tmp"}),
      At({"root", "build", "z.bin"}),
      At({"root", "deep", "sub", "w.bin"}),
      At({"root", "other", "sub"}),
      At({"root", "sub", "x.bin"}),
      At({"root", "sub", "y.tmp"}),
  };
  struct Case {
    std::vector<const char*> excludes;
    // The files and folders left out, by their paths below "root".
    std::vector<PathString> outFiles;
    // Everything below such a folder is left out with it, so its files are not repeated in
    // outFiles.
    std::vector<PathString> outFolders;
  } cases[] = {
      {{}, {}, {}},
      {{"*.tmp"}, {At({"skip.tmp"}), At({"sub", "y.tmp"})}, {}},
      {{"build"}, {}, {At({"build"})}},
      // A name pattern matches at every depth, files and folders alike.
      {{"sub"}, {At({"other", "sub"})}, {At({"deep", "sub"}), At({"sub"})}},
      // A path pattern matches the path below the folder of the command line.
      {{"sub/*.bin"}, {At({"sub", "x.bin"})}, {}},
      {{"/sub"}, {}, {At({"sub"})}},
      {{"./sub"}, {}, {At({"sub"})}},
      {{"deep/sub"}, {}, {At({"deep", "sub"})}},
      {{"sub/"}, {}, {At({"deep", "sub"}), At({"sub"})}},  // folders only
      {{"?ee?", "*.tmp"}, {At({"skip.tmp"}), At({"sub", "y.tmp"})}, {At({"deep"})}},
      {{"[!a-z]*"},
       kNamesIgnoreCase ? std::vector<PathString>{} : std::vector<PathString>{At({"Case.BIN"})},
       {}},
      {{"*.BIN"},
       kNamesIgnoreCase
           ? std::vector<PathString>{At({"Case.BIN"}), At({"keep.bin"}), At({"build", "z.bin"}),
                                     At({"deep", "sub", "w.bin"}), At({"sub", "x.bin"})}
           : std::vector<PathString>{At({"Case.BIN"})},
       {}},
  };
  for (const Case& c : cases) {
    PathString label;
    for (const char* exclude : c.excludes) label += P(exclude) + P(" ");
    SCOPED_TRACE(Narrow(label));
    FakeFileSystem fake;
    for (const PathString& file : files) fake.AddFile(file, std::string(2000, 'x'));
    // No fault is armed here; the wrapper serves only to see which searches start.
    FaultInjectingFileSystem recording(fake);
    std::vector<PathString> searched;
    recording.beforeCall = [&](FsCall call, const PathString& path) {
      if (call == FsCall::kFindFirstIn) searched.push_back(path);
    };
    ScanWorld world(recording);
    world.options.recursive = true;
    for (const char* exclude : c.excludes) world.options.excludes.push_back(P(exclude));
    world.folderQueue.Add(P("root"));
    ConsoleCapture capture;
    world.Scan().ScanFolders();

    std::vector<PathString> expected;
    for (const PathString& file : files) {
      // Cuts "root" and its separator, 4 + 1 characters, so root/sub/x.bin becomes sub/x.bin.
      const PathString below = file.substr(5);
      bool out = std::find(c.outFiles.begin(), c.outFiles.end(), below) != c.outFiles.end();
      for (const PathString& folder : c.outFolders) {
        // The separator is part of the comparison, so that the folder sub covers sub/x.bin but not
        // a name that merely begins with "sub". A shorter path simply compares unequal.
        out = out || below.compare(0, folder.size() + 1, folder + kPathSeparator) == 0;
      }
      if (!out) expected.push_back(file);
    }
    std::vector<PathString> candidates = Candidates(&world.fileList);
    // Both lists are sorted because only the set of candidates matters here, not the order of
    // reading.
    std::sort(candidates.begin(), candidates.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(candidates, expected);
    for (const PathString& folder : c.outFolders) {
      // Missing candidates alone would not show that a folder was skipped, since it could have
      // been read and its files dropped one by one. The recorded calls hold search patterns, hence
      // the conversion.
      EXPECT_EQ(
          std::find(searched.begin(), searched.end(), SearchPattern(JoinPath(P("root"), folder))),
          searched.end())
          << Narrow(folder);
    }
    // root, and each of its folders, deep/sub and the folder above it that are not left out
    size_t folders = 1 + 5;
    // Leaving out deep also loses deep/sub, which is then never met, so it counts for two. For
    // "?ee?" that leaves 6 - 2 = 4 searches; for "sub", two single folders go, which also leaves
    // 4.
    for (const PathString& folder : c.outFolders) folders -= folder == At({"deep"}) ? 2 : 1;
    EXPECT_EQ(searched.size(), folders);
    // Leaving something out on request is not an error.
    EXPECT_EQ(capture.err, P(""));
  }
}

// The searched text spans the newline, so the reason must come directly after the entry's own
// "Found file" line, and it must quote the pattern as it was given, leading slash included.
TEST(ExclusionTest, EachEntryLeftOutHasItsDebugLine) {
  FakeFileSystem fake;
  fake.AddFile(At({"root", "a.tmp"}), std::string(2000, 'a'));
  fake.AddFile(At({"root", "build", "b.bin"}), std::string(2000, 'b'));
  ScanWorld world(fake);
  world.options.recursive = true;
  world.options.excludes = {P("*.tmp"), P("/build")};
  world.folderQueue.Add(P("root"));
  ConsoleCapture capture;
  world.Scan().ScanFolders();
  EXPECT_NE(capture.out.find(P("    Found file \"a.tmp\"")), PathString::npos)
      << Narrow(capture.out);
  EXPECT_NE(capture.out.find(P(")\n    ignoring file, excluded by \"*.tmp\"\n")), PathString::npos)
      << Narrow(capture.out);
  EXPECT_NE(capture.out.find(P("DIRECTORY )\n    ignoring folder, excluded by \"/build\"\n")),
            PathString::npos)
      << Narrow(capture.out);
  // b.bin matches neither pattern itself; it is absent because its folder was not read.
  EXPECT_EQ(world.fileList.Count(), 0);
}

// A bound of -1 means not given, while 0 is a real bound: a greatest size of 0 refuses a file of 1
// byte. Both bounds are inclusive. A given least size replaces the usual 1024 and also overrules
// includeSmall, so 10 accepts 1023 bytes and refuses 5. A greatest size alone leaves the 1024 in
// force, which is why 15 bytes under a limit of 20 are still too small. The greatest size is
// checked after hidden and before system.
TEST(SizeBoundsTest, TheLeastAndTheGreatestSizeDecideAmongTheRules) {
  struct Case {
    int64_t minSize;
    int64_t maxSize;
    bool includeSmall;
    uint32_t attributes;
    uint32_t size;
    const char* line;  // the decision's debug line, "" for none
    bool candidate;
  } cases[] = {
      {-1, -1, false, kAttributeNormal, 1023, "ignoring file, is too small.", false},
      {-1, -1, false, kAttributeNormal, 1024, "", true},
      {-1, -1, true, kAttributeNormal, 1, "", true},
      {10, -1, false, kAttributeNormal, 9, "ignoring file, is too small.", false},
      {10, -1, false, kAttributeNormal, 10, "", true},
      {10, -1, false, kAttributeNormal, 1023, "", true},  // below the usual least size
      {10, -1, true, kAttributeNormal, 5, "ignoring file, is too small.", false},  // over /m
      {0, -1, false, kAttributeNormal, 1, "", true},
      {0, -1, false, kAttributeNormal, 0, "", false},  // empty: never a candidate
      {-1, 2000, false, kAttributeNormal, 2000, "", true},
      {-1, 2000, false, kAttributeNormal, 2001, "ignoring file, is too large.", false},
      {-1, 0, true, kAttributeNormal, 1, "ignoring file, is too large.", false},
      {-1, 0, true, kAttributeNormal, 0, "", false},
      {10, 20, false, kAttributeNormal, 15, "", true},
      {-1, 20, false, kAttributeNormal, 15, "ignoring file, is too small.", false},
      {-1, 10, false, kAttributeHidden, 2000, "ignoring file, hidden attribute is set", false},
      {-1, 10, false, kAttributeSystem, 2000, "ignoring file, is too large.", false},
      {-1, 3000, false, kAttributeSystem, 2000, "ignoring file, system attribute is set", false},
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.minSize) + "/" + std::to_string(c.maxSize) +
                              (c.includeSmall ? "/m/" : "/") + std::to_string(c.size);
    FakeFileSystem fs;
    ScanWorld d(fs);
    d.options.minSize = c.minSize;
    d.options.maxSize = c.maxSize;
    d.options.includeSmall = c.includeSmall;
    PathBuffer folder;
    folder.Assign(P("dir"));
    ConsoleCapture capture;
    d.Scan().ProcessEntry(folder, FileEntry(c.attributes, c.size));
    PathString out = capture.out;
    // Drops the "Found file" line, so only the decision is compared.
    PathString decision = out.substr(out.find('\n') + 1);
    EXPECT_EQ(decision, *c.line ? P("    ") + P(c.line) + P("\n") : PathString()) << label;
    EXPECT_EQ(d.fileList.Count(), c.candidate ? 1 : 0) << label;
  }
}

// A folder may be reached again because it is given twice, lies below another given folder, or is
// spelled differently: t/./sub/.. is t. In each case it must be searched once and its files listed
// once, or a file could be paired with itself.
TEST(ReachedOnceTest, AFolderIsReadOnceWhateverLeadsThereAgain) {
  FakeFileSystem fake;
  fake.AddFile(At({"t", "a.bin"}), std::string(2000, 'a'));
  fake.AddFile(At({"t", "sub", "b.bin"}), std::string(2000, 'b'));
  struct Case {
    std::vector<PathString> given;
    std::vector<PathString> candidates;
    std::vector<PathString> searched;  // the folders whose search started
  } cases[] = {
      {{P("t"), P("t")},
       {At({"t", "a.bin"}), At({"t", "sub", "b.bin"})},
       {P("t"), At({"t", "sub"})}},
      {{P("t"), At({"t", "sub"})},
       {At({"t", "a.bin"}), At({"t", "sub", "b.bin"})},
       {P("t"), At({"t", "sub"})}},
      // The folders of the command line come first, as a walk without the check reads them.
      {{At({"t", "sub"}), P("t")},
       {At({"t", "sub", "b.bin"}), At({"t", "a.bin"})},
       {At({"t", "sub"}), P("t")}},
      // Another spelling of one folder.
      {{P("t"), At({"t", ".", "sub", ".."})},
       {At({"t", "a.bin"}), At({"t", "sub", "b.bin"})},
       {P("t"), At({"t", "sub"})}},
  };
  // The fake is shared because a scan only reads it; the recorder and the world are new for each
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.given.back()));
    FaultInjectingFileSystem recording(fake);
    std::vector<PathString> searched;
    recording.beforeCall = [&](FsCall call, const PathString& path) {
      if (call == FsCall::kFindFirstIn) searched.push_back(path);
    };
    ScanWorld world(recording);
    world.options.recursive = true;
    for (const PathString& folder : c.given) world.folderQueue.Add(folder);
    ConsoleCapture capture;
    world.Scan().ScanFolders();
    // Not sorted, because the order is part of what is checked: given t/sub and then t, b.bin
    // comes before a.bin.
    EXPECT_EQ(Candidates(&world.fileList), c.candidates);
    std::vector<PathString> patterns;
    for (const PathString& folder : c.searched) patterns.push_back(SearchPattern(folder));
    // Comparing the whole list catches a second search of a folder as well as a missing or
    // misplaced one.
    EXPECT_EQ(searched, patterns);
    EXPECT_EQ(capture.err, P(""));
  }
}

}  // namespace
}  // namespace ostrabel

namespace ostrabel {
namespace {

// What an interrupted replacement of "d/x" by the kept file "k/keep" leaves, and what merely
// looks like it: the scan reports only the first, and leaves what it reports out of every pair.
TEST(LeftOverTest, OnlyWhatAReplacementLeavesIsReportedAndNothingReportedIsAPair) {
  const PathString x = Joined("d", "x");
  const PathString backup = Joined("d", "x_backup");
  const PathString keep = Joined("k", "keep");
  const std::string content(3000, 'c');
  // The two reported states share three traits: the pair has equal bytes, the names belong to two
  // different files, and one of those files has a further name elsewhere. Each of the last three
  // cases lacks exactly one of these traits.
  struct Case {
    const char* name;
    std::function<void(FakeFileSystem&)> build;
    bool reported;
  } cases[] = {
      {"the kept file's second name beside the replaced file",
       [&](FakeFileSystem& fs) {
         fs.AddFile(x, content);
         fs.AddFile(keep, content);
         // The existing name comes first, the new one second: the backup name now leads to the
         // kept file, while x is still the old one.
         fs.AddHardLink(keep, backup);
       },
       true},
      {"the replaced file beside the kept file's new name",
       [&](FakeFileSystem& fs) {
         fs.AddFile(keep, content);
         fs.AddHardLink(keep, x);
         fs.AddFile(backup, content);
       },
       true},
      {"a copy of other bytes beside a file with a second name",
       [&](FakeFileSystem& fs) {
         fs.AddFile(keep, content);
         fs.AddHardLink(keep, x);
         // The same length as the content, so only reading the bytes can tell the two apart.
         fs.AddFile(backup, std::string(3000, 'o'));
       },
       false},
      {"two copies, neither with a second name",
       [&](FakeFileSystem& fs) {
         fs.AddFile(x, content);
         fs.AddFile(backup, content);
       },
       false},
      {"one file under both names",
       [&](FakeFileSystem& fs) {
         fs.AddFile(x, content);
         fs.AddHardLink(x, backup);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fs;
    c.build(fs);
    ScanWorld world(fs);
    world.options.includeSmall = true;
    // Only "d" is scanned, so the kept file in "k" is not met by the walk; that a file has a
    // second name must be learned from the file itself.
    world.folderQueue.Add(P("d"));
    ConsoleCapture capture;
    world.Scan().ScanFolders();
    const PathString line = P("ERROR: \"") + backup + P("\" looks like the backup of \"") + x +
                            P("\" left by an interrupted run; it is not touched.\n");
    EXPECT_EQ(capture.err, c.reported ? line : PathString());
    bool listed = false;
    PathBuffer path;
    int64_t size = 0;
    while (world.fileList.Pop(&path, &size)) listed = listed || path.str() == backup;
    // A reported backup must not become a candidate, while in the other cases the name ending in
    // "_backup" is an ordinary file and must still be listed.
    EXPECT_EQ(listed, !c.reported);
  }
}

}  // namespace
}  // namespace ostrabel
