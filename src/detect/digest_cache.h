// The digests earlier runs learned of the files of each volume, and what this run learns for the
// next: one cache file for each volume, in the user's own cache folder.
//
// An entry answers only for the version of a file it was made of: the same identity, size,
// last-write time and change time. Even then it may only show that two files differ
// (ProveDifferent): a damaged, stale or planted entry can cost a pair that is not found, never a
// pair that is not one, since equal files are always found equal by their bytes in the run.
//
// Threads: Find and Record may be called on any number of threads at once; the other calls on
// one thread, when no Find or Record is under way.
#ifndef OSTRABEL_DETECT_DIGEST_CACHE_H_
#define OSTRABEL_DETECT_DIGEST_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "console/reporter.h"
#include "detect/cached_digests.h"
#include "detect/digest_cache_file.h"
#include "fs/cache_store.h"
#include "fs/fs.h"

namespace ostrabel {

// Entries one volume's file keeps, at most: 20 MiB on the disk, read in a few large requests, and
// as much memory at most for those read and again for those a run records, which keeps a run over
// ten million files within its memory; ten times the files of a tree of 26,000 on a slow disk, a
// nightly backup's. A run that records more keeps the first it records.
constexpr size_t kCacheEntriesPerVolume = 262144;

struct DigestCacheSettings {
  // How the digests are computed: raised whenever the sampling or the digest changes, so that a
  // cache of other digests is not used.
  uint32_t sampling = 1;
  size_t entriesPerVolume = kCacheEntriesPerVolume;
  // The moment the run began, before the listing, and the least age, in the units of the file
  // times, that a file's times must have at that moment for its entry to be kept and trusted: a
  // file written within the clock's step of its digest may be written again after it with the
  // same times (2 seconds: the step of the coarsest clocks that stamp files, FAT's).
  uint64_t runStart = 0;
  uint64_t settledAge = 0;
  // How old, in the units of the file times, the last use an entry keeps must be before a run
  // that uses it again writes the cache file for that alone: a run that learns nothing new then
  // leaves the file as it is, and the bound takes the entries unused longest to within this.
  uint64_t useRefresh = 0;
};

class DigestCache {
 public:
  // A cache kept in `store`, whose folder the lines name as `folder`; with no store, one that
  // answers nothing and keeps nothing. The cache files are read as the volumes are first asked
  // about.
  DigestCache(std::unique_ptr<CacheStore> store, const PathString& folder,
              const DigestCacheSettings& settings);
  ~DigestCache();
  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // Reads the cache file of `volume` on a thread of its own, while the caller goes on (a scan of
  // the volume's folders), so that the first Find there waits for less of it, or none.
  void LoadAhead(uint64_t volume);

  // What an earlier run learned of the file of `stamp`, as the run found it now: null unless an
  // entry was made of exactly that version of the file, long enough after its last change. The
  // answer stays valid as long as the cache.
  const CachedDigests* Find(const FileStamp& stamp);
  // Keeps what the run learned of the file of `stamp`, read after the run began and after
  // `stamp` was taken, for the next runs. A file changed too shortly before the run began is not
  // kept (see DigestCacheSettings::settledAge).
  void Record(const FileStamp& stamp, const CachedDigests& digests);
  // As Record for each of `count` files, the digests of `stamps[k]` in `digests[k]`, under one
  // lock for those of one volume.
  void Record(const FileStamp* stamps, const CachedDigests* digests, size_t count);
  // The run's own linking, after it checked the file of `before` unchanged, gave it the stamp
  // `after` (a link moves the change time): its entry, made of `before`, goes on for `after`.
  // Nothing changes unless `after` has the identity, size and last-write time of `before`.
  void Restamp(const FileStamp& before, const FileStamp& after);

  // Writes the cache file of each volume asked about where it would change: the entries recorded,
  // then those of earlier runs not recorded again, those used last first, up to the bound; each
  // file replaced in one step. A file whose entries the run only found again as they were, and
  // used within `useRefresh`, is not written. Failures are told on `reporter` as warnings: a run
  // without its cache did what it was asked.
  void Save(Reporter& reporter);
  // Tells on `reporter` what the cache files read were not (each ignored with one warning), and
  // at the Debug level how many files the cache answered for. Once, where the looks end.
  void ReportUse(Reporter& reporter);

  // Files that Find answered for.
  int64_t answered() const { return answered_.load(); }
  // Whether it has a store: without, it answers nothing and keeps nothing, and need not be asked.
  bool kept() const { return store_ != nullptr; }

 private:
  struct Volume;

  Volume& VolumeOf(uint64_t volume);
  void Load(Volume* volume);
  bool Settled(const CacheEntry& entry) const;
  // The entries to keep of `volume`, sorted by file index, one for each file; `changed` tells
  // whether they differ from those read.
  std::vector<CacheEntry> Merged(Volume* volume, bool* changed) const;
  // Whether the run recorded nothing on `volume` that an entry read does not hold already,
  // restamped nothing there and used no entry
  // that its use would change: then its file stays as it is, and no entry read is left out for
  // being unsettled, which Find never trusts anyway.
  bool Unchanged(const Volume& volume) const;
  // Gives the entries of `volume` made of a version of a file that Restamp was told of the new
  // stamp.
  void ApplyRestamps(uint64_t volume, std::vector<CacheEntry>* entries, bool* changed) const;
  PathString FileName(uint64_t volume) const;
  // Waits for the thread of LoadAhead, where there is one.
  void JoinLoader();

  std::unique_ptr<CacheStore> store_;
  PathString folder_;
  DigestCacheSettings settings_;
  std::mutex volumesMutex_;
  std::map<uint64_t, std::unique_ptr<Volume>> volumes_;
  // The volume asked for last; volumes are never let go before the cache.
  std::atomic<Volume*> lastVolume_{nullptr};
  std::atomic<int64_t> answered_{0};
  std::vector<std::pair<FileStamp, FileStamp>> restamps_;
  // The thread of LoadAhead, joined before any call but Find and Record reads the volumes.
  std::thread loader_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_DIGEST_CACHE_H_
