// The looks with a cache of digests from an earlier run: a file unchanged since is not read again,
// a file changed since is, and nothing the cache holds makes two files equal: a pair is only ever
// found by the bytes of the run.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "console/text_reporter.h"
#include "detect/digest_cache.h"
#include "detect/looks.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "run_harness.h"
#include "search_world.h"

namespace ostrabel {
namespace {

PathString P(const std::string& text) { return Widen(text.c_str()); }

// The cache files of a volume, kept in memory from one run to the next.
class MemoryStore : public CacheStore {
 public:
  explicit MemoryStore(std::map<PathString, std::vector<uint8_t>>* files) : files_(*files) {}
  CacheRead Read(const PathString& name, size_t limit, std::vector<uint8_t>* bytes,
                 uint32_t*) override {
    auto file = files_.find(name);
    if (file == files_.end()) return CacheRead::kMissing;
    if (file->second.size() > limit) return CacheRead::kTooLarge;
    *bytes = file->second;
    return CacheRead::kRead;
  }
  bool Write(const PathString& name, const std::vector<uint8_t>& bytes, uint32_t*) override {
    files_[name] = bytes;
    return true;
  }

 private:
  std::map<PathString, std::vector<uint8_t>>& files_;
};

using Pair = std::tuple<PathString, PathString>;

struct Outcome {
  PathString out;
  std::vector<Pair> pairs;
  int opens = 0;
  int describes = 0;
};

// The fake's files, listed as the POSIX layer lists them (identity and times), which the cache
// is asked by.
class CachedRuns {
 public:
  void Add(const std::string& name, const std::string& content) {
    fake.AddFile(P(name), content);
    names_.push_back(name);
  }

  // One search over every file added, with a cache over the files the runs before it saved.
  Outcome Run() {
    DigestCache cache(std::make_unique<MemoryStore>(&files_), P("cache"), Settings());
    FaultInjectingFileSystem faults(fake);
    SearchWorld world(faults, Normal);
    world.options.cache = &cache;
    for (const std::string& name : names_) {
      DirectoryEntry entry;
      entry.described = true;
      entry.identity = IdentityOf(name);
      entry.lastWriteTime = fake.Find(P(name))->lastWriteTime;
      entry.changeTime = fake.Find(P(name))->changeTime;
      world.fileList.Add(nullptr, P(name), static_cast<int64_t>(fake.Find(P(name))->content.size()),
                         &entry);
    }
    Outcome outcome;
    {
      ConsoleCapture capture;
      world.FindDuplicates();
      outcome.out = capture.out;
    }
    PathBuffer keep;
    PathBuffer replace;
    int64_t size = 0;
    while (world.pairList.PeekNext(&keep, &replace, &size)) {
      outcome.pairs.emplace_back(keep.str(), replace.str());
    }
    outcome.opens = faults.calls(FsCall::kOpenRead) + faults.calls(FsCall::kBatchOpen);
    outcome.describes = faults.calls(FsCall::kBatchDescribe);
    EXPECT_EQ(fake.openFiles(), 0);
    cache.Save(world.reporter);
    return outcome;
  }

  // Keeps in the cache what `plant` records, as a run before would have left it.
  void Plant(const std::function<void(DigestCache&, CachedRuns&)>& plant) {
    DigestCache cache(std::make_unique<MemoryStore>(&files_), P("cache"), Settings());
    plant(cache, *this);
    ConsoleCapture capture;
    TextReporter reporter(Normal);
    cache.Save(reporter);
  }

  FileIdentity IdentityOf(const std::string& name) {
    return FileIdentity{1, fake.Find(P(name))->index};
  }
  FileStamp StampOf(const std::string& name) {
    const FakeFileSystem::Data* data = fake.Find(P(name));
    return FileStamp{IdentityOf(name), static_cast<int64_t>(data->content.size()),
                     data->lastWriteTime, data->changeTime};
  }

  FakeFileSystem fake;

 private:
  static DigestCacheSettings Settings() {
    DigestCacheSettings settings;
    settings.sampling = kLookSampling;
    // Long after every time the fake gives, so that each file's entry is settled.
    settings.runStart = uint64_t{1} << 40;
    settings.settledAge = 2;
    return settings;
  }

  std::vector<std::string> names_;
  std::map<PathString, std::vector<uint8_t>> files_;
};

// Files of three sizes: each shared by files that all differ, with one pair of copies among the
// small ones; sizes read whole, sampled by their first and last bytes, and of two large files
// alone of their size.
void AddFiles(CachedRuns* runs) {
  const std::string small(3000, 's');
  runs->Add("s1", small + "1");
  runs->Add("s2", small + "2");
  runs->Add("s3", small + "1");
  runs->Add("s4", small + "4");
  // Too many bytes to be looked at together.
  const std::string large(50000, 'l');
  runs->Add("l1", "1" + large + "1");
  runs->Add("l2", "2" + large + "2");
  runs->Add("l3", "3" + large + "3");
  const std::string alone(90000, 'a');
  runs->Add("a1", alone + "1");
  runs->Add("a2", alone + "2");
}

TEST(LookCacheTest, ASecondRunReadsOnlyTheFilesThatMayBeCopies) {
  CachedRuns runs;
  AddFiles(&runs);
  CachedRuns uncached;
  AddFiles(&uncached);
  const Outcome first = runs.Run();
  const Outcome second = runs.Run();
  const Outcome plain = uncached.Run();
  EXPECT_EQ(first.out, plain.out);
  EXPECT_EQ(second.out, plain.out);
  EXPECT_EQ(second.pairs, std::vector<Pair>{Pair(P("s1"), P("s3"))});
  EXPECT_EQ(second.pairs, plain.pairs);
  EXPECT_EQ(first.opens, plain.opens);
  // Each file read described once, to show that its bytes are of the file its entry names: the
  // copies, described for their comparison anyway, no more than without the cache.
  EXPECT_EQ(first.describes, 9);
  // The copies, whose equal digests only their bytes can confirm, and the files looked at with
  // them, all opened in one batch.
  EXPECT_GT(second.opens, 0);
  EXPECT_LE(second.opens, 4);
}

TEST(LookCacheTest, FilesLookedAtTogetherByTheirFirstBytesAreNotReadAgain) {
  // Of one size held in memory at once, larger than a file read whole: those whose first bytes
  // differ from every other's, sampled by those alone, and a file that differs from one of them
  // only at its end, both read to their end.
  CachedRuns runs;
  const std::string base(20000, 'm');
  for (const char* name : {"m1", "m2", "m3"}) runs.Add(name, name + base);
  runs.Add("m4", "m1" + base.substr(0, base.size() - 1) + "4");
  const Outcome first = runs.Run();
  EXPECT_GT(first.opens, 0);
  EXPECT_TRUE(first.pairs.empty());
  const Outcome second = runs.Run();
  EXPECT_EQ(second.out, first.out);
  EXPECT_TRUE(second.pairs.empty());
  EXPECT_EQ(second.opens, 0);
  // m4 changed since into a copy of m1: its entry no longer answers, and the bytes pair them.
  runs.fake.Write(P("m4"), runs.fake.Find(P("m1"))->content);
  const Outcome third = runs.Run();
  EXPECT_EQ(third.pairs, std::vector<Pair>{Pair(P("m1"), P("m4"))});
}

TEST(LookCacheTest, AFileChangedSinceIsReadAgainAndFoundEqual) {
  CachedRuns runs;
  AddFiles(&runs);
  runs.Run();
  // Same size, new bytes: a copy of l1 now.
  runs.fake.Write(P("l2"), runs.fake.Find(P("l1"))->content);
  runs.fake.Write(P("a2"), runs.fake.Find(P("a1"))->content);
  const Outcome after = runs.Run();
  EXPECT_EQ(after.pairs, (std::vector<Pair>{Pair(P("s1"), P("s3")), Pair(P("l1"), P("l2")),
                                            Pair(P("a1"), P("a2"))}));
}

TEST(LookCacheTest, CachedDigestsNeverMakeAPair) {
  CachedRuns uncached;
  AddFiles(&uncached);
  const Outcome plain = uncached.Run();
  // Entries an earlier run would have left, as if every two files of a size were copies: of
  // one sample, with or without one digest of all the bytes.
  for (bool whole : {false, true}) {
    CachedRuns runs;
    AddFiles(&runs);
    runs.Plant([whole](DigestCache& cache, CachedRuns& files) {
      for (const char* name : {"s1", "s2", "s3", "s4", "l1", "l2", "l3", "a1", "a2"}) {
        const FileStamp stamp = files.StampOf(name);
        CachedDigests digests;
        digests.hasSample = true;
        const bool alone = name[0] == 'a';
        digests.headBytes = stamp.size <= 16384 ? static_cast<uint32_t>(stamp.size)
                            : alone             ? 0
                                                : 4096;
        digests.tailBytes = stamp.size <= 16384 ? 0 : 4096;
        digests.sample = 7;
        digests.hasWhole = whole;
        digests.whole = 7;
        cache.Record(stamp, digests);
      }
    });
    const Outcome planted = runs.Run();
    EXPECT_EQ(planted.out, plain.out) << whole;
    EXPECT_EQ(planted.pairs, plain.pairs) << whole;
  }
}

}  // namespace
}  // namespace ostrabel
