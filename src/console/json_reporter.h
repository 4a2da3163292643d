// The reporter for scripts (/x): on standard output one JSON object a line for each pair, one for
// each error, and one closing object with the totals; errors are also text on standard error. Names
// are written as the file system's own: every name a standard JSON parser reads back restores the
// name exactly.
//
// Escaping, where a name is not text a JSON string can hold as it stands: on POSIX a byte that
// is no part of valid UTF-8 is written as the escape of the lone surrogate U+DC00 plus the byte
// ("\udcff" for 0xFF), which valid UTF-8 never holds; on Windows a lone surrogate of a UTF-16 name
// is written as its own escape. Quotes, backslashes and control characters are escaped as JSON
// asks; everything else is written as it stands, in UTF-8.
#ifndef OSTRABEL_CONSOLE_JSON_REPORTER_H_
#define OSTRABEL_CONSOLE_JSON_REPORTER_H_

#include <cstdint>
#include <string>

#include "console/console.h"
#include "console/reporter.h"

namespace ostrabel {

// `name` as a JSON string, quotes included, escaped as above: the bytes of a POSIX name, or the
// UTF-16 units of a Windows one.
std::string JsonQuoted(const std::string& name);
std::wstring JsonQuoted(const std::wstring& name);

class JsonReporter : public Reporter {
 public:
  // When the run links or shares, each pair is written once that has ended for it, saying how it
  // ended; otherwise as the search finds it.
  JsonReporter(Console& console, ReportedAction action) : console_(console), action_(action) {}

  // The account is for people: none of it is written.
  bool Shows(Detail) const override { return false; }
  void Narrate(Detail, const PathString&) override {}
  void ReportError(const PathString& text) override;
  void ReportSystemError(uint32_t code, const PathString& text) override;
  // The error line, and on standard output the object {"error":{...}}: its "message", its
  // "path", the system's "code" and the system's text for it, "reason"; null where the failure
  // has none.
  void ReportFailure(const ReportedError& error) override;
  bool ProgressDue() const override;
  void DrawProgress(const PathString& text) override;
  void EndProgress() override;

  void PairFound(const ReportedPair& pair) override;
  void AnalysisDone(const AnalysisTotals& totals) override { totals_ = totals; }
  void PairReplaced(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) override;
  void LinkingDone(int64_t bytesFreed) override { bytesFreed_ = bytesFreed; }
  void PairShared(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) override;
  void SharingDone(int64_t bytesFreed) override { bytesFreed_ = bytesFreed; }
  void RunDone() override;

 private:
  // Writes one object, `members` being its members without the braces.
  void WriteObject(const PathString& members);

  // Writes `pair` with whether it was `done` (the member `doneName`) and the bytes it freed.
  void WriteEnded(const ReportedPair& pair, const char* doneName, bool done, int64_t bytesFreed);

  Console& console_;
  ReportedAction action_;
  AnalysisTotals totals_;
  int32_t replaced_ = 0;
  int64_t bytesFreed_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_JSON_REPORTER_H_
