// The object of one run: the work lists, the compare buffers, the option flags, and the phases
// as its members. The phases are defined in the subsystem each belongs to (scan/, detect/,
// link/); they reach the system only through `fileSystem`.
#ifndef OSTRABEL_APP_DEDUPLICATOR_H_
#define OSTRABEL_APP_DEDUPLICATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "console/fatal_message.h"
#include "detect/compare.h"
#include "detect/compare_buffer.h"
#include "fs/fs.h"
#include "fs/path.h"
#include "lists/work_lists.h"

namespace ostrabel {

class Deduplicator {
 public:
  explicit Deduplicator(FileSystem& fileSystem) : fileSystem(fileSystem) {}
  Deduplicator(const Deduplicator&) = delete;
  Deduplicator& operator=(const Deduplicator&) = delete;

  // Empties folderQueue, adding subfolders with `recursive`, and fills fileList. Raises a
  // FatalMessage when a folder's enumeration stops with an unexpected error.
  void ScanFolders();
  // Decides one directory entry of `folder`: a folder to walk, a candidate file, or nothing.
  void ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry);
  // The debug line of one entry.
  void DumpEntry(const DirectoryEntry& entry);

  // As FileComparison::CompareFiles (detect/compare.h).
  int CompareFiles(const PathBuffer& pathA, const PathBuffer& pathB, int64_t size,
                   PairStamps* stamps = nullptr, const FolderPlace* folderA = nullptr,
                   const FolderPlace* folderB = nullptr);
  // As DuplicateSearch::FindDuplicates (detect/search.h).
  void FindDuplicates();

  // Makes `replacePath`, the later file of `pair`, a hard link to the file at `keepPath`, its
  // kept file, by calls relative to the folders the scan found them in. True when the link
  // exists under `replacePath` and the backup name is gone. At no instant is `replacePath`
  // without a file: it shows the replaced file or the kept one, and the backup name is the only
  // extra name a crash can leave. Never replaces a file that already bears the backup name.
  //
  // Changes nothing, and returns false, when a folder is no longer the one the scan found or
  // either name no longer shows its file as `expected` stamps it. When the replaced file has
  // changed by the time its backup would be deleted, it gets its name back. From that check to
  // the end, interruptions are held. Fills `after` with both names as the call left them (an
  // empty stamp for a name that cannot be described).
  bool ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath,
                       const PairEntry& pair, const PairStamps& expected, PairStamps* after);
  // As above, with both files stamped as they are when it is called, each in the folder its
  // path names.
  bool ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath);
  // Prints every pair without changing the pair list.
  void ListDuplicates();
  // Empties pairList, replacing each later file by a hard link. A name replaced by a link is
  // expected, in the pairs that follow, to show the file it was linked to.
  void LinkDuplicates();

  FileSystem& fileSystem;

  FolderQueue folderQueue;
  FileList fileList;
  PairList pairList;

  // Created by the first comparison that reads, kept to the end of the run.
  std::unique_ptr<CompareBuffer> compareBufferA;
  std::unique_ptr<CompareBuffer> compareBufferB;

  bool matchAttributes = false;  // /a
  bool includeHidden = false;    // /h
  bool followJunctions = false;  // /j
  bool includeSmall = false;     // /m
  bool recursive = false;        // /r
  bool includeSystem = false;    // /s
  bool matchTimes = false;       // /t
  // The search makes every comparison the walk over the later files of a size meets, as at
  // the levels where each one prints its lines; otherwise only those that can print at the
  // Normal level or end a file's walk, and compares equal files ahead.
  bool visitEveryCandidate = false;

};

// Process-wide settings outside the Deduplicator, set by the command line.
extern bool listResults;  // /o
extern bool createLinks;  // /l

}  // namespace ostrabel

#endif  // OSTRABEL_APP_DEDUPLICATOR_H_
