// What a comparison of two files can find, and the one place its findings are printed, so that
// the comparison itself and the search ahead of it say the same.
#ifndef OSTRABEL_DETECT_COMPARE_H_
#define OSTRABEL_DETECT_COMPARE_H_

namespace ostrabel {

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

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_COMPARE_H_
