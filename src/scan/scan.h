// The folder scan: walks the folder queue (breadth-first, since subfolders join its back) and
// leaves the candidate files with their sizes in the file list.
#ifndef OSTRABEL_SCAN_SCAN_H_
#define OSTRABEL_SCAN_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "console/reporter.h"
#include "fs/fs.h"
#include "lists/work_lists.h"
#include "scan/wildcard.h"

namespace ostrabel {

// Which entries the scan walks or takes.
struct ScanOptions {
  bool recursive = false;        // /r: subfolders are walked
  bool followJunctions = false;  // /j: with /r, junctions are walked too
  bool includeHidden = false;    // /h
  bool includeSmall = false;     // /m: files under 1,024 bytes
  bool includeSystem = false;    // /s
  // --exclude: wildcard patterns of the names, or of the paths below the command line's folder,
  // of the entries left out
  std::vector<PathString> excludes;
  // --min-size, --max-size: the least and the greatest size of a candidate; -1 where not given
  int64_t minSize = -1;
  int64_t maxSize = -1;
};

// One walk of a folder queue, filling a file list.
class FolderScan {
 public:
  FolderScan(FileSystem& fileSystem, const ScanOptions& options, Reporter& reporter,
             FolderQueue& folderQueue, FileList& fileList);
  FolderScan(const FolderScan&) = delete;
  FolderScan& operator=(const FolderScan&) = delete;

  // Empties the folder queue, adding subfolders with `recursive`, and fills the file list. The
  // folders queued before it starts are the command line's, read first and in their order; a
  // folder reached again, by any path, is not read again. Raises a FatalMessage when a folder's
  // enumeration stops with an unexpected error.
  void ScanFolders();
  // Decides one directory entry of `folder`: a folder to walk, a candidate file, or nothing.
  // Outside ScanFolders, `folder` counts as a folder of the command line.
  void ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry);
  // The debug line of one entry.
  void DumpEntry(const DirectoryEntry& entry);

 private:
  struct IdentityHash {
    size_t operator()(const FileIdentity& identity) const {
      return std::hash<uint64_t>()(identity.index * 0x9E3779B97F4A7C15ULL ^ identity.volume);
    }
  };

  // Reads the folder `place` and decides each of its entries.
  void ReadFolder(FolderPlace place);
  // Whether the folder of `identity` was reached before, after which it counts as reached. A
  // folder whose identity is unknown (all zero) is never reached before.
  bool ReachedBefore(const FileIdentity& identity);
  // The exclusion that leaves out the entry `name` of `folder`, or null.
  const WildcardPattern* ExclusionOf(const PathBuffer& folder, const PathString& name,
                                     bool isFolder) const;
  // Length of the command-line folder that `folder`, the folder being read, lies below.
  size_t RootLength(const PathBuffer& folder) const;
  // Reports the file `backupName` of `folder`, and returns true, when it is provably what an
  // interrupted replacement of `originalName` leaves: the same bytes under both names, two files,
  // one of them also a name of another. Changes nothing.
  bool ReportLeftOver(const PathBuffer& folder, const PathString& backupName,
                      const PathString& originalName);
  // The folder the files of `folder`, the folder being read, are found in.
  FolderRef FolderOf(const PathBuffer& folder) const;

  FileSystem& fileSystem_;
  ScanOptions options_;
  Reporter& reporter_;
  FolderQueue& folderQueue_;
  FileList& fileList_;
  std::vector<WildcardPattern> excludes_;
  bool excludesPaths_ = false;  // one of them is matched against paths
  // The least size of a candidate.
  int64_t minSize_;
  // The identities of the folders read or queued.
  std::unordered_set<FileIdentity, IdentityHash> reached_;
  // Where the folder being read was found; null outside ScanFolders.
  FolderRef currentFolder_;
  int32_t foldersSeen_ = 0;
  int32_t filesSeen_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_SCAN_SCAN_H_
