// The object of one run: the three work lists, and the phases called in their order over them,
// each constructed from what it uses.
#ifndef OSTRABEL_APP_DEDUPLICATOR_H_
#define OSTRABEL_APP_DEDUPLICATOR_H_

#include <memory>

#include "app/options.h"
#include "console/reporter.h"
#include "detect/digest_cache.h"
#include "fs/fs.h"
#include "lists/work_lists.h"

namespace ostrabel {

class Deduplicator {
 public:
  Deduplicator(FileSystem& fileSystem, const Options& options, Reporter& reporter);
  Deduplicator(const Deduplicator&) = delete;
  Deduplicator& operator=(const Deduplicator&) = delete;

  // The analysis, then the listing with /o and what the options do with the pairs. Raises a
  // FatalMessage when a folder's enumeration stops with an unexpected error.
  void Run();

 private:
  // The cache of digests the options ask for, on the volumes' files in the cache folder, for
  // a run that began at `runStart`; one that answers nothing where there is none.
  std::unique_ptr<DigestCache> OpenCache(uint64_t runStart);

  FileSystem& fileSystem_;
  const Options& options_;
  Reporter& reporter_;
  FolderQueue folderQueue_;
  FileList fileList_;
  PairList pairList_;
  // From the start of Run: what earlier runs learned of the files, and what this one learns.
  std::unique_ptr<DigestCache> cache_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_APP_DEDUPLICATOR_H_
