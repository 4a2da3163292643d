#include "app/deduplicator.h"

#include <utility>

#include "console/format.h"
#include "detect/looks.h"
#include "detect/search.h"
#include "fs/cache_store.h"
#include "link/link.h"
#include "link/share.h"
#include "scan/scan.h"

namespace ostrabel {

Deduplicator::Deduplicator(FileSystem& fileSystem, const Options& options, Reporter& reporter)
    : fileSystem_(fileSystem), options_(options), reporter_(reporter) {
  for (const PathString& folder : options.folders) folderQueue_.Add(folder);
}

std::unique_ptr<DigestCache> Deduplicator::OpenCache(uint64_t runStart) {
  DigestCacheSettings settings;
  settings.sampling = kLookSampling;
  settings.runStart = runStart;
  settings.settledAge = 2 * FileTimeUnitsPerSecond();
  // A week: a nightly run over an unchanged tree writes its cache once a week.
  settings.useRefresh = 7 * 86400 * FileTimeUnitsPerSecond();
  std::unique_ptr<CacheStore> store;
  PathString folder = options_.cache.folder;
  if (options_.cache.use) {
    PathString parent;
    const bool given = !folder.empty();
    if (!given) folder = DefaultCacheFolder(&parent);
    CacheFolderFault fault = CacheFolderFault::kNone;
    uint32_t error = 0;
    if (!folder.empty()) store = OpenCacheStore(folder, given ? nullptr : &parent, &fault, &error);
    // A run without its cache reads more and does all it was asked: a warning, not a failure.
    if (fault == CacheFolderFault::kSystem) {
      reporter_.ReportSystemError(
          error, Format("Unable to open the cache folder \"%s\"; going on without it.", folder));
    } else if (fault == CacheFolderFault::kNotPrivate) {
      reporter_.Warning(
          "The cache folder \"%s\" belongs to another user or others may write in it; going on "
          "without it.",
          folder);
    } else if (folder.empty()) {
      reporter_.Debug("No cache folder: the environment names none; going on without it.");
    }
  }
  return std::make_unique<DigestCache>(std::move(store), folder, settings);
}

void Deduplicator::Run() {
  // Taken before any file is listed: every digest of the run is of bytes read after it.
  cache_ = OpenCache(FileTimeNow());
  // The cache file of the first folder's volume is read while the scan lists the folders.
  FileIdentity first;
  if (cache_->kept() && !options_.folders.empty() &&
      fileSystem_.GetFolderIdentity(options_.folders.front(), &first)) {
    cache_->LoadAhead(first.volume);
  }
  FolderScan(fileSystem_, options_.scan, reporter_, folderQueue_, fileList_).ScanFolders();
  reporter_.Debug("Reading files through %s.", Widen(fileSystem_.BatchReadsName()));
  SearchOptions search = options_.search;
  // A cache without its folder is not asked: the looks then make no step for it.
  search.cache = cache_->kept() ? cache_.get() : nullptr;
  DuplicateSearch(fileSystem_, search, reporter_, fileList_, pairList_).FindDuplicates();
  LinkPass linkPass(fileSystem_, reporter_, pairList_);
  if (options_.listPairs) linkPass.ListDuplicates();
  switch (options_.action) {
    case PairAction::kLink:
      linkPass.LinkDuplicates();
      // A link moves the kept file's change time: its entry goes on for the file as it is now.
      for (const auto& [before, after] : linkPass.KeptRestamped()) cache_->Restamp(before, after);
      break;
    case PairAction::kShare: SharePass(fileSystem_, reporter_, pairList_).ShareDuplicates(); break;
    case PairAction::kReport:
      reporter_.Info("Skipping real linking. To really create hard links, use the /l switch.");
      break;
  }
  // After the linking, whose own changes of the files' change times the cache has been told of.
  cache_->Save(reporter_);
}

}  // namespace ostrabel
