// The real program killed with SIGKILL, which it cannot hold off, at many moments of a long
// linking pass. Whatever moment the kill meets, every name of the tree must still hold its
// content; the only trace a kill may leave is a backup beside the name it was made from, and the
// next run must point each such backup out and leave it alone.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "stress_harness.h"

namespace ostrabel {
namespace {

constexpr int kPairs = 5000;
constexpr int kFolderPairs = 25;
// Files are of kSmallestFile to kSmallestFile + kSizeSpread - 1 bytes: small ones, with /m.
constexpr size_t kSmallestFile = 64;
constexpr size_t kSizeSpread = 900;
constexpr int kKills = 40;
// Kill k draws its moment with the random stream kFirstStream + k.
constexpr uint32_t kFirstStream = 9100;

// How long a whole linking pass over `tree` takes, from its announcement to the program's end.
// The run must link every pair.
std::chrono::steady_clock::duration TimeOfAWholePass(const std::string& tree) {
  PipedRun run({"/r", "/m", "/l", tree});
  EXPECT_TRUE(run.WaitForLine(AnnouncesTheLinking)) << run.out() << run.err();
  const auto start = std::chrono::steady_clock::now();
  const int status = run.Finish();
  const auto pass = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StatusText(status);
  EXPECT_NE(run.out().find("Hard linking done"), std::string::npos) << run.out();
  return pass;
}

// How far into the pass kill `kill` of kKills comes, as a share of it: spread over the whole
// pass, closer together near its start, where each pair is one of few done.
double ShareOfThePass(int kill, std::mt19937* random) {
  const double place = (kill + std::uniform_real_distribution<double>(0, 1)(*random)) / kKills;
  return place * place;
}

// What is wrong with the names of `tree` after a kill: a name missing or not holding its content,
// a backup that stands alone. The backups that stand beside their names go to `leftovers`.
std::vector<std::string> Losses(const TreeFacts& tree,
                                const std::map<std::string, std::string>& files,
                                std::vector<std::string>* leftovers) {
  std::vector<std::string> losses = NamesNotHolding(files, tree);
  for (const auto& entry : tree) {
    if (!IsBackupName(entry.first)) continue;
    const std::string name = entry.first.substr(0, entry.first.size() - kBackupSuffix.size());
    if (files.count(name) != 0 && tree.count(name) != 0) {
      leftovers->push_back(entry.first);
    } else {
      losses.push_back(entry.first + ": stands alone");
    }
  }
  return losses;
}

// The lines of `err` that point out a leftover backup, in byte order.
std::vector<std::string> BackupReports(const std::string& err) {
  std::vector<std::string> reports;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.find(" looks like the backup of ") != std::string::npos) reports.push_back(line);
    at = end + 1;
  }
  std::sort(reports.begin(), reports.end());
  return reports;
}

// The report of the leftover backup `backup` below `tree`, as the program words it.
std::string BackupReport(const std::string& tree, const std::string& backup) {
  const std::string name = backup.substr(0, backup.size() - kBackupSuffix.size());
  return "ERROR: \"" + tree + "/" + backup + "\" looks like the backup of \"" + tree + "/" + name +
         "\" left by an interrupted run; it is not touched.";
}

// Brings `tree`, which `facts` describe, back to `files` alone, each a file of its own: names that
// are not among them go, and a name that is missing, shares its file or holds other content is
// written anew.
void Repair(const std::string& tree, const TreeFacts& facts,
            const std::map<std::string, std::string>& files) {
  for (const auto& [name, described] : facts) {
    if (!S_ISDIR(described.mode) && files.count(name) == 0) unlink((tree + "/" + name).c_str());
  }
  for (const auto& [name, content] : files) {
    const std::string path = tree + "/" + name;
    auto found = facts.find(name);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && st.st_nlink == 1 && found != facts.end() &&
        found->second.content == content) {
      continue;
    }
    unlink(path.c_str());
    WriteNewFile(path, content);
  }
}

TEST(KillStressTest, AKilledLinkingRunLosesNoFileAndTheNextRunReportsWhatItLeft) {
  if (WindowsTarget()) GTEST_SKIP() << "signals of the POSIX build";
  TempTree tree;
  const std::map<std::string, std::string> files =
      PairedFiles(kPairs, kFolderPairs, kSmallestFile, kSizeSpread, kFirstStream);
  WriteFiles(tree.path(), files);
  // The latest moments are set by the shortest pass seen, so that they still fall inside it.
  auto pass = TimeOfAWholePass(tree.path());
  Repair(tree.path(), DescribeTree(tree.path()), files);

  int killedInThePass = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const uint32_t stream = kFirstStream + static_cast<uint32_t>(kill);
    std::mt19937 random(stream);
    const auto delay =
        std::chrono::duration_cast<std::chrono::microseconds>(pass * ShareOfThePass(kill, &random));
    SCOPED_TRACE("kill " + std::to_string(kill) + ", stream " + std::to_string(stream) + ", " +
                 std::to_string(delay.count()) + " us into the pass");

    PipedRun run({"/r", "/m", "/l", tree.path()});
    ASSERT_TRUE(run.WaitForLine(AnnouncesTheLinking)) << run.out() << run.err();
    const auto start = std::chrono::steady_clock::now();
    run.ReadUntil(start + delay);
    run.Kill();
    const int status = run.Finish();
    const bool finished = run.out().find("Hard linking done") != std::string::npos;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++killedInThePass;
    } else {
      // The kill came after the pass: the run must have ended as a whole run does.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && finished)
          << StatusText(status) << "\n"
          << run.err();
      pass = std::min(pass, std::chrono::steady_clock::now() - start);
    }

    const TreeFacts facts = DescribeTree(tree.path());
    std::vector<std::string> leftovers;
    EXPECT_EQ(FirstLines(Losses(facts, files, &leftovers)), "");

    const CliResult report = RunCli({"/r", "/m", tree.path()});
    EXPECT_EQ(report.exitCode, leftovers.empty() ? 0 : 1) << report.err;
    std::vector<std::string> expected;
    for (const std::string& backup : leftovers) {
      expected.push_back(BackupReport(tree.path(), backup));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(BackupReports(report.err), expected);
    for (const std::string& backup : leftovers) {
      EXPECT_TRUE(tree.Exists(backup)) << backup << " was removed by a run without /l";
    }

    Repair(tree.path(), facts, files);
  }
  // A pass that ran faster than any before it may let a late kill miss it, but most must hit.
  EXPECT_GT(killedInThePass, kKills / 2);
}

}  // namespace
}  // namespace ostrabel
