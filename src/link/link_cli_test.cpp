// Listing and linking through the real program: what it prints, its exit code, and above all
// what is on disk afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// What the run prints after the summary of the duplicate search.
std::string AfterSearch(const CliResult& result) {
  // The search goes for the first " bytes possible." line, so a later line with the same words
  // stays in the result. When the run stopped before its summary, the whole output comes back
  // behind a marker, so that the failed comparison shows what was printed instead.
  const std::string summary = " bytes possible.\n";
  size_t at = result.out.find(summary);
  return at == std::string::npos ? "(no summary) " + result.out
                                 : result.out.substr(at + summary.size());
}

// Describes the name itself, because lstat does not follow a symbolic link. A name that cannot be
// described leaves the zeroed struct, so its inode and link count read 0 and the comparison that
// uses them fails.
struct stat Stat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Sets the access time and the modification time alike, in whole seconds, so that a test can later
// tell by the time which of two equal files a name shows.
void SetModified(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The program under test reports the system's own codes: Windows ones when it is the Windows build.
std::string NameExists() { return std::to_string(Codes().nameExists); }
std::string NotSameDevice() { return std::to_string(Codes().notSameDevice); }

// Whether `err` is the one error line `line`, which ends with the system's `code`, followed by
// the system's text for it as the program writes it; the text itself differs between systems,
// and on Windows ends with a line break of its own.
::testing::AssertionResult SaysWhy(const std::string& err, const std::string& line,
                                   const std::string& code) {
  // The match is exact up to the code in brackets and loose only for the text behind it. With line
  // "L" and code "17", the start is "L -> [17] ", ten characters long.
  const std::string start = line + " -> [" + code + "] ";
  const std::string ownBreak = WindowsTarget() ? "\n\n" : "\n";
  // A shorter `err` would make the unsigned subtraction wrap round, so it gives 0, which the test
  // against the start's length then refuses.
  const size_t end = err.size() >= ownBreak.size() ? err.size() - ownBreak.size() : 0;
  // Four things must hold: the start matches, at least one character of system text follows, the
  // line break closes the output, and the first line break found is that one, so no second error
  // line hides in between. "L -> [17] File exists\n" has 22 characters: `end` is 21, beyond the
  // start's 10, and the first break is at 21.
  if (err.rfind(start, 0) == 0 && end > start.size() &&
      err.compare(end, std::string::npos, ownBreak) == 0 && err.find('\n') == end) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "error output: " << err;
}

// The helpers build the expected lines and take the tree as an argument, since one test works on
// two trees at once.
class LinkCliTest : public ::testing::Test {
 protected:
  // A file of `tree` as the program names it.
  std::string N(const TempTree& tree, const std::string& relative) const {
    // Tests write "/" in relative names throughout; each is turned into the separator the program
    // under test prints.
    std::string path = Native(tree.path()) + Sep();
    for (char c : relative) path += c == '/' ? Sep() : c;
    return path;
  }
  std::string Linking(const TempTree& tree, const std::string& keep,
                      const std::string& replace) const {
    return "Linking " + N(tree, keep) + " and " + N(tree, replace) + "\n";
  }
  std::string Unable(const TempTree& tree, const std::string& keep,
                     const std::string& replace) const {
    // This line is expected on standard output, right after the pair's "Linking" line, while the
    // reason for the failure goes to the error output.
    return "Unable to process links for \"" + N(tree, keep) + "\" and \"" + N(tree, replace) +
           "\"\n";
  }
};

TEST_F(LinkCliTest, TheReplacedNameTakesOnTheKeptFileAndNoBackupIsLeft) {
  TempTree tree;
  const std::string content = Pattern(2000, 1);
  tree.Write("a.bin", content);
  tree.Write("b.bin", content);
  tree.Write("c.bin", Pattern(2000, 2));  // same size, other content: left alone
  // Different times and modes on two files of equal content show afterwards which of them
  // survived: the name b.bin must then carry the time and mode of a.bin.
  SetModified(tree / "a.bin", 1000000000);
  SetModified(tree / "b.bin", 1500000000);
  chmod((tree / "a.bin").c_str(), 0640);
  chmod((tree / "b.bin").c_str(), 0444);  // read-only: only Windows refuses the first deletion

  CliResult result = RunCli({"/l", Native(tree.path())});
  // Windows refuses to replace a read-only name until its attributes are cleared; Wine does not.
  // The line that says so warns of a retry that succeeded.
  EXPECT_EQ(result.exitCode, 0);
  if (WindowsTarget() && !result.err.empty()) {
    // The code stands twice in this line, once in the program's own message and once in the
    // brackets that `SaysWhy` checks.
    EXPECT_TRUE(
        SaysWhy(result.err, "ERROR: Unable to delete file: 5, trying to change attribute...", "5"));
  } else if (!WindowsTarget()) {
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(AfterSearch(result), "Hard linking 1 duplicate files\n" +
                                     Linking(tree, "a.bin", "b.bin") +
                                     "Hard linking done, 2000 bytes saved.\n");
  struct stat a = Stat(tree / "a.bin");
  struct stat b = Stat(tree / "b.bin");
  EXPECT_EQ(b.st_ino, a.st_ino);
  // Exactly two names on the file also rules out a backup name still pointing at it.
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(b.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  EXPECT_EQ(tree.Read("b.bin"), content);
  EXPECT_NE(tree.Inode("c.bin"), a.st_ino);
  EXPECT_EQ(tree.List(), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
}

TEST_F(LinkCliTest, ChainsAreListedThenLinkedOntoTheirFirstFile) {
  TempTree tree;
  const std::string x = Pattern(1500, 3);
  const std::string y = Pattern(3000, 4);
  for (const char* folder : {"d1", "d2", "d3"}) tree.Write(std::string(folder) + "/x", x);
  for (const char* folder : {"d1", "d2", "d3", "d4"}) tree.Write(std::string(folder) + "/y", y);

  CliResult result = RunCli({"/o", "/r", "/l", Native(tree.path())});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  // Each pair names neighbours of a chain, not the first file each time. Once d2/x is linked to
  // d1/x, the pair d2/x and d3/x joins d3/x to that same file, which works only if the pairs are
  // taken in this order.
  const std::pair<const char*, const char*> pairs[] = {
      {"d1/x", "d2/x"}, {"d1/y", "d2/y"}, {"d2/x", "d3/x"}, {"d2/y", "d3/y"}, {"d3/y", "d4/y"}};
  std::string listing = "Result of duplicate analysis:\n";
  std::string linking = "Hard linking 5 duplicate files\n";
  for (const auto& pair : pairs) {
    // Index 3 is the file's letter, as in "d1/x".
    const char* size = pair.first[3] == 'x' ? "1500" : "3000";
    listing +=
        std::string(size) + " bytes: " + N(tree, pair.first) + " = " + N(tree, pair.second) + "\n";
    linking += Linking(tree, pair.first, pair.second);
  }
  // Two replaced copies of x and three of y are freed: 2 * 1500 + 3 * 3000 = 12000.
  EXPECT_EQ(AfterSearch(result), listing + linking + "Hard linking done, 12000 bytes saved.\n");
  for (const char* folder : {"d2", "d3"}) {
    EXPECT_EQ(tree.Inode(std::string(folder) + "/x"), tree.Inode("d1/x")) << folder;
  }
  for (const char* folder : {"d2", "d3", "d4"}) {
    EXPECT_EQ(tree.Inode(std::string(folder) + "/y"), tree.Inode("d1/y")) << folder;
  }
  EXPECT_EQ(Stat(tree / "d1/y").st_nlink, 4u);
  EXPECT_EQ(tree.Read("d4/y"), y);
  EXPECT_EQ(tree.List().size(), 11u);  // four folders and seven names, no backup
}

TEST_F(LinkCliTest, WithoutPairsListingAndLinkingSaySo) {
  TempTree tree;
  tree.Write("only.bin", Pattern(2000, 5));
  struct Case {
    std::vector<std::string> switches;
    std::string after;
  } cases[] = {
      {{"/o"},
       "No duplicates to list.\n"
       "Skipping real linking. To really create hard links, use the /l switch.\n"},
      {{"/l"}, "No files found for linking\n"},
      {{"/o", "/l"}, "No duplicates to list.\nNo files found for linking\n"},
  };
  // All cases can share one tree, because a run without pairs changes nothing in it.
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.switches;
    arguments.push_back(Native(tree.path()));
    CliResult result = RunCli(arguments);
    std::string shown = ::testing::PrintToString(c.switches);
    EXPECT_EQ(result.exitCode, 0) << shown;
    EXPECT_EQ(result.err, "") << shown;
    EXPECT_EQ(AfterSearch(result), c.after) << shown;
  }
}

TEST_F(LinkCliTest, AnExistingBackupNameLeavesBothFilesUntouched) {
  TempTree tree;
  const std::string content = Pattern(2000, 6);
  tree.Write("a.bin", content);
  tree.Write("b.bin", content);
  tree.Write("b.bin_backup", "the user's own file of this name");
  ino_t b = tree.Inode("b.bin");

  CliResult result = RunCli({"/l", Native(tree.path())});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(
      SaysWhy(result.err, "ERROR: Unable to move file to backup: " + NameExists(), NameExists()));
  // A pair that fails still has its "Linking" line and counts among the 1 announced, but adds
  // nothing to the closing total.
  EXPECT_EQ(AfterSearch(result),
            "Hard linking 1 duplicate files\n" + Linking(tree, "a.bin", "b.bin") +
                Unable(tree, "a.bin", "b.bin") + "Hard linking done, 0 bytes saved.\n");
  EXPECT_EQ(tree.Inode("b.bin"), b);
  EXPECT_NE(tree.Inode("a.bin"), b);
  EXPECT_EQ(tree.Read("b.bin"), content);
  EXPECT_EQ(tree.Read("b.bin_backup"), "the user's own file of this name");
}

TEST_F(LinkCliTest, ALinkAcrossFileSystemsFailsAndTheFileIsRestoredForTheNextPair) {
  // The test needs /dev/shm to be another file system than the one the second tree lies on;
  // otherwise the first link would succeed.
  TempTree shm("/dev/shm");
  TempTree tree;
  const std::string content = Pattern(4096, 7);
  shm.Write("f1", content);
  tree.Write("f2", content);
  tree.Write("f3", content);
  ino_t f2 = tree.Inode("f2");

  // The order of the folders matters: with the shm tree first, f1 heads the chain and the pairs
  // are f1 with f2, then f2 with f3.
  CliResult result = RunCli({"/l", Native(shm.path()), Native(tree.path())});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(SaysWhy(result.err, "ERROR: Unable to create hard link: " + NotSameDevice(),
                      NotSameDevice()));
  EXPECT_EQ(AfterSearch(result),
            "Hard linking 2 duplicate files\n"
            "Linking " +
                N(shm, "f1") + " and " + N(tree, "f2") +
                "\n"
                "Unable to process links for \"" +
                N(shm, "f1") + "\" and \"" + N(tree, "f2") + "\"\n" +
                // Only the pair that was linked counts.
                Linking(tree, "f2", "f3") + "Hard linking done, 4096 bytes saved.\n");
  // f2 must be its old file again, not a copy of it, since the next pair links f3 to that file.
  EXPECT_EQ(tree.Inode("f2"), f2);
  EXPECT_EQ(tree.Inode("f3"), f2);
  EXPECT_EQ(tree.Read("f2"), content);
  EXPECT_EQ(shm.Read("f1"), content);
  EXPECT_EQ(tree.List(), (std::vector<std::string>{"f2", "f3"}));
  EXPECT_EQ(shm.List(), (std::vector<std::string>{"f1"}));
}

TEST_F(LinkCliTest, QuietStillLinksAndStillReportsErrors) {
  TempTree tree;
  tree.Write("a.bin", Pattern(2000, 8));
  tree.Write("b.bin", Pattern(2000, 8));
  tree.Write("b.bin_backup", "in the way");
  tree.Write("c.bin", Pattern(3000, 9));
  tree.Write("d.bin", Pattern(3000, 9));

  // /q empties the standard output even though /o asks for the listing, and the failed first pair
  // does not stop the second from being linked.
  CliResult result = RunCli({"/q", "/o", "/l", Native(tree.path())});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(
      SaysWhy(result.err, "ERROR: Unable to move file to backup: " + NameExists(), NameExists()));
  EXPECT_EQ(tree.Inode("d.bin"), tree.Inode("c.bin"));
  EXPECT_NE(tree.Inode("b.bin"), tree.Inode("a.bin"));
  EXPECT_EQ(tree.Read("b.bin"), Pattern(2000, 8));
}

TEST_F(LinkCliTest, AFolderGivenTwiceIsLinkedWithoutFalseAlarms) {
  TempTree tree;
  const std::string content = Pattern(2000, 31);
  tree.Write("a.bin", content);
  tree.Write("b.bin", content);
  tree.Write("sub/c.bin", content);
  // The second spelling ends with a separator and must count as the same folder. Its round runs on
  // the tree the first round left linked, so the names already share one file and must stay so.
  for (const std::string& second : {Native(tree.path()), Native(tree.path()) + Sep()}) {
    SCOPED_TRACE(second);
    CliResult result = RunCli({"/r", "/l", Native(tree.path()), second});
    // The folder is read once: no file meets a second entry of its own.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("changed since it was compared"), std::string::npos) << result.err;
    EXPECT_EQ(tree.Inode("b.bin"), tree.Inode("a.bin"));
    EXPECT_EQ(tree.Inode("sub/c.bin"), tree.Inode("a.bin"));
    EXPECT_EQ(tree.List(), (std::vector<std::string>{"a.bin", "b.bin", "sub", "sub/c.bin"}));
  }
}

TEST_F(LinkCliTest, OutputThatCannotBeWrittenIsReportedAfterTheWorkIsDone) {
  if (WindowsTarget()) GTEST_SKIP() << "/dev/full is a device of the POSIX host";
  TempTree tree;
  const std::string content = Pattern(2000, 32);
  tree.Write("a.bin", content);
  tree.Write("b.bin", content);
  const std::string err = tree / "err.txt";
  // The command goes through the shell because standard output has to be redirected to /dev/full,
  // where every write fails for want of space. The quotes keep paths with spaces whole.
  const std::string command =
      "'" + ProgramPath() + "' /r /o /l '" + tree.path() + "' >/dev/full 2>'" + err + "'";
  int status = std::system(command.c_str());
  // The exit status can be read only when the program ended by itself, hence the assertion that
  // stops the test here.
  ASSERT_TRUE(WIFEXITED(status));
  // This differs from the 1 that a failed pair gives in the tests above.
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(tree.Read("err.txt"),
            "ERROR: Unable to write to standard output. -> [28] No space left on device\n");
  EXPECT_EQ(tree.Inode("b.bin"), tree.Inode("a.bin"));
  EXPECT_FALSE(tree.Exists("b.bin_backup"));
}

TEST_F(LinkCliTest, ABackupLeftBesideItsNameIsReportedAndKept) {
  // The two shapes a replacement cut short can leave: the kept file's second name beside the
  // replaced file, and the replaced file beside its new link. A backup of the user's own,
  // which is neither, is not reported.
  TempTree tree;
  const std::string content = Pattern(2000, 33);
  tree.Write("keep.bin", content);
  tree.Write("first.bin", content);
  // Here first.bin is still its own file, and its backup name is a second name of keep.bin.
  ASSERT_EQ(link((tree / "keep.bin").c_str(), (tree / "first.bin_backup").c_str()), 0);
  tree.Write("second.bin_backup", content);
  // The opposite shape: second.bin already shows keep.bin's file, and the backup is a separate
  // file with equal content.
  ASSERT_EQ(link((tree / "keep.bin").c_str(), (tree / "second.bin").c_str()), 0);
  tree.Write("own.txt", "notes");
  tree.Write("own.txt_backup", "older notes");
  const std::vector<std::string> before = tree.List();
  // Without /l nothing is linked, so the report comes from the search alone, and it is enough to
  // make the exit code 1.
  CliResult result = RunCli({"/r", Native(tree.path())});
  EXPECT_EQ(result.exitCode, 1);
  auto line = [&](const std::string& name) {
    return "ERROR: \"" + N(tree, name + "_backup") + "\" looks like the backup of \"" +
           N(tree, name) + "\" left by an interrupted run; it is not touched.\n";
  };
  EXPECT_EQ(result.err, line("first.bin") + line("second.bin"));
  EXPECT_EQ(tree.List(), before);
}

}  // namespace
}  // namespace ostrabel
