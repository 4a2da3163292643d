#include "detect/digest_cache.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "console/format.h"

namespace ostrabel {

struct DigestCache::Volume {
  uint64_t id = 0;
  std::once_flag loaded;
  // The entries of earlier runs, sorted by file index; not changed once loaded, so that Find reads
  // them on any thread without a lock.
  std::vector<CacheEntry> entries;
  std::unique_ptr<std::atomic<bool>[]> used;
  // How reading the volume's file ended, for ReportUse.
  CacheRead read = CacheRead::kMissing;
  CacheFileFault fault = CacheFileFault::kNone;
  uint32_t error = 0;
  bool reported = false;
  std::mutex recordMutex;
  std::vector<CacheEntry> recorded;
};

DigestCache::DigestCache(std::unique_ptr<CacheStore> store, const PathString& folder,
                         const DigestCacheSettings& settings)
    : store_(std::move(store)), folder_(folder), settings_(settings) {}

DigestCache::~DigestCache() { JoinLoader(); }

void DigestCache::JoinLoader() {
  if (loader_.joinable()) loader_.join();
}

void DigestCache::LoadAhead(uint64_t volume) {
  if (!store_ || loader_.joinable()) return;
  Volume& ahead = VolumeOf(volume);
  loader_ = std::thread([this, &ahead] { std::call_once(ahead.loaded, [&] { Load(&ahead); }); });
}

PathString DigestCache::FileName(uint64_t volume) const {
  static const char kHex[] = "0123456789abcdef";
  PathString name = Widen("volume-");
  for (int shift = 60; shift >= 0; shift -= 4) {
    name.push_back(static_cast<PathChar>(kHex[(volume >> shift) & 15]));
  }
  return name + Widen(".digests");
}

DigestCache::Volume& DigestCache::VolumeOf(uint64_t volume) {
  // A run's files mostly lie on one volume: the threads of its looks ask for it without a lock.
  Volume* last = lastVolume_.load(std::memory_order_acquire);
  if (last != nullptr && last->id == volume) return *last;
  std::lock_guard<std::mutex> lock(volumesMutex_);
  std::unique_ptr<Volume>& slot = volumes_[volume];
  if (!slot) {
    slot = std::make_unique<Volume>();
    slot->id = volume;
  }
  lastVolume_.store(slot.get(), std::memory_order_release);
  return *slot;
}

void DigestCache::Load(Volume* volume) {
  if (!store_) return;
  std::vector<uint8_t> bytes;
  volume->read = store_->Read(FileName(volume->id), CacheFileSize(settings_.entriesPerVolume),
                              &bytes, &volume->error);
  if (volume->read != CacheRead::kRead) return;
  CacheFileContent content;
  volume->fault =
      DecodeCacheFile(bytes.data(), bytes.size(), volume->id, settings_.sampling, &content);
  if (volume->fault != CacheFileFault::kNone) return;
  volume->entries = std::move(content.entries);
  volume->used = std::make_unique<std::atomic<bool>[]>(volume->entries.size());
}

bool DigestCache::Settled(const CacheEntry& entry) const {
  // Written so that no planted time can wrap the sum around.
  const uint64_t at = entry.recordedAt;
  const uint64_t age = settings_.settledAge;
  if (at < age || entry.stamp.lastWriteTime > at - age) return false;
  // The change time the run's own linking gave the file came after its digest: the last-write
  // time, settled then, shows any write since.
  return entry.restamped || entry.stamp.changeTime <= at - age;
}

const CachedDigests* DigestCache::Find(const FileStamp& stamp) {
  if (!store_) return nullptr;
  Volume& volume = VolumeOf(stamp.identity.volume);
  std::call_once(volume.loaded, [this, &volume] { Load(&volume); });
  const std::vector<CacheEntry>& entries = volume.entries;
  auto at = std::lower_bound(
      entries.begin(), entries.end(), stamp.identity.index,
      [](const CacheEntry& entry, uint64_t index) { return entry.stamp.identity.index < index; });
  if (at == entries.end() || at->stamp != stamp || !Settled(*at)) return nullptr;
  volume.used[at - entries.begin()].store(true, std::memory_order_relaxed);
  answered_.fetch_add(1, std::memory_order_relaxed);
  return &at->digests;
}

void DigestCache::Record(const FileStamp& stamp, const CachedDigests& digests) {
  Record(&stamp, &digests, 1);
}

void DigestCache::Record(const FileStamp* stamps, const CachedDigests* digests, size_t count) {
  if (!store_) return;
  Volume* volume = nullptr;
  std::unique_lock<std::mutex> lock;
  for (size_t k = 0; k < count; ++k) {
    CacheEntry entry;
    entry.stamp = stamps[k];
    entry.recordedAt = settings_.runStart;
    entry.usedAt = settings_.runStart;
    entry.digests = digests[k];
    if (!Settled(entry)) continue;
    if (volume == nullptr || volume->id != entry.stamp.identity.volume) {
      if (lock.owns_lock()) lock.unlock();
      volume = &VolumeOf(entry.stamp.identity.volume);
      std::call_once(volume->loaded, [this, volume] { Load(volume); });
      lock = std::unique_lock<std::mutex>(volume->recordMutex);
    }
    if (volume->recorded.size() < settings_.entriesPerVolume) volume->recorded.push_back(entry);
  }
}

void DigestCache::Restamp(const FileStamp& before, const FileStamp& after) {
  if (store_ && after.SameWrites(before) && after != before) restamps_.emplace_back(before, after);
}

namespace {

bool ByIndex(const CacheEntry& a, const CacheEntry& b) {
  return a.stamp.identity.index < b.stamp.identity.index;
}

// Fills what `into` lacks from `other`, an entry of the same file made before it, where both
// were made of the same version of the file.
void Merge(CacheEntry* into, const CacheEntry& other) {
  into->usedAt = std::max(into->usedAt, other.usedAt);
  if (into->stamp != other.stamp) return;
  CachedDigests& digests = into->digests;
  if (!digests.hasSample && other.digests.hasSample) {
    digests.hasSample = true;
    digests.headBytes = other.digests.headBytes;
    digests.tailBytes = other.digests.tailBytes;
    digests.sample = other.digests.sample;
  }
  if (!digests.hasWhole && other.digests.hasWhole) {
    digests.hasWhole = true;
    digests.whole = other.digests.whole;
  }
}

}  // namespace

std::vector<CacheEntry> DigestCache::Merged(Volume* volume, bool* changed) const {
  // This run's entries, one for each file: the last made, with what the earlier ones of the same
  // version add.
  std::vector<CacheEntry>& recorded = volume->recorded;
  std::stable_sort(recorded.begin(), recorded.end(), ByIndex);
  std::vector<CacheEntry> merged;
  merged.reserve(recorded.size() + volume->entries.size());
  for (size_t k = 0; k < recorded.size();) {
    size_t end = k + 1;
    while (end < recorded.size() &&
           recorded[end].stamp.identity.index == recorded[k].stamp.identity.index) {
      ++end;
    }
    CacheEntry entry = recorded[end - 1];
    for (size_t earlier = end - 1; earlier > k; --earlier) Merge(&entry, recorded[earlier - 1]);
    merged.push_back(entry);
    k = end;
  }
  *changed = false;
  // Whether each recorded entry holds what an entry read holds already.
  std::vector<uint8_t> known(merged.size());
  // Then the earlier runs' entries of the files not recorded again, and what they add to those.
  const size_t fresh = merged.size();
  size_t at = 0;
  for (size_t k = 0; k < volume->entries.size(); ++k) {
    CacheEntry entry = volume->entries[k];
    if (volume->used[k].load(std::memory_order_relaxed) && entry.usedAt < settings_.runStart) {
      if (settings_.runStart - entry.usedAt >= settings_.useRefresh) *changed = true;
      entry.usedAt = settings_.runStart;
    }
    while (at < fresh && ByIndex(merged[at], entry)) ++at;
    if (at < fresh && merged[at].stamp.identity.index == entry.stamp.identity.index) {
      Merge(&merged[at], entry);
      // Nothing learned that the entry read did not hold already.
      known[at] = merged[at].stamp == entry.stamp && merged[at].digests == entry.digests;
    } else if (Settled(entry)) {
      merged.push_back(entry);
    } else {
      *changed = true;
    }
  }
  for (size_t k = 0; k < fresh; ++k) *changed = *changed || !known[k];
  // Both runs of entries are in index order already, as the file keeps them.
  std::inplace_merge(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(fresh),
                     merged.end(), ByIndex);
  return merged;
}

void DigestCache::ApplyRestamps(uint64_t volume, std::vector<CacheEntry>* entries,
                                bool* changed) const {
  std::unordered_multimap<uint64_t, const std::pair<FileStamp, FileStamp>*> byIndex;
  for (const auto& restamp : restamps_) {
    if (restamp.first.identity.volume == volume) {
      byIndex.emplace(restamp.first.identity.index, &restamp);
    }
  }
  if (byIndex.empty()) return;
  for (CacheEntry& entry : *entries) {
    auto [first, last] = byIndex.equal_range(entry.stamp.identity.index);
    if (first == last || !Settled(entry)) continue;
    // In the order given: each link of the file moves its change time again, and the caller may
    // name the version it checked or the one the link before left.
    std::vector<const std::pair<FileStamp, FileStamp>*> ordered;
    for (auto it = first; it != last; ++it) ordered.push_back(it->second);
    std::sort(ordered.begin(), ordered.end());
    const FileStamp made = entry.stamp;
    for (const auto* restamp : ordered) {
      if ((restamp->first == made || restamp->first == entry.stamp) &&
          restamp->second.changeTime >= entry.stamp.changeTime) {
        entry.stamp = restamp->second;
        entry.restamped = true;
        *changed = true;
      }
    }
  }
}

bool DigestCache::Unchanged(const Volume& volume) const {
  // What the run recorded again, each as an entry read holds it already.
  for (const CacheEntry& entry : volume.recorded) {
    auto at = std::lower_bound(
        volume.entries.begin(), volume.entries.end(), entry.stamp.identity.index,
        [](const CacheEntry& read, uint64_t index) { return read.stamp.identity.index < index; });
    if (at == volume.entries.end() || at->stamp != entry.stamp) return false;
    CacheEntry merged = entry;
    Merge(&merged, *at);
    if (!(merged.digests == at->digests)) return false;
  }
  for (const auto& restamp : restamps_) {
    if (restamp.first.identity.volume == volume.id) return false;
  }
  for (size_t k = 0; k < volume.entries.size(); ++k) {
    const uint64_t usedAt = volume.entries[k].usedAt;
    if (volume.used[k].load(std::memory_order_relaxed) && usedAt < settings_.runStart &&
        settings_.runStart - usedAt >= settings_.useRefresh) {
      return false;
    }
  }
  return true;
}

void DigestCache::Save(Reporter& reporter) {
  if (!store_) return;
  JoinLoader();
  for (auto& [id, volume] : volumes_) {
    if (Unchanged(*volume)) continue;
    bool changed = false;
    std::vector<CacheEntry> kept = Merged(volume.get(), &changed);
    ApplyRestamps(id, &kept, &changed);
    if (!changed) continue;
    if (kept.size() > settings_.entriesPerVolume) {
      // The bound takes the entries used longest ago.
      std::stable_sort(kept.begin(), kept.end(), [](const CacheEntry& a, const CacheEntry& b) {
        return a.usedAt > b.usedAt;
      });
      kept.resize(settings_.entriesPerVolume);
      std::sort(kept.begin(), kept.end(), ByIndex);
    }
    CacheFileContent content;
    content.volume = id;
    content.sampling = settings_.sampling;
    content.entries = std::move(kept);
    uint32_t error = 0;
    const PathString name = FileName(id);
    if (!store_->Write(name, EncodeCacheFile(content), &error)) {
      reporter.ReportSystemError(
          error, Format("Unable to write the cache \"%s\"; the next run reads its files again.",
                        JoinPath(folder_, name)));
    }
  }
}

void DigestCache::ReportUse(Reporter& reporter) {
  if (!store_) return;
  JoinLoader();
  for (auto& [id, volume] : volumes_) {
    if (volume->reported) continue;
    volume->reported = true;
    const PathString path = JoinPath(folder_, FileName(id));
    if (volume->read == CacheRead::kFailed) {
      reporter.ReportSystemError(
          volume->error, Format("Unable to read the cache \"%s\"; going on without it.", path));
    } else if (volume->read == CacheRead::kTooLarge) {
      reporter.Warning("The cache \"%s\" is too large; going on without it.", path);
    } else if (volume->fault != CacheFileFault::kNone) {
      reporter.Warning("The cache \"%s\" is not valid (%s); going on without it.", path,
                       Widen(CacheFileFaultText(volume->fault)));
    }
  }
  // A run that asked nothing of the cache has nothing to tell of it.
  if (!volumes_.empty()) reporter.Debug("Digests of %I64i files taken from the cache.", answered());
}

}  // namespace ostrabel
