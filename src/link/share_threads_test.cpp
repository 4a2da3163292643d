// The sharing pass on several threads over the fake file system: whatever the order in which the
// sharing calls end, the reporter hears from the calling thread alone what the pass on one thread
// tells it, call for call; each pair's call is made once, and a failure told with its own code; a
// volume that cannot share is named once, at its first refused pair; and pairs with a file in
// common never run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console/format.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "link/share.h"
#include "link_world.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }
PathString P(const std::string& text) { return Widen(text.c_str()); }

// The name `name` in the folder `folder`, with the platform's separator.
PathString At(const char* folder, const std::string& name) {
  return P(folder) + kPathSeparator + P(name);
}

// Every call a reporter hears, in order, each as one line; and whether any came from a thread
// other than the one that made it.
class RecordingReporter : public Reporter {
 public:
  bool Shows(Detail) const override { return true; }
  void Narrate(Detail detail, const PathString& text) override {
    Log("narrate " + std::to_string(static_cast<int>(detail)) + " ", text);
  }
  void ReportError(const PathString& text) override { Log("error ", text); }
  void ReportSystemError(uint32_t code, const PathString& text) override {
    Log("system error " + std::to_string(code) + " ", text);
  }
  bool ProgressDue() const override { return true; }
  void DrawProgress(const PathString& text) override { Log("progress ", text); }
  void EndProgress() override { Log("end progress", PathString()); }
  void PairFound(const ReportedPair& pair) override { Log("found ", pair.replacePath); }
  void AnalysisDone(const AnalysisTotals&) override { Log("analysis done", PathString()); }
  void PairReplaced(const ReportedPair& pair, PairOutcome, int64_t) override {
    Log("replaced ", pair.replacePath);
  }
  void LinkingDone(int64_t) override { Log("linking done", PathString()); }
  void PairShared(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) override {
    Log("shared " + std::to_string(pair.size) + " outcome " +
            std::to_string(static_cast<int>(outcome)) + " freed " + std::to_string(bytesFreed) +
            " ",
        pair.keepPath + P(" ") + pair.replacePath);
  }
  void SharingDone(int64_t bytesFreed) override {
    Log("sharing done " + std::to_string(bytesFreed), PathString());
  }
  void RunDone() override { Log("run done", PathString()); }

  std::vector<PathString> calls;
  bool otherThread = false;

 private:
  void Log(const std::string& what, const PathString& text) {
    if (std::this_thread::get_id() != maker_) otherThread = true;
    calls.push_back(Widen(what.c_str()) + text);
  }

  const std::thread::id maker_ = std::this_thread::get_id();
};

// A layer whose sharing calls end out of pair order, when `holdBack` is set: the call for pair
// 2k waits until the call for pair 2k + 1 has returned, or a while has passed, where that pair
// does not get so far or runs later. It notes when each call begins and ends, and on which thread.
class OutOfOrderShares : public FaultInjectingFileSystem {
 public:
  OutOfOrderShares(FileSystem& inner, std::map<PathString, int> pairOf, bool holdBack)
      : FaultInjectingFileSystem(inner), pairOf_(std::move(pairOf)), holdBack_(holdBack) {}

  bool ShareIn(FolderHandle keepFolder, const PathString& keepName, FolderHandle folder,
               const PathString& name, int64_t size, int64_t* newlyShared,
               const FileIdentity* keepIdentity = nullptr,
               const FileIdentity* identity = nullptr) override {
    const int pair = pairOf_.at(name);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      events.push_back({pair, false});
      threads.insert(std::this_thread::get_id());
      if (holdBack_ && pair % 2 == 0) {
        ended_.wait_for(lock, std::chrono::milliseconds(300),
                        [&] { return ended.count(pair + 1) != 0; });
      }
    }
    bool shared = FaultInjectingFileSystem::ShareIn(keepFolder, keepName, folder, name, size,
                                                    newlyShared, keepIdentity, identity);
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back({pair, true});
    ended.insert(pair);
    order.push_back(pair);
    ended_.notify_all();
    return shared;
  }

  // (pair, whether its call ended) for each call as it began and ended.
  std::vector<std::pair<int, bool>> events;
  // The pairs in the order their calls ended, and those that ended.
  std::vector<int> order;
  std::set<int> ended;
  std::set<std::thread::id> threads;

 private:
  const std::map<PathString, int> pairOf_;
  const bool holdBack_;
  std::mutex mutex_;
  std::condition_variable ended_;
};

// A pair of the world: the names of its two files, each in the folder "d" or "e".
struct NamedPair {
  PathString keep;
  PathString replace;
};

// Files of four bytes in the folders "d" and "e", the pairs made of them, and the pass over them.
struct ShareWorld {
  // Pairs 0 to `count` - 1, the kept file of pair i "d/ki" and the later one "d/ri", but for the
  // last `inE` pairs, whose files are in "e"; `chain` more pairs follow, a chain of copies
  // "d/c0" with "d/c1", "d/c1" with "d/c2", and so on, each of those after three pairs of the
  // others when there are so many.
  ShareWorld(int count, int inE, int chain) {
    for (int i = 0; i < count; ++i) {
      const char* folder = i >= count - inE ? "e" : "d";
      const std::string n = std::to_string(i);
      pairs.push_back({At(folder, "k" + n), At(folder, "r" + n)});
    }
    for (int link = 0; link < chain; ++link) {
      const NamedPair pair{At("d", "c" + std::to_string(link)),
                           At("d", "c" + std::to_string(link + 1))};
      pairs.insert(pairs.begin() + std::min<size_t>(pairs.size(), 3 * (link + 1) + link), pair);
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
      for (const PathString& path : {pairs[i].keep, pairs[i].replace}) {
        if (!fake.Exists(path)) fake.AddFile(path, "same");
      }
      for (int link = 0; link < chain; ++link) {
        if (pairs[i].keep == At("d", "c" + std::to_string(link))) chained.push_back(i);
      }
    }
  }

  // Makes the pair list from the files as they are now, with the stamps the comparison saw.
  void List() {
    for (const NamedPair& pair : pairs) {
      FileInformation keepInfo;
      FileInformation info;
      ASSERT_TRUE(fake.DescribePath(pair.keep, &keepInfo));
      ASSERT_TRUE(fake.DescribePath(pair.replace, &info));
      pairList.Add(PairEntry{Named(pair.keep),
                             Named(pair.replace),
                             4,
                             PairStamps{StampOf(keepInfo), StampOf(info)},
                             {}});
    }
  }

  // The pair of each later file's name, for OutOfOrderShares.
  std::map<PathString, int> PairOfName() const {
    std::map<PathString, int> pairOf;
    for (size_t i = 0; i < pairs.size(); ++i) {
      const PathString& path = pairs[i].replace;
      pairOf[path.substr(path.find_last_of(kPathSeparator) + 1)] = static_cast<int>(i);
    }
    return pairOf;
  }

  // Which pairs' files share their data.
  std::vector<bool> Shared() const {
    std::vector<bool> shared;
    for (const NamedPair& pair : pairs) shared.push_back(fake.Share(pair.keep, pair.replace));
    return shared;
  }

  FakeFileSystem fake;
  std::vector<NamedPair> pairs;
  // The positions of the chain's pairs, in pair order.
  std::vector<size_t> chained;
  PairList pairList;
};

// What a run of the pass told its reporter, and what it left.
struct PassRun {
  std::vector<PathString> calls;
  bool otherThread = false;
  std::vector<bool> shared;
  int openFolders = 0;
  int shareCalls = 0;
  std::vector<std::pair<int, bool>> events;
  std::vector<int> order;
  size_t threads = 0;
};

// Runs the pass over a fresh world made by `make`, on `processors` processors, after `arrange`,
// arming faults with `arm`.
PassRun SharePairs(const std::function<std::unique_ptr<ShareWorld>()>& make, uint32_t processors,
                   const std::function<void(ShareWorld&)>& arrange,
                   const std::function<void(FaultInjectingFileSystem&)>& arm) {
  std::unique_ptr<ShareWorld> world = make();
  world->List();
  if (arrange) arrange(*world);
  world->fake.processors = processors;
  OutOfOrderShares layer(world->fake, world->PairOfName(), processors > 1);
  if (arm) arm(layer);
  RecordingReporter reporter;
  SharePass(layer, reporter, world->pairList).ShareDuplicates();
  PassRun run;
  run.calls = reporter.calls;
  run.otherThread = reporter.otherThread;
  run.shared = world->Shared();
  run.openFolders = world->fake.openFolders();
  run.shareCalls = layer.calls(FsCall::kShareIn);
  run.events = layer.events;
  run.order = layer.order;
  run.threads = layer.threads.size();
  return run;
}

// The reporter's calls, one a line.
PathString Joined(const std::vector<PathString>& calls) {
  PathString text;
  for (const PathString& call : calls) text += call + P("\n");
  return text;
}

TEST(SharePassThreadsTest, ManyPairsOnSeveralThreadsTellTheReporterWhatOneThreadWouldInPairOrder) {
  struct Case {
    const char* name;
    std::function<void(ShareWorld&)> arrange;
    std::function<void(FaultInjectingFileSystem&)> arm;
  } cases[] = {
      {"every pair shared", nullptr, nullptr},
      {"a failed sharing call, a copy written to and another file under a name, in the middle",
       [](ShareWorld& world) {
         world.fake.Find(At("d", "r14"))->content = "diff";
         world.fake.Delete(At("d", "r21"));
         world.fake.AddFile(At("d", "r21"), "same");
       },
       [](FaultInjectingFileSystem& faults) {
         faults.ArmPath(FsCall::kShareIn, At("d", "r9"), ErrorCodeOf(FsError::kOther));
       }},
      {"pairs in a folder that is no longer the one listed, and pairs shared before",
       [](ShareWorld& world) {
         for (const char* name : {"4", "5", "17"}) {
           int64_t shared = 0;
           FolderHandle d = world.fake.OpenFolder(*Named(At("d", "k0")).folder);
           ASSERT_TRUE(world.fake.ShareIn(d, P("k") + P(name), d, P("r") + P(name), 4, &shared));
           world.fake.CloseFolder(d);
         }
       },
       [](FaultInjectingFileSystem& faults) {
         faults.ArmPath(FsCall::kOpenFolder, P("e"), kErrorNotAsListed);
       }},
  };
  const auto make = [] { return std::make_unique<ShareWorld>(40, 6, 4); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassRun alone = SharePairs(make, 1, c.arrange, c.arm);
    const PassRun threaded = SharePairs(make, 4, c.arrange, c.arm);
    EXPECT_EQ(Joined(threaded.calls), Joined(alone.calls));
    EXPECT_FALSE(threaded.otherThread);
    EXPECT_EQ(threaded.shared, alone.shared);
    EXPECT_EQ(threaded.openFolders, 0);
    // The calls ran on several threads and ended out of pair order.
    EXPECT_GT(threaded.threads, 1u);
    EXPECT_FALSE(std::is_sorted(threaded.order.begin(), threaded.order.end()));
    // One thread alone makes each call once, after the pair's "Sharing" line.
    EXPECT_EQ(alone.threads, 1u);
    EXPECT_TRUE(std::is_sorted(alone.order.begin(), alone.order.end()));
  }
}

TEST(SharePassThreadsTest, EachCallIsMadeOnceAndEachFailureIsToldWithItsOwnCode) {
  // Pairs whose calls run at once on two threads (2k waits for 2k + 1) fail, each with a code of
  // its own, and would not fail a second time.
  const int failing[] = {2, 3, 10, 11, 20, 21, 30, 31};
  const auto codeOf = [](int pair) { return 0x2000F000u + static_cast<uint32_t>(pair); };
  const auto arm = [&](FaultInjectingFileSystem& faults) {
    for (int pair : failing) {
      faults.ArmPathOnce(FsCall::kShareIn, At("d", "r" + std::to_string(pair)), codeOf(pair));
    }
  };
  const auto make = [] { return std::make_unique<ShareWorld>(40, 0, 0); };
  const PassRun alone = SharePairs(make, 1, nullptr, arm);
  const PassRun threaded = SharePairs(make, 4, nullptr, arm);
  EXPECT_EQ(Joined(threaded.calls), Joined(alone.calls));
  EXPECT_FALSE(threaded.otherThread);
  EXPECT_GT(threaded.threads, 1u);
  for (const PassRun* run : {&alone, &threaded}) {
    EXPECT_EQ(run->shareCalls, 40);
    std::vector<bool> shared(40, true);
    for (int pair : failing) {
      shared[static_cast<size_t>(pair)] = false;
      const PathString line =
          P("system error " + std::to_string(codeOf(pair)) +
            " Unable to share data: " + std::to_string(codeOf(pair)) + "\nshared 4 outcome " +
            std::to_string(static_cast<int>(PairOutcome::kFailed)) + " freed 0 ") +
          At("d", "k" + std::to_string(pair)) + P(" ") + At("d", "r" + std::to_string(pair)) +
          P("\n");
      EXPECT_NE(Joined(run->calls).find(line), PathString::npos) << pair;
    }
    EXPECT_EQ(run->shared, shared);
  }
}

TEST(SharePassThreadsTest, PairsWithAFileInCommonNeverShareAtOnce) {
  const auto make = [] { return std::make_unique<ShareWorld>(24, 0, 6); };
  const PassRun run = SharePairs(make, 4, nullptr, nullptr);
  const PassRun alone = SharePairs(make, 1, nullptr, nullptr);
  EXPECT_EQ(Joined(run.calls), Joined(alone.calls));
  EXPECT_EQ(run.shared, std::vector<bool>(run.shared.size(), true));
  // The chain's pairs, in pair order: each one's call begins after the one before has ended.
  const std::vector<size_t> chain = make()->chained;
  ASSERT_EQ(chain.size(), 6u);
  std::map<int, size_t> began;
  std::map<int, size_t> ended;
  for (size_t at = 0; at < run.events.size(); ++at) {
    (run.events[at].second ? ended : began)[run.events[at].first] = at;
  }
  for (size_t link = 1; link < chain.size(); ++link) {
    const int pair = static_cast<int>(chain[link]);
    const int before = static_cast<int>(chain[link - 1]);
    EXPECT_GT(began.at(pair), ended.at(before))
        << "pair " << pair << " began before pair " << before << " ended";
  }
  EXPECT_GT(run.threads, 1u);
}

TEST(SharePassThreadsTest, AVolumeThatCannotShareIsNamedOnceAtItsFirstRefusedPair) {
  const PathString header = P("narrate 0 Sharing data of 12 duplicate files\n");
  const auto k = [](int i) { return At("d", "k" + std::to_string(i)); };
  const auto r = [](int i) { return At("d", "r" + std::to_string(i)); };
  const auto sharing = [&](int i) {
    return P("narrate 0 Sharing ") + k(i) + P(" and ") + r(i) + P("\n");
  };
  const auto shared = [&](int i, PairOutcome outcome, int freed) {
    return P("shared 4 outcome " + std::to_string(static_cast<int>(outcome)) + " freed " +
             std::to_string(freed) + " ") +
           k(i) + P(" ") + r(i) + P("\n");
  };
  const auto progress = [](int done) {
    return P("progress Sharing: " + std::to_string(done) + " of 12 pairs done\n");
  };
  const PathString refused =
      P("error The file system of \"d\" cannot share data between files; its pairs are left as "
        "they are.\n");
  // The calls for pairs `from` to 11, kept apart silently, and the end.
  const auto keptApart = [&](int from, int total) {
    PathString calls;
    for (int i = from; i < 12; ++i)
      calls += shared(i, PairOutcome::kKeptApart, 0) + progress(i + 1);
    return calls + P("end progress\nsharing done " + std::to_string(total) + "\n");
  };
  struct Case {
    const char* name;
    std::function<void(ShareWorld&)> arrange;
    std::function<void(FaultInjectingFileSystem&)> arm;
    PathString calls;
    int firstRefused;
  } cases[] = {
      {"no pair can share", [](ShareWorld& world) { world.fake.canShare = false; }, nullptr,
       header + sharing(0) + refused + shared(0, PairOutcome::kKeptApart, 0) + progress(1) +
           keptApart(1, 0),
       0},
      {"the first pair changed, no other can share",
       [&](ShareWorld& world) {
         world.fake.canShare = false;
         world.fake.Delete(r(0));
         world.fake.AddFile(r(0), "same");
       },
       nullptr,
       header + P("error File \"") + r(0) + P("\" changed since it was compared, not sharing.\n") +
           shared(0, PairOutcome::kFailed, 0) + progress(1) + sharing(1) + refused +
           shared(1, PairOutcome::kKeptApart, 0) + progress(2) + keptApart(2, 0),
       1},
      {"the call of the fourth pair finds the volume cannot share", nullptr,
       [&](FaultInjectingFileSystem& faults) {
         faults.ArmPath(FsCall::kShareIn, r(3), kErrorCannotShare);
       },
       header + sharing(0) + shared(0, PairOutcome::kReplaced, 4) + progress(1) + sharing(1) +
           shared(1, PairOutcome::kReplaced, 4) + progress(2) + sharing(2) +
           shared(2, PairOutcome::kReplaced, 4) + progress(3) + sharing(3) + refused +
           shared(3, PairOutcome::kKeptApart, 0) + progress(4) + keptApart(4, 12),
       3},
  };
  const auto make = [] { return std::make_unique<ShareWorld>(12, 0, 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassRun threaded = SharePairs(make, 2, c.arrange, c.arm);
    const PassRun alone = SharePairs(make, 1, c.arrange, c.arm);
    EXPECT_EQ(Joined(threaded.calls), c.calls);
    EXPECT_EQ(Joined(alone.calls), c.calls);
    EXPECT_FALSE(threaded.otherThread);
    // The pairs before the first refused one share their data, and that one does not, whatever
    // the other thread's calls did with the pairs after it.
    for (int i = 0; i <= c.firstRefused; ++i) {
      EXPECT_EQ(threaded.shared[static_cast<size_t>(i)], alone.shared[static_cast<size_t>(i)]) << i;
    }
    // The other thread tried pairs of the volume that one thread alone never tries.
    EXPECT_GT(threaded.shareCalls, alone.shareCalls);
    EXPECT_GT(threaded.threads, 1u);
  }
}

}  // namespace
}  // namespace ostrabel
