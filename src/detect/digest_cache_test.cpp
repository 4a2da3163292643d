// The cache's promises over a store in memory: an entry answers only for the version of the file
// it was made of, long enough after its last change; a cache file that is not one is ignored with
// one warning; the bound keeps the entries used last; the run's own linking carries entries on.
#include "detect/digest_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "console/text_reporter.h"
#include "run_harness.h"

namespace ostrabel {
namespace {

// The tests think in seconds and multiply by this, which makes the unit of their file times a
// nanosecond.
constexpr uint64_t kSecond = 1000000000;
constexpr uint64_t kVolume = 0x803;

// The files of a store, kept by the test from one run to the next.
struct StoreFiles {
  std::map<PathString, std::vector<uint8_t>> files;
  // Counts the writes that succeeded: a refused one returns before the count.
  int writes = 0;
  bool failWrites = false;
  bool failReads = false;
};

// Keeps only a reference to the files, which must outlive it. The store goes with its cache while
// the files stay, and that is how one run in a test sees what an earlier one saved.
class MemoryStore : public CacheStore {
 public:
  explicit MemoryStore(StoreFiles* files) : files_(*files) {}
  CacheRead Read(const PathString& name, size_t limit, std::vector<uint8_t>* bytes,
                 uint32_t* error) override {
    // Before the lookup, so that reading fails even where no file was ever written, which would
    // otherwise be kMissing.
    if (files_.failReads) {
      *error = ErrorCodeOf(FsError::kAccessDenied);
      return CacheRead::kFailed;
    }
    auto file = files_.files.find(name);
    if (file == files_.files.end()) return CacheRead::kMissing;
    // A file of exactly `limit` bytes is still read; for a larger one `bytes` is left alone.
    if (file->second.size() > limit) return CacheRead::kTooLarge;
    *bytes = file->second;
    return CacheRead::kRead;
  }
  bool Write(const PathString& name, const std::vector<uint8_t>& bytes, uint32_t* error) override {
    // A refused write leaves the earlier file in place.
    if (files_.failWrites) {
      *error = ErrorCodeOf(FsError::kNoSpace);
      return false;
    }
    files_.files[name] = bytes;
    ++files_.writes;
    return true;
  }

 private:
  StoreFiles& files_;
};

// A run's cache over `files`, begun at `runStart` seconds.
std::unique_ptr<DigestCache> RunCache(StoreFiles* files, uint64_t runStart,
                                      size_t entries = kCacheEntriesPerVolume) {
  DigestCacheSettings settings;
  settings.runStart = runStart * kSecond;
  // A run begun at 1000 thus takes a file last changed at 997 as settled, and one changed at 999
  // not. `useRefresh` keeps its default of 0; the test that needs another value builds its own
  // cache.
  settings.settledAge = 2 * kSecond;
  settings.entriesPerVolume = entries;
  return std::make_unique<DigestCache>(std::make_unique<MemoryStore>(files), Widen("cache"),
                                       settings);
}

// A file last changed at `changed` seconds.
FileStamp Stamp(uint64_t index, uint64_t changed = 100, int64_t size = 5000) {
  // Both times are the same; tests that need them apart set one afterwards. The default of 100
  // seconds lies well before the start of each run here.
  return FileStamp{FileIdentity{kVolume, index}, size, changed * kSecond, changed * kSecond};
}

CachedDigests Digests(uint64_t value) {
  CachedDigests digests;
  digests.hasSample = true;
  digests.headBytes = 4096;
  // Head and tail add up to 5000, the default size in Stamp(). For a smaller file the sum would
  // exceed the size, and decoding would refuse the whole cache file.
  digests.tailBytes = 904;
  digests.sample = value;
  return digests;
}

// Saves `cache` on a reporter that must not count an error.
void Save(DigestCache* cache) {
  ConsoleCapture capture;
  // A new reporter for each save, so that the count below is of this save alone.
  TextReporter reporter(Debug);
  cache->Save(reporter);
  EXPECT_EQ(reporter.errors(), 0);
}

TEST(DigestCacheTest, AnswersForTheVersionOfTheFileItWasMadeOfAlone) {
  StoreFiles files;
  const FileStamp stamp = Stamp(7);
  {
    auto cache = RunCache(&files, 1000);
    // No cache file exists yet: a miss, not a failure.
    EXPECT_EQ(cache->Find(stamp), nullptr);
    cache->Record(stamp, Digests(42));
    Save(cache.get());
  }
  auto later = RunCache(&files, 2000);
  const CachedDigests* found = later->Find(stamp);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, Digests(42));
  // Each row changes one field and leaves the others, so that a field left out of the comparison
  // would show in its own row.
  const struct {
    const char* name;
    void (*change)(FileStamp*);
  } changes[] = {
      {"another file", [](FileStamp* s) { s->identity.index += 1; }},
      {"another volume", [](FileStamp* s) { s->identity.volume += 1; }},
      {"another size", [](FileStamp* s) { s->size += 1; }},
      {"written since", [](FileStamp* s) { s->lastWriteTime += 1; }},
      {"changed since, its time put back", [](FileStamp* s) { s->changeTime += 1; }},
  };
  for (const auto& row : changes) {
    FileStamp changed = stamp;
    row.change(&changed);
    EXPECT_EQ(later->Find(changed), nullptr) << row.name;
  }
  // Only the first look counts; the misses of the loop do not.
  EXPECT_EQ(later->answered(), 1);
}

TEST(DigestCacheTest, KeepsNothingOfAFileChangedAsTheRunBegan) {
  // Written within the clock's step of the run's start, a file may be written again after its
  // digest with the same times.
  StoreFiles files;
  {
    auto cache = RunCache(&files, 1000);
    // With the start at 1000 and an age of 2 the limit lies at 998: 997 is settled, while 999,
    // 1000 and 5000 are not.
    cache->Record(Stamp(1, 997), Digests(1));
    cache->Record(Stamp(2, 999), Digests(2));
    cache->Record(Stamp(3, 1000), Digests(3));
    cache->Record(Stamp(4, 5000), Digests(4));  // a clock set back
    FileStamp changedLate = Stamp(5, 500);
    // Written long ago but changed at 999: the change time alone must keep the entry out.
    changedLate.changeTime = 999 * kSecond;
    cache->Record(changedLate, Digests(5));
    Save(cache.get());
  }
  // By 2000 a change at 999 is long past, so the nulls below must stem from when the first run
  // began, not from the age of the files now.
  auto later = RunCache(&files, 2000);
  EXPECT_NE(later->Find(Stamp(1, 997)), nullptr);
  EXPECT_EQ(later->Find(Stamp(2, 999)), nullptr);
  EXPECT_EQ(later->Find(Stamp(3, 1000)), nullptr);
  EXPECT_EQ(later->Find(Stamp(4, 5000)), nullptr);
  // The very stamp that was recorded, so that a null cannot come from a mismatch.
  FileStamp changedLate = Stamp(5, 500);
  changedLate.changeTime = 999 * kSecond;
  EXPECT_EQ(later->Find(changedLate), nullptr);
}

TEST(DigestCacheTest, TrustsNoEntryOfAFileNewerThanTheEntry) {
  // As a planted file, or one of a clock set back, could hold.
  StoreFiles files;
  CacheFileContent content;
  content.volume = kVolume;
  // The sampling RunCache leaves at its default; with another, the file would be refused before
  // its entry was judged.
  content.sampling = DigestCacheSettings().sampling;
  CacheEntry entry;
  entry.stamp = Stamp(9, 1000);
  // One second after the file's last change, less than the 2 seconds of `settledAge`.
  entry.recordedAt = 1001 * kSecond;
  entry.digests = Digests(9);
  content.entries.push_back(entry);
  // Made before the planted file exists, which works because a cache file is read only when its
  // volume is first asked about.
  auto cache = RunCache(&files, 2000);
  {
    // The cache's own file name, as a run writes it.
    auto writer = RunCache(&files, 2000);
    // What is recorded does not matter: the save only makes the file, so that its name can be
    // taken from the store.
    writer->Record(Stamp(1), Digests(1));
    Save(writer.get());
  }
  ASSERT_EQ(files.files.size(), 1u);
  files.files.begin()->second = EncodeCacheFile(content);
  EXPECT_EQ(cache->Find(Stamp(9, 1000)), nullptr);
  // Exactly 2 seconds after the change, which is enough. A new cache has to look, since the first
  // has already read the volume's file.
  entry.recordedAt = 1002 * kSecond;
  content.entries[0] = entry;
  files.files.begin()->second = EncodeCacheFile(content);
  EXPECT_NE(RunCache(&files, 2000)->Find(Stamp(9, 1000)), nullptr);
}

TEST(DigestCacheTest, IgnoresACacheFileThatIsNotOneWithOneWarning) {
  StoreFiles files;
  {
    auto cache = RunCache(&files, 1000);
    cache->Record(Stamp(1), Digests(1));
    cache->Record(Stamp(2), Digests(2));
    Save(cache.get());
  }
  ASSERT_EQ(files.files.size(), 1u);
  // Two entries: 32 + 2 * 80 + 8 = 200 bytes. Cut to 199 there is room for one entry only, fewer
  // than the header counts.
  const std::vector<uint8_t> good = files.files.begin()->second;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* why;
  } rows[] = {
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), "cut short or too long"},
      {"a byte flipped",
       [&] {
         std::vector<uint8_t> bytes = good;
         // The lowest byte of the first entry's size, after 32 bytes of header and 8 of index. It
         // turns 5000 into 5001, a size that would pass for an entry, so only the checksum gives
         // it away.
         bytes[40] ^= 1;
         return bytes;
       }(),
       "damaged"},
      {"another version",
       [&] {
         std::vector<uint8_t> bytes = good;
         // The lowest byte of the version, which is looked at before the checksum.
         bytes[8] += 1;
         return bytes;
       }(),
       "written by another version"},
      {"empty", {}, "not a cache file"},
  };
  for (const auto& row : rows) {
    files.files.begin()->second = row.bytes;
    auto cache = RunCache(&files, 2000);
    EXPECT_EQ(cache->Find(Stamp(1)), nullptr) << row.name;
    // A second look at the same volume, which must not bring a second warning.
    EXPECT_EQ(cache->Find(Stamp(2)), nullptr) << row.name;
    ConsoleCapture capture;
    TextReporter reporter(Normal);
    cache->ReportUse(reporter);
    // Called twice on purpose: the whole error output is compared below, so a repeated line would
    // fail.
    cache->ReportUse(reporter);
    EXPECT_EQ(capture.err,
              Widen("ERROR: The cache \"") + JoinPath(Widen("cache"), files.files.begin()->first) +
                  Widen("\" is not valid (") + Widen(row.why) + Widen("); going on without it.\n"))
        << row.name;
    // The line begins with ERROR, yet it is a warning and must not be counted as an error.
    EXPECT_EQ(reporter.errors(), 0) << row.name;
  }
  // A run after it writes a good file again.
  auto cache = RunCache(&files, 3000);
  // The last row left an empty file in the store; this save has to replace it with one that can be
  // read.
  cache->Record(Stamp(1), Digests(1));
  Save(cache.get());
  EXPECT_NE(RunCache(&files, 4000)->Find(Stamp(1)), nullptr);
}

TEST(DigestCacheTest, GoesOnWithoutAStoreThatFails) {
  StoreFiles files;
  files.failReads = true;
  files.failWrites = true;
  auto cache = RunCache(&files, 1000);
  EXPECT_EQ(cache->Find(Stamp(1)), nullptr);
  // Gives Save something to write; with nothing new it would not try, and no failure to write
  // could be told.
  cache->Record(Stamp(1), Digests(1));
  ConsoleCapture capture;
  TextReporter reporter(Normal);
  cache->ReportUse(reporter);
  cache->Save(reporter);
  EXPECT_EQ(reporter.errors(), 0);
  EXPECT_NE(capture.err.find(Widen("Unable to read the cache")), PathString::npos)
      << capture.err.c_str();
  EXPECT_NE(capture.err.find(Widen("Unable to write the cache")), PathString::npos);
}

TEST(DigestCacheTest, WithoutAStoreAnswersAndKeepsNothing) {
  // No store, and the default settings.
  DigestCache cache(nullptr, PathString(), DigestCacheSettings());
  cache.Record(Stamp(1), Digests(1));
  EXPECT_EQ(cache.Find(Stamp(1)), nullptr);
  ConsoleCapture capture;
  TextReporter reporter(Debug);
  cache.ReportUse(reporter);
  cache.Save(reporter);
  // Even at the Debug level there is no line about 0 files: without a store there is nothing to
  // tell.
  EXPECT_TRUE(capture.out.empty());
  EXPECT_TRUE(capture.err.empty());
}

TEST(DigestCacheTest, TellsAtTheDebugLevelHowManyFilesItAnswered) {
  StoreFiles files;
  {
    auto cache = RunCache(&files, 1000);
    cache->Record(Stamp(1), Digests(1));
    cache->Record(Stamp(2), Digests(2));
    Save(cache.get());
  }
  auto cache = RunCache(&files, 2000);
  cache->Find(Stamp(1));
  cache->Find(Stamp(2));
  // Never recorded, so it is asked for but not counted: three looks, two answers.
  cache->Find(Stamp(3));
  ConsoleCapture capture;
  TextReporter reporter(Debug);
  cache->ReportUse(reporter);
  EXPECT_EQ(capture.out, Widen("    Digests of 2 files taken from the cache.\n"));
}

TEST(DigestCacheTest, KeepsBoundedTheEntriesUsedLast) {
  StoreFiles files;
  const size_t bound = 3;
  // One whole run: it looks up `found`, records `recorded` and saves, so that each call starts
  // from the file the last one left.
  auto run = [&](uint64_t at, std::vector<uint64_t> found, std::vector<uint64_t> recorded) {
    auto cache = RunCache(&files, at, bound);
    for (uint64_t index : found) EXPECT_NE(cache->Find(Stamp(index)), nullptr) << index;
    for (uint64_t index : recorded) cache->Record(Stamp(index), Digests(index));
    Save(cache.get());
  };
  run(1000, {}, {1});
  run(2000, {}, {2});
  run(3000, {1}, {3});
  // Four entries now compete for three places. File 1 was last used at 3000, file 2 at 2000, file
  // 3 at 3000 and file 4 at 4000, so file 2 has to go.
  run(4000, {}, {4});
  // File 2 was used longest ago, though file 1 was recorded first.
  auto cache = RunCache(&files, 5000, bound);
  EXPECT_NE(cache->Find(Stamp(1)), nullptr);
  EXPECT_EQ(cache->Find(Stamp(2)), nullptr);
  EXPECT_NE(cache->Find(Stamp(3)), nullptr);
  EXPECT_NE(cache->Find(Stamp(4)), nullptr);
  // A run that records more than the bound keeps the first it records.
  auto full = RunCache(&files, 6000, bound);
  // Ten recorded for three places: 10, 11 and 12 stay, and nothing is left for the entries of
  // earlier runs.
  for (uint64_t index = 10; index < 20; ++index) full->Record(Stamp(index), Digests(index));
  Save(full.get());
  auto after = RunCache(&files, 7000, bound);
  for (uint64_t index = 10; index < 20; ++index) {
    EXPECT_EQ(after->Find(Stamp(index)) != nullptr, index < 13) << index;
  }
}

TEST(DigestCacheTest, MergesWhatARunLearnsOfOneVersionOfAFile) {
  StoreFiles files;
  // Only the digest of the whole file, with no sample, so that what is found later can come only
  // from both records joined.
  CachedDigests whole;
  whole.hasWhole = true;
  whole.whole = 77;
  {
    auto cache = RunCache(&files, 1000);
    cache->Record(Stamp(1), Digests(1));
    // The same stamp as the line above, so this adds to the entry and must not drop its sample.
    cache->Record(Stamp(1), whole);
    // A later version of file 2 replaces what the run learned of the earlier one.
    cache->Record(Stamp(2, 100), Digests(2));
    cache->Record(Stamp(2, 200), Digests(3));
    Save(cache.get());
  }
  auto cache = RunCache(&files, 2000);
  const CachedDigests* one = cache->Find(Stamp(1));
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->hasSample && one->hasWhole);
  EXPECT_EQ(one->sample, 1u);
  EXPECT_EQ(one->whole, 77u);
  // One entry is kept for each file, so the earlier version is gone once the later one is
  // recorded.
  EXPECT_EQ(cache->Find(Stamp(2, 100)), nullptr);
  ASSERT_NE(cache->Find(Stamp(2, 200)), nullptr);
  EXPECT_EQ(cache->Find(Stamp(2, 200))->sample, 3u);
}

TEST(DigestCacheTest, CarriesAnEntryOnThroughTheRunsOwnLinking) {
  // Linking a file moves its change time: without this, a second run after linking would read
  // every kept file again.
  StoreFiles files;
  const FileStamp before = Stamp(1);
  FileStamp linked = before;
  // After the run's start at 1000, where a stamp given to Record would not count as settled. The
  // entry must be trusted all the same, as the run itself moved this time.
  linked.changeTime = 1000 * kSecond + 5;
  FileStamp linkedAgain = linked;
  linkedAgain.changeTime += 7;
  FileStamp written = before;
  // The same change time as `linked`, but the file was also written: its digests may no longer
  // hold.
  written.lastWriteTime += 1;
  written.changeTime = linked.changeTime;
  {
    auto cache = RunCache(&files, 1000);
    cache->Record(before, Digests(1));
    cache->Record(Stamp(2), Digests(2));
    cache->Record(Stamp(3), Digests(3));
    // Both calls name the stamp the file was recorded with, and the last one wins: below, only
    // `linkedAgain` is answered, `linked` no longer.
    cache->Restamp(before, linked);
    cache->Restamp(before, linkedAgain);  // a second link, the file named as it was checked
    FileStamp two = Stamp(2);
    FileStamp twoWritten = two;
    twoWritten.lastWriteTime += 1;
    cache->Restamp(two, twoWritten);  // not a link's change alone
    FileStamp three = Stamp(3);
    three.changeTime += 1;  // not the version recorded
    FileStamp threeLinked = three;
    threeLinked.changeTime += 1;
    // No entry was made of the stamp named as `before`, so file 3 must keep the one it has.
    cache->Restamp(three, threeLinked);
    Save(cache.get());
  }
  auto cache = RunCache(&files, 2000);
  EXPECT_EQ(cache->Find(before), nullptr);
  EXPECT_EQ(cache->Find(linked), nullptr);
  ASSERT_NE(cache->Find(linkedAgain), nullptr);
  EXPECT_EQ(cache->Find(linkedAgain)->sample, 1u);
  EXPECT_EQ(cache->Find(written), nullptr);
  // Files 2 and 3 still answer for the stamps they were recorded with: a restamp that does not
  // apply leaves the entry as it was.
  EXPECT_NE(cache->Find(Stamp(2)), nullptr);
  EXPECT_NE(cache->Find(Stamp(3)), nullptr);
}

TEST(DigestCacheTest, WritesNothingWhenNothingChanged) {
  StoreFiles files;
  {
    auto cache = RunCache(&files, 1000);
    cache->Record(Stamp(1), Digests(1));
    Save(cache.get());
  }
  EXPECT_EQ(files.writes, 1);
  auto cache = RunCache(&files, 2000);
  // The look makes the cache read the volume's file, so that Save has a volume to decide about; a
  // miss alone must not make it write.
  EXPECT_EQ(cache->Find(Stamp(2)), nullptr);
  Save(cache.get());
  EXPECT_EQ(files.writes, 1);
}

TEST(DigestCacheTest, ARunThatOnlyFindsWhatItKnewWritesItsUseOnceInAWhile) {
  // A week between the writes of what a run only used.
  const uint64_t week = 7 * 86400;
  const struct {
    const char* name;
    uint64_t after;  // seconds after the run that made the entry
    bool use;
    // The default has no sample, which the loop below takes to mean that nothing is recorded.
    CachedDigests recorded;  // recorded again where it has a sample
    bool written;
  } rows[] = {
      {"used soon after", 1000, true, CachedDigests(), false},
      {"the same recorded again", 1000, true, Digests(1), false},
      {"more learned of it", 1000, true,
       [] {
         CachedDigests more = Digests(1);
         more.hasWhole = true;
         more.whole = 9;
         return more;
       }(),
       true},
      {"another digest recorded", 1000, false, Digests(2), true},
      {"used a week after", week, true, CachedDigests(), true},
      {"not used a week after", week, false, CachedDigests(), false},
  };
  for (const auto& row : rows) {
    StoreFiles files;
    {
      auto cache = RunCache(&files, 1000);
      cache->Record(Stamp(1), Digests(1));
      Save(cache.get());
    }
    DigestCacheSettings settings;
    // For the rows a week later this is 1000 + 604800 = 605800 seconds. The last use, at 1000, is
    // then exactly `useRefresh` old, which is enough for a write; after 1000 seconds it is not.
    settings.runStart = (1000 + row.after) * kSecond;
    settings.settledAge = 2 * kSecond;
    settings.useRefresh = week * kSecond;
    // Built by hand, since RunCache has no way to set `useRefresh`.
    DigestCache cache(std::make_unique<MemoryStore>(&files), Widen("cache"), settings);
    if (row.use) {
      EXPECT_NE(cache.Find(Stamp(1)), nullptr) << row.name;
    }
    if (row.recorded.hasSample) cache.Record(Stamp(1), row.recorded);
    Save(&cache);
    // The first run's save is one write, so a second appears only where this run had something to
    // change.
    EXPECT_EQ(files.writes, row.written ? 2 : 1) << row.name;
  }
}

TEST(DigestCacheTest, FindsAndRecordsOnManyThreadsAtOnce) {
  StoreFiles files;
  {
    auto cache = RunCache(&files, 1000);
    for (uint64_t index = 0; index < 1000; ++index) cache->Record(Stamp(index), Digests(index));
    Save(cache.get());
  }
  auto cache = RunCache(&files, 2000);
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      // Thread t takes t, t + 8, t + 16 and so on: together the eight cover 0 to 1999, and no file
      // is taken twice.
      for (uint64_t index = t; index < 2000; index += 8) {
        // The volume's file has not been read yet, so the first looks of all the threads may meet
        // in loading it.
        const CachedDigests* found = cache->Find(Stamp(index));
        if (index < 1000) {
          EXPECT_TRUE(found != nullptr && found->sample == index) << index;
        } else {
          EXPECT_EQ(found, nullptr) << index;
          cache->Record(Stamp(index), Digests(index));
        }
      }
    });
  }
  // Joined before the count is read and the cache saved: Save must not run while a Find or Record
  // is under way.
  for (std::thread& thread : threads) thread.join();
  // Exactly the 1000 files of the first run: no answer is lost or counted twice between threads.
  EXPECT_EQ(cache->answered(), 1000);
  Save(cache.get());
  auto after = RunCache(&files, 3000);
  // The 1000 read and the 1000 recorded are all kept, far below the bound of 262144.
  for (uint64_t index = 0; index < 2000; ++index) EXPECT_NE(after->Find(Stamp(index)), nullptr);
}

}  // namespace
}  // namespace ostrabel
