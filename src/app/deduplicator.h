// The object of one run: the work lists, the compare buffers, the option flags, and the phases
// as its members. Each phase is a class of the subsystem it belongs to (scan/, detect/, link/),
// whose header says what it promises, and the members forward to it; the phases reach the
// system only through `fileSystem`.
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

  // As FolderScan's functions of the same names (scan/scan.h).
  void ScanFolders();
  void ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry);
  void DumpEntry(const DirectoryEntry& entry);

  // As FileComparison::CompareFiles (detect/compare.h).
  int CompareFiles(const PathBuffer& pathA, const PathBuffer& pathB, int64_t size,
                   PairStamps* stamps = nullptr, const FolderPlace* folderA = nullptr,
                   const FolderPlace* folderB = nullptr);
  // As DuplicateSearch::FindDuplicates (detect/search.h).
  void FindDuplicates();

  // As LinkPass's functions of the same names (link/link.h).
  bool ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath,
                       const PairEntry& pair, const PairStamps& expected, PairStamps* after);
  bool ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath);
  void ListDuplicates();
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
