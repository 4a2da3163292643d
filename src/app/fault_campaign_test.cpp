// The whole program over a tree of a few hundred duplicates, with one call of the file-system
// layer failing at a time: every kind of call, at positions spread over the run. Whatever fails,
// no content is lost or changed, every name is still there, and a backup is left only where the
// run said so.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console/format.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "run_harness.h"

namespace ostrabel {
namespace {

constexpr uint32_t kIoError = 5;
constexpr int kExitFatal = -1;

PathString P(const char* text) { return Widen(text); }

// The exit code of a run that reached its end: 1 once it wrote an error line that tells of a
// failure, else 0. A deletion retried after clearing attributes is a warning, whatever follows.
int ExitCodeAtTheEnd(const RunResult& result) {
  const PathString& err = result.err;
  for (size_t at = err.find(P("ERROR: ")); at != PathString::npos;
       at = err.find(P("ERROR: "), at + 1)) {
    const PathString line = err.substr(at, err.find('\n', at) - at);
    if (line.find(P("trying to change attribute")) == PathString::npos) return 1;
  }
  return 0;
}
PathString Join(const PathString& folder, const std::string& name) {
  return folder + kPathSeparator + P(name.c_str());
}

// 80 contents, two of each size, with two to five copies each, spread over five folders, one of
// them a junction: 280 files and 200 pairs.
std::map<PathString, std::string> TreeContents() {
  const PathString root = P("t");
  const PathString folders[] = {Join(root, "c0"), Join(root, "c1"), Join(Join(root, "c1"), "deep"),
                                Join(root, "c2"), Join(root, "j")};
  std::map<PathString, std::string> files;
  for (int group = 0; group < 80; ++group) {
    std::string content(static_cast<size_t>(200 + group / 2 * 7), 'a');
    for (size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(group) * 13 + i / 5) % 26);
    }
    int copies = 2 + group % 4;
    for (int copy = 0; copy < copies; ++copy) {
      const PathString& folder = folders[(group + copy * 2) % 5];
      files[Join(folder, "g" + std::to_string(group) + "-" + std::to_string(copy))] = content;
    }
  }
  return files;
}

// One faulted run: the layer over a fresh tree, the faults armed, the program run.
struct FaultedRun {
  explicit FaultedRun(const std::map<PathString, std::string>& files) : faults(fake) {
    // The campaign fails the comparison's own calls, which the look-ahead would spare.
    fake.lookAhead = false;
    fake.AddFolder(Join(P("t"), "j"), kAttributeDirectory | kAttributeReparsePoint);
    for (const auto& file : files) fake.AddFile(file.first, file.second);
  }
  void Go() { result = RunInProcess(faults, {P("/r"), P("/j"), P("/m"), P("/l"), P("t")}); }

  FakeFileSystem fake;
  FaultInjectingFileSystem faults;
  RunResult result;
};

size_t Occurrences(const PathString& text, const PathString& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != PathString::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Every name holds its content, or, after a second fault, lives on under its backup name; every
// backup left is of a file of the tree and was reported; nothing stays open.
void ExpectNothingLost(const std::map<PathString, std::string>& files, FaultedRun& run,
                       bool everyNameStays) {
  const PathString suffix = P("_backup");
  size_t backupsLeft = 0;
  for (const PathString& name : run.fake.Names()) {
    const FakeFileSystem::Data* data = run.fake.Find(name);
    if (data->folder) continue;
    auto original = files.find(name);
    if (original != files.end()) {
      EXPECT_EQ(data->content, original->second) << name;
      continue;
    }
    ASSERT_TRUE(name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        << "a name that was not there before: " << name;
    auto replaced = files.find(name.substr(0, name.size() - suffix.size()));
    ASSERT_NE(replaced, files.end()) << name;
    EXPECT_EQ(data->content, replaced->second) << name;
    ++backupsLeft;
  }
  for (const auto& file : files) {
    if (run.fake.Exists(file.first)) continue;
    EXPECT_FALSE(everyNameStays) << "lost: " << file.first;
    EXPECT_TRUE(run.fake.Exists(file.first + suffix)) << "lost: " << file.first;
  }
  // The lines after which a file may stay under its backup name.
  size_t reported = Occurrences(run.result.err, P("ERROR: Finally unable to delete file: ")) +
                    Occurrences(run.result.err, P("ERROR: Unable to move backup back to ")) +
                    Occurrences(run.result.err, P("ERROR: Unable to remove the new link "));
  EXPECT_LE(backupsLeft, reported) << run.result.err;
  EXPECT_EQ(run.fake.openFiles(), 0);
  EXPECT_EQ(run.fake.openSearches(), 0);
}

struct Kind {
  FsCall call;
  const char* name;
};
const Kind kKinds[] = {
    {FsCall::kFindFirstIn, "FindFirstIn"},
    {FsCall::kFindNext, "FindNext"},
    {FsCall::kOpenRead, "OpenRead"},
    {FsCall::kGetInformation, "GetInformation"},
    {FsCall::kRead, "Read"},
    {FsCall::kOpenFolder, "OpenFolder"},
    {FsCall::kDescribeIn, "DescribeIn"},
    {FsCall::kLinkIn, "LinkIn"},
    {FsCall::kExchangeIn, "ExchangeIn"},
    {FsCall::kRenameOverIn, "RenameOverIn"},
    {FsCall::kDeleteIn, "DeleteIn"},
    {FsCall::kSetAttributesNormalIn, "SetAttributesNormalIn"},
    {FsCall::kGuardIn, "GuardIn"},
    {FsCall::kShareIn, "ShareIn"},
    {FsCall::kGetFolderIdentity, "GetFolderIdentity"},
    {FsCall::kDescribePath, "DescribePath"},
    {FsCall::kBatchOpen, "BatchOpen"},
    {FsCall::kBatchRead, "BatchRead"},
    {FsCall::kBatchDescribe, "BatchDescribe"},
};
static_assert(sizeof kKinds / sizeof kKinds[0] == kFsCallKinds, "every kind of call is faulted");

// Positions spread over the `calls` a clean run makes: the first three, every sixteenth, the
// last two.
std::vector<int> Positions(int calls) {
  std::set<int> positions{1, 2, 3, calls - 1, calls};
  for (int i = 1; i < 16; ++i) positions.insert(calls * i / 16);
  positions.erase(positions.begin(), positions.lower_bound(1));
  positions.erase(positions.upper_bound(calls), positions.end());
  return std::vector<int>(positions.begin(), positions.end());
}

class FaultCampaignTest : public ::testing::Test {
 protected:
  const std::map<PathString, std::string> files = TreeContents();
};

TEST_F(FaultCampaignTest, WithoutFaultsEveryCopyIsLinkedToItsFirst) {
  FaultedRun run(files);
  run.Go();
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_EQ(run.result.err, P(""));
  EXPECT_NE(run.result.out.find(P("Hard linking 200 duplicate files\n")), PathString::npos);
  std::map<std::string, std::set<uint64_t>> indexesOfContent;
  for (const auto& file : files) {
    indexesOfContent[file.second].insert(run.fake.Find(file.first)->index);
  }
  EXPECT_EQ(indexesOfContent.size(), 80u);
  for (const auto& content : indexesOfContent) EXPECT_EQ(content.second.size(), 1u);
  ExpectNothingLost(files, run, true);
  // The campaign below relies on every kind but three being called in a clean run.
  for (const Kind& kind : kKinds) {
    // The campaign's layer reads nothing ahead; clearing attributes follows a failed deletion,
    // the replacing rename a swap the file system cannot make, and describing a name by its
    // path a name that looks like a backup left behind; a run that links shares no data.
    if (kind.call == FsCall::kSetAttributesNormalIn || kind.call == FsCall::kBatchOpen ||
        kind.call == FsCall::kBatchRead || kind.call == FsCall::kBatchDescribe ||
        kind.call == FsCall::kShareIn || kind.call == FsCall::kRenameOverIn ||
        kind.call == FsCall::kDescribePath) {
      continue;
    }
    EXPECT_GT(run.faults.calls(kind.call), 0) << kind.name;
  }
}

TEST_F(FaultCampaignTest, OneFailingCallLosesNothing) {
  FaultedRun clean(files);
  clean.Go();
  int runs = 0;
  for (const Kind& kind : kKinds) {
    // Clearing attributes follows only a failed deletion: its own faults come with one below.
    for (int n : Positions(clean.faults.calls(kind.call))) {
      // A listing that ends early with "no more files" is an ordinary end; any other code ends
      // the run.
      std::vector<uint32_t> codes{kIoError};
      if (kind.call == FsCall::kFindNext) codes.push_back(kErrorNoMoreFiles);
      for (uint32_t code : codes) {
        SCOPED_TRACE(std::string(kind.name) + " #" + std::to_string(n) + " fails with " +
                     std::to_string(code));
        FaultedRun run(files);
        run.faults.Arm(kind.call, n, code);
        run.Go();
        ++runs;
        EXPECT_EQ(run.faults.faultsFired(), 1);
        // The first search is the command line's test of the folder.
        bool fatal = (kind.call == FsCall::kFindFirstIn && n == 1) ||
                     (kind.call == FsCall::kFindNext && code != kErrorNoMoreFiles);
        EXPECT_EQ(run.result.exitCode, fatal ? kExitFatal : ExitCodeAtTheEnd(run.result))
            << run.result.err;
        if (fatal) {
          EXPECT_EQ(run.faults.calls(FsCall::kLinkIn), 0);
        }
        ExpectNothingLost(files, run, true);
      }
    }
  }
  std::cout << "[ campaign ] " << runs << " runs with one failing call\n";
}

TEST_F(FaultCampaignTest, TwoFailingStepsOfOneReplacementLoseNothing) {
  FaultedRun clean(files);
  clean.Go();
  const int pairs = clean.faults.calls(FsCall::kLinkIn);
  // Pair k makes link k, swap k and, once its backup is checked, deletion k; a failed step
  // brings the steps that undo it.
  struct Second {
    const char* name;
    FsCall first;
    FsCall second;
    int offset;  // of the second call, counted from the first's position
  } seconds[] = {
      {"swap, then removing the second name again", FsCall::kExchangeIn, FsCall::kDeleteIn, 0},
      {"first deletion, then clearing attributes", FsCall::kDeleteIn,
       FsCall::kSetAttributesNormalIn, 0},
      {"both deletions", FsCall::kDeleteIn, FsCall::kDeleteIn, 1},
  };
  int runs = 0;
  for (const Second& second : seconds) {
    for (int k : Positions(pairs)) {
      SCOPED_TRACE(std::string(second.name) + " of pair " + std::to_string(k));
      FaultedRun run(files);
      run.faults.Arm(second.first, k, kIoError);
      run.faults.Arm(second.second,
                     second.second == FsCall::kSetAttributesNormalIn ? 1 : k + second.offset,
                     kIoError);
      run.Go();
      ++runs;
      EXPECT_EQ(run.faults.faultsFired(), 2);
      EXPECT_EQ(run.result.exitCode, 1) << run.result.err;
      // No name is ever without its file, whatever fails.
      ExpectNothingLost(files, run, true);
    }
  }
  std::cout << "[ campaign ] " << runs << " runs with two failing calls\n";
}

}  // namespace
}  // namespace ostrabel
