// The real program scanning and linking a tree whose folders another thread keeps swapping for
// symbolic links to folders outside it, as a user who can write to the tree could while root
// runs the program. The outside folders hold files equal to the tree's own: a run that followed
// a link would take them for duplicates and link them. Whatever the race makes the program skip,
// nothing outside the tree may change and nothing in it may be lost.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"
#include "stress_harness.h"

namespace ostrabel {
namespace {

constexpr int kRounds = 12;
constexpr int kPairs = 2000;
// Folders of first copies, and as many of later copies.
constexpr int kFolderPairs = 20;
// Files are of kSmallestFile to kSmallestFile + kSizeSpread - 1 bytes, so /m is not needed.
constexpr size_t kSmallestFile = 1100;
constexpr size_t kSizeSpread = 2000;
// Round r uses the random stream kFirstStream + r for its contents and for the order the swapper
// takes.
constexpr uint32_t kFirstStream = 5100;

// The failure of `call` on `path`, with the system's reason.
std::string Failure(const char* call, const std::string& path) {
  return std::string(call) + " " + path + ": " + std::strerror(errno);
}

// Swaps folders of the tree for symbolic links to their twins outside it, as fast as it can on a
// thread of its own, and puts them back, until Stop(). While the program scans, each folder of
// `duringScan` is renamed into the parking folder and a link made in its place; once
// EnterLinking() is called, each of `duringLinking` is exchanged in one step with a link waiting
// in the parking folder. Stop() returns with every folder in its place.
class Swapper {
 public:
  Swapper(const std::string& tree, const std::string& outside, const std::string& parking,
          std::vector<std::string> duringScan, std::vector<std::string> duringLinking,
          uint32_t stream)
      : tree_(tree),
        outside_(outside),
        parking_(parking),
        duringScan_(std::move(duringScan)),
        duringLinking_(std::move(duringLinking)) {
    std::mt19937 random(stream);
    std::shuffle(duringScan_.begin(), duringScan_.end(), random);
    std::shuffle(duringLinking_.begin(), duringLinking_.end(), random);
    for (const std::string& folder : duringLinking_) {
      if (symlink(Twin(folder).c_str(), Waiting(folder).c_str()) != 0) {
        Fail(Failure("symlink", Waiting(folder)));
      }
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Swapper() { Stop(); }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  void EnterLinking() { linking_ = true; }

  // The swapper's calls that failed; none when every swap was made and undone.
  std::vector<std::string> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return failures_;
  }

  // How many times a folder was swapped for a link.
  long swaps() const { return swaps_; }

 private:
  std::string InTree(const std::string& folder) const { return tree_ + "/" + folder; }
  std::string Twin(const std::string& folder) const { return outside_ + "/" + folder; }
  std::string Parked(const std::string& folder) const { return parking_ + "/" + folder; }
  std::string Waiting(const std::string& folder) const { return parking_ + "/" + folder + ".link"; }

  // Each pass swaps every folder of its set, then puts every one back, so that each is away about
  // half the time. The style changes only between passes, so no folder is left swapped in the
  // style it is not put back in.
  void Run() {
    while (!stop_) {
      if (linking_) {
        for (const std::string& folder : duringLinking_) Exchange(folder);
        for (const std::string& folder : duringLinking_) Exchange(folder);
      } else {
        for (const std::string& folder : duringScan_) Park(folder);
        for (const std::string& folder : duringScan_) Unpark(folder);
      }
    }
  }

  // Moves the folder into the parking folder and makes a link to its twin in its place.
  void Park(const std::string& folder) {
    if (rename(InTree(folder).c_str(), Parked(folder).c_str()) != 0) {
      Fail(Failure("rename", InTree(folder)));
    } else if (symlink(Twin(folder).c_str(), InTree(folder).c_str()) != 0) {
      Fail(Failure("symlink", InTree(folder)));
    } else {
      ++swaps_;
    }
  }

  // Removes the link that Park() made, if it did, and moves the folder back.
  void Unpark(const std::string& folder) {
    struct stat st;
    if (lstat(InTree(folder).c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
        unlink(InTree(folder).c_str()) != 0) {
      Fail(Failure("unlink", InTree(folder)));
    } else if (rename(Parked(folder).c_str(), InTree(folder).c_str()) != 0) {
      Fail(Failure("rename", Parked(folder)));
    }
  }

  // Exchanges the folder with its waiting link in one step; the same call puts it back.
  void Exchange(const std::string& folder) {
    if (renameat2(AT_FDCWD, InTree(folder).c_str(), AT_FDCWD, Waiting(folder).c_str(),
                  RENAME_EXCHANGE) != 0) {
      Fail(Failure("renameat2", InTree(folder)));
      return;
    }
    struct stat st;
    if (lstat(InTree(folder).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ++swaps_;
  }

  // Each failure once: in a tight loop one fault repeats on every pass.
  void Fail(const std::string& failure) {
    if (std::find(failures_.begin(), failures_.end(), failure) == failures_.end()) {
      failures_.push_back(failure);
    }
  }

  const std::string tree_;
  const std::string outside_;
  const std::string parking_;
  std::vector<std::string> duringScan_;
  std::vector<std::string> duringLinking_;
  std::vector<std::string> failures_;  // the thread's own until it is joined
  std::atomic<bool> linking_{false};
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// What is wrong in the tree after a round: a name missing or with other content, a backup left.
std::vector<std::string> TreeFaults(const TreeFacts& tree,
                                    const std::map<std::string, std::string>& files) {
  std::vector<std::string> faults = NamesNotHolding(files, tree);
  for (const auto& entry : tree) {
    if (IsBackupName(entry.first)) faults.push_back(entry.first + ": left behind");
  }
  return faults;
}

TEST(SymlinkRaceStressTest, FoldersSwappedForLinksNeverLetTheRunChangeAnythingOutsideTheTree) {
  if (WindowsTarget()) GTEST_SKIP() << "symbolic links, renameat2 and signals of the POSIX build";
  // A folder swapped while the scan reads its parent is not walked at all, so the scan swaps only
  // every other pair of folders: the rest always bring their pairs to the linking pass.
  std::vector<std::string> all;
  std::vector<std::string> duringScan;
  for (int i = 0; i < kFolderPairs; ++i) {
    for (const char* kind : {"first", "later"}) {
      all.push_back(PairFolder(kind, i));
      if (i % 2 == 0) duringScan.push_back(all.back());
    }
  }
  int roundsThatLinked = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint32_t stream = kFirstStream + static_cast<uint32_t>(round);
    SCOPED_TRACE("round " + std::to_string(round) + ", stream " + std::to_string(stream));
    TempTree work;
    const std::string tree = work / "tree";
    const std::string outside = work / "outside";
    const std::string parking = work / "parking";
    work.Mkdir("parking");
    const std::map<std::string, std::string> files =
        PairedFiles(kPairs, kFolderPairs, kSmallestFile, kSizeSpread, stream);
    WriteFiles(tree, files);
    WriteFiles(outside, files, 0600);
    const TreeFacts outsideBefore = DescribeTree(outside);

    Swapper swapper(tree, outside, parking, duringScan, all, stream);
    PipedRun run({"/r", "/l", tree});
    const bool linking = run.WaitForLine(AnnouncesTheLinking);
    if (linking) {
      swapper.EnterLinking();
      ++roundsThatLinked;
    }
    const int status = run.Finish();
    const std::vector<std::string> swapFailures = swapper.Stop();
    ASSERT_EQ(FirstLines(swapFailures), "") << "the swapper could not put the tree back";

    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) <= 1 || WEXITSTATUS(status) == 255))
        << StatusText(status) << "\n"
        << run.err().substr(0, 2000);
    EXPECT_EQ(FirstLines(ChangesBetween(outsideBefore, DescribeTree(outside))), "")
        << "outside the tree, after " << swapper.swaps() << " swaps";
    EXPECT_EQ(FirstLines(TreeFaults(DescribeTree(tree), files)), "") << "in the tree";
  }
  // The folders left alone during the scan bring their pairs to the linking pass.
  EXPECT_GT(roundsThatLinked, 0);
}

}  // namespace
}  // namespace ostrabel
