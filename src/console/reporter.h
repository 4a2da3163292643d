// What the phases report as they go: lines of the run's account at their level of detail, errors,
// progress, and the results a script may want (each pair found, each pair replaced, the totals).
// A reporter decides what of it reaches the streams and in what form; the phases only say what
// happened.
#ifndef OSTRABEL_CONSOLE_REPORTER_H_
#define OSTRABEL_CONSOLE_REPORTER_H_

#include <cstdint>
#include <vector>

#include "console/format.h"
#include "fs/path.h"

namespace ostrabel {

// Levels of output; lower means more of it. Each level shows everything the levels above it show.
enum VerbosityLevel : int32_t { Quiet = 1, Normal = 0, Verbose = -1, Debug = -2 };

// The detail of one line of the account: Normal lines, Verbose ones (indented by two blanks) and
// Debug ones (by four).
enum class Detail { kInfo, kVerbose, kDebug };

// One duplicate pair as a report names it: the whole paths of the file that stays and of the one
// to be replaced.
struct ReportedPair {
  int64_t size = 0;
  PathString keepPath;
  PathString replacePath;
  // The content's group in the run: one for all pairs of one content, numbered from 1 in the order
  // of first appearance; 0 where the search did not say.
  int32_t group = 0;
  // The replaced file's other names that linking the pair joins to the kept file with it, in the
  // order it joins them.
  std::vector<PathString> also;
};

// One failure as a report names it.
struct ReportedError {
  // The error line's own text, as the run writes it after "ERROR: ".
  PathString text;
  // The file or folder the failure concerns, as the run names it; empty where it concerns none.
  PathString path;
  // Whether the system gave a code, which the line then ends with, with the system's text.
  bool hasCode = false;
  uint32_t code = 0;
};

// How the replacement of one pair ended.
enum class PairOutcome {
  kReplaced,   // the later name shows the kept file (or both were one file already)
  kKeptApart,  // the two files are not to be joined, as files of two owners are not; not a failure
  kFailed,     // nothing was replaced; the error lines said why
};

// What the run does with the pairs it found, as a report names it.
enum class ReportedAction {
  kNone,   // nothing: it only reads
  kLink,   // each later copy replaced by a hard link
  kShare,  // each later copy made to share the data of the earlier one
};

// What the search ended with: the pairs found and the bytes replacing them would give back, as
// the pass the run makes (linking, or sharing with /c) counts them.
struct AnalysisTotals {
  int32_t pairs = 0;
  int64_t bytes = 0;
  // The contents found, each the group of its pairs.
  int32_t groups = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;

  // Whether a line of `detail` reaches a reader; lets a caller spare building it or making the
  // work that only such a line would show.
  virtual bool Shows(Detail detail) const = 0;
  // A line of the account, written where Shows(detail) holds. Callers use Info, Verbose, Debug.
  virtual void Narrate(Detail detail, const PathString& text) = 0;
  // An error line, always written to standard error. Callers use Error and SystemError.
  virtual void ReportError(const PathString& text) = 0;
  // As ReportError, with the system's code and its text after the message.
  virtual void ReportSystemError(uint32_t code, const PathString& text) = 0;
  // The error line of a failure, with what a script may want of it besides its text: the path,
  // the code. By default the line of ReportError or ReportSystemError. Callers use Fail,
  // PathError and PathSystemError.
  virtual void ReportFailure(const ReportedError& error) {
    if (error.hasCode) {
      ReportSystemError(error.code, error.text);
    } else {
      ReportError(error.text);
    }
  }
  // Whether the live progress line is to be drawn now; lets a caller spare building its text.
  virtual bool ProgressDue() const = 0;
  // Shows `text` as the live progress line. Callers use Progress.
  virtual void DrawProgress(const PathString& text) = 0;
  // Ends a phase's progress line.
  virtual void EndProgress() = 0;

  // The search found `pair`, in the order pairs are found.
  virtual void PairFound(const ReportedPair& pair) = 0;
  // The search is over.
  virtual void AnalysisDone(const AnalysisTotals& totals) = 0;
  // The replacement of `pair` has ended as `outcome`, freeing `bytesFreed` bytes: the size of a
  // file whose last name went, 0 when its file lives on under other names.
  virtual void PairReplaced(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) = 0;
  // The linking pass is over, having freed `bytesFreed` bytes in all.
  virtual void LinkingDone(int64_t bytesFreed) = 0;
  // The sharing of `pair`'s data has ended as `outcome`, freeing the `bytesFreed` bytes the two
  // files did not share before.
  virtual void PairShared(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) = 0;
  // The sharing pass is over, having freed `bytesFreed` bytes in all.
  virtual void SharingDone(int64_t bytesFreed) = 0;
  // The run is over; nothing is reported after this.
  virtual void RunDone() = 0;

  // Error lines reported so far, warnings left out: the failures of the run.
  int32_t errors() const { return errors_; }

  template <typename... Args>
  void Info(const char* format, const Args&... args) {
    Say(Detail::kInfo, format, args...);
  }
  template <typename... Args>
  void Verbose(const char* format, const Args&... args) {
    Say(Detail::kVerbose, format, args...);
  }
  template <typename... Args>
  void Debug(const char* format, const Args&... args) {
    Say(Detail::kDebug, format, args...);
  }
  // A failure of the run, counted in errors().
  void Fail(const ReportedError& error) {
    ++errors_;
    ReportFailure(error);
  }
  template <typename... Args>
  void Error(const char* format, const Args&... args) {
    Fail(ReportedError{Format(format, args...), PathString(), false, 0});
  }
  // An error line about `path`, which the formatted message names as it sees fit.
  template <typename... Args>
  void PathError(const PathString& path, const char* format, const Args&... args) {
    Fail(ReportedError{Format(format, args...), path, false, 0});
  }
  // As PathError, with the system's code of the failure and its text after the message.
  template <typename... Args>
  void PathSystemError(uint32_t code, const PathString& path, const char* format,
                       const Args&... args) {
    Fail(ReportedError{Format(format, args...), path, true, code});
  }
  // An error line that tells of no failure: the run did what it was asked despite it (a retry
  // that succeeds, a file given twice). Written as Error writes it, not counted in errors().
  template <typename... Args>
  void Warning(const char* format, const Args&... args) {
    ReportError(Format(format, args...));
  }
  template <typename... Args>
  void SystemError(uint32_t code, const char* format, const Args&... args) {
    Fail(ReportedError{Format(format, args...), PathString(), true, code});
  }
  template <typename... Args>
  void Progress(const char* format, const Args&... args) {
    if (ProgressDue()) DrawProgress(Format(format, args...));
  }

 private:
  template <typename... Args>
  void Say(Detail detail, const char* format, const Args&... args) {
    if (Shows(detail)) Narrate(detail, Format(format, args...));
  }

  int32_t errors_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_REPORTER_H_
