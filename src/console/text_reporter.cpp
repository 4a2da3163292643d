/*
 * Turns what the phases report into plain text lines for the console. Totals and pair outcomes go
 * through Info or Verbose, which ask Shows before formatting and hand the text to Narrate for
 * indenting and writing. Errors skip that path and reach the console at every level.
 */
#include "console/text_reporter.h"

namespace ostrabel {
namespace {

int32_t LevelOf(Detail detail) {
  switch (detail) {
    case Detail::kInfo: return Normal;
    case Detail::kVerbose: return Verbose;
    case Detail::kDebug: return Debug;
  }
  return Debug;
}

const char* IndentOf(Detail detail) {
  switch (detail) {
    case Detail::kInfo: return "";
    case Detail::kVerbose: return "  ";
    case Detail::kDebug: return "    ";
  }
  return "";
}

}  // namespace

// Lower levels show more: at Verbose (-1), kInfo passes as -1 <= 0 and kVerbose as -1 <= -1, but
// kDebug fails against -2. At Quiet (1) no detail passes.
bool TextReporter::Shows(Detail detail) const { return level_ <= LevelOf(detail); }

void TextReporter::Narrate(Detail detail, const PathString& text) {
  // Say has already asked this; asking again holds the level for direct calls too.
  if (!Shows(detail)) return;
  PathString line = Widen(IndentOf(detail));
  line += text;
  line.push_back('\n');
  console_->WriteLine(Stream::kOutput, line);
}

void TextReporter::ReportError(const PathString& text) { console_->WriteError(text, false, 0); }

void TextReporter::ReportSystemError(uint32_t code, const PathString& text) {
  console_->WriteError(text, true, code);
}

bool TextReporter::ProgressDue() const { return level_ == Normal && console_->ProgressDue(); }

void TextReporter::DrawProgress(const PathString& text) { console_->DrawProgress(text); }

void TextReporter::EndProgress() { console_->EndProgress(); }

void TextReporter::AnalysisDone(const AnalysisTotals& totals) {
  Info("Found %i duplicate files, savings of %I64i bytes possible.", totals.pairs, totals.bytes);
}

void TextReporter::PairReplaced(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) {
  switch (outcome) {
    case PairOutcome::kReplaced:
      if (bytesFreed == 0) {
        Verbose("No space freed: the old file of \"%s\" has other names.", pair.replacePath);
      }
      return;
    case PairOutcome::kKeptApart: return;
    case PairOutcome::kFailed:
      // Written with Info, so it adds nothing to errors() and is not shown at Quiet.
      Info("Unable to process links for \"%s\" and \"%s\"", pair.keepPath, pair.replacePath);
      return;
  }
}

void TextReporter::PairShared(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) {
  // A pair kept apart, or one whose sharing freed bytes, matches neither branch and gets no line.
  if (outcome == PairOutcome::kReplaced && bytesFreed == 0) {
    Verbose("No space freed: \"%s\" and \"%s\" shared their data already.", pair.keepPath,
            pair.replacePath);
  } else if (outcome == PairOutcome::kFailed) {
    Info("Unable to share data of \"%s\" and \"%s\"", pair.keepPath, pair.replacePath);
  }
}

void TextReporter::SharingDone(int64_t bytesFreed) {
  Info("Sharing data done, %I64i bytes freed.", bytesFreed);
}

void TextReporter::LinkingDone(int64_t bytesFreed) {
  Info("Hard linking done, %I64i bytes saved.", bytesFreed);
}

}  // namespace ostrabel
