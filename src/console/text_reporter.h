// The reporter of the text the program has always written: the account on standard output,
// filtered by the level of output, the errors on standard error, and the live progress line.
#ifndef OSTRABEL_CONSOLE_TEXT_REPORTER_H_
#define OSTRABEL_CONSOLE_TEXT_REPORTER_H_

#include <cstdint>

#include "console/console.h"
#include "console/reporter.h"

namespace ostrabel {

class TextReporter : public Reporter {
 public:
  // Writes to `console` what `level` shows; the progress line only at the Normal level.
  TextReporter(Console& console, int32_t level) : console_(&console), level_(level) {}
  // For tests: writes to the console that the tests' ConsoleCapture captures
  // (tests/run_harness.h), which is defined with the test helpers, beyond the program's reach.
  explicit TextReporter(int32_t level);

  bool Shows(Detail detail) const override;
  void Narrate(Detail detail, const PathString& text) override;
  void ReportError(const PathString& text) override;
  void ReportSystemError(uint32_t code, const PathString& text) override;
  bool ProgressDue() const override;
  void DrawProgress(const PathString& text) override;
  void EndProgress() override;

  void PairFound(const ReportedPair&) override {}
  void AnalysisDone(const AnalysisTotals& totals) override;
  void PairReplaced(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) override;
  void LinkingDone(int64_t bytesFreed) override;
  void PairShared(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) override;
  void SharingDone(int64_t bytesFreed) override;
  void RunDone() override {}

 private:
  Console* console_;
  int32_t level_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_TEXT_REPORTER_H_
