// The folder scan: walks the folder queue (breadth-first, since subfolders join its back) and
// leaves the candidate files with their sizes in the file list. The Deduplicator's ScanFolders,
// ProcessEntry and DumpEntry come here.
#ifndef OSTRABEL_SCAN_SCAN_H_
#define OSTRABEL_SCAN_SCAN_H_

#include <cstddef>

#include "app/deduplicator.h"

namespace ostrabel {

// One walk of the folder queue of a Deduplicator, with the options it holds.
class FolderScan {
 public:
  explicit FolderScan(Deduplicator& deduplicator) : d_(deduplicator) {}
  FolderScan(const FolderScan&) = delete;
  FolderScan& operator=(const FolderScan&) = delete;

  // Empties the folder queue, adding subfolders with `recursive`, and fills the file list.
  // Raises a FatalMessage when a folder's enumeration stops with an unexpected error.
  void ScanFolders();
  // Decides one directory entry of `folder`: a folder to walk, a candidate file, or nothing.
  // Outside ScanFolders, `folder` counts as a folder of the command line.
  void ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry);
  // The debug line of one entry.
  void DumpEntry(const DirectoryEntry& entry);

 private:
  // True when the folder `junction` leads to `folder` or to a folder above it on this walk.
  bool LeadsBackOnWalk(const PathBuffer& folder, const PathBuffer& junction);
  // Length of the command-line folder that `folder`, the folder being read, lies below.
  size_t RootLength(const PathBuffer& folder) const;
  // Reports the file `backupPath` of `folder` when it has the shape of a backup that an
  // interrupted replacement of `originalName` left. Changes nothing.
  void ReportLeftOver(const PathBuffer& folder, const PathBuffer& backupPath,
                      const PathString& originalName);

  Deduplicator& d_;
  // Where the folder being read was found; null outside ScanFolders.
  FolderRef currentFolder_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_SCAN_SCAN_H_
