// The comparison of two files of one listed size, after the rules that make a comparison
// pointless or unwanted: one path twice, one file under two names, attributes or times that
// differ. Here too are what a comparison can find and the one place its findings are printed, so
// that the comparison itself and the search ahead of it say the same. The Deduplicator's
// CompareFiles comes here.
#ifndef OSTRABEL_DETECT_COMPARE_H_
#define OSTRABEL_DETECT_COMPARE_H_

#include <cstdint>

#include "fs/fs.h"
#include "fs/path.h"
#include "lists/work_lists.h"

namespace ostrabel {

// Declared here only: the Deduplicator's own header includes this one for the result codes.
class Deduplicator;

// Result codes of CompareFiles.
enum CompareResult : int {
  CompareEqual = 0,      // same content; the pair may be linked
  CompareSameFile = 1,   // both names lead to one file already
  CompareSkip = 2,       // information unreadable, or attributes or times differ as asked
  CompareDifferent = 3,  // contents differ, an open or read failed, or one path twice
};

// What a comparison of two files readable at their listed size finds.
enum class Verdict {
  kUnsure,            // only reading them can tell
  kSameFile,          // one file under two names
  kAttributesDiffer,  // with /a
  kTimesDiffer,       // with /t
  kContentDiffers,
  kContentEqual,      // every byte compared
};

// Prints the verbose line of `verdict`, which must not be kUnsure, and returns its result code.
int ReportVerdict(Verdict verdict);

// Comparisons of two files with the options and the compare buffers of a Deduplicator.
class FileComparison {
 public:
  explicit FileComparison(Deduplicator& deduplicator) : d_(deduplicator) {}
  FileComparison(const FileComparison&) = delete;
  FileComparison& operator=(const FileComparison&) = delete;

  // Decides whether the files `pathA` (the earlier) and `pathB`, both listed with `size`, may be
  // joined by a hard link. Returns a CompareResult. Once the information of both open files has
  // been read, fills `stamps`, when given, with both as they were before their content was read.
  // A file whose folder is given is opened by its name in that folder, reached as the scan found
  // it; otherwise by its path.
  int CompareFiles(const PathBuffer& pathA, const PathBuffer& pathB, int64_t size,
                   PairStamps* stamps, const FolderPlace* folderA, const FolderPlace* folderB);

 private:
  Deduplicator& d_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_COMPARE_H_
