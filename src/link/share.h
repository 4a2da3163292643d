// Sharing the data of duplicates (copy-on-write): each later copy keeps its name, its identity,
// its owner, permissions and times, while the file system stores the data of both files once. No
// name is moved, created or deleted, and the file system itself compares the bytes with both
// files locked against writers, so a copy written to meanwhile is left as it is.
#ifndef OSTRABEL_LINK_SHARE_H_
#define OSTRABEL_LINK_SHARE_H_

#include <cstdint>
#include <set>

#include "console/reporter.h"
#include "fs/fs.h"
#include "lists/work_lists.h"

namespace ostrabel {

// The pairs of a pair list made to share their data.
class SharePass {
 public:
  SharePass(FileSystem& fileSystem, Reporter& reporter, PairList& pairList)
      : fileSystem_(fileSystem), reporter_(reporter), pairList_(pairList) {}
  SharePass(const SharePass&) = delete;
  SharePass& operator=(const SharePass&) = delete;

  // Empties the pair list, making each later file share the data of its kept file where the file
  // system can, and reports the bytes freed: those the two files did not share before. A volume
  // that cannot share data is named once, and its other pairs are left as they are.
  void ShareDuplicates();

 private:
  // Shares the data of one pair, filling `bytesFreed` with what it freed.
  PairOutcome Share(const PairEntry& pair, int64_t* bytesFreed);

  FileSystem& fileSystem_;
  Reporter& reporter_;
  PairList& pairList_;
  // Volumes found to share no data, by their serial numbers.
  std::set<uint64_t> refusedVolumes_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_LINK_SHARE_H_
