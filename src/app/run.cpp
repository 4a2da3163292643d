#include "app/run.h"

#include <memory>

#include "app/command_line.h"
#include "app/deduplicator.h"
#include "console/console.h"
#include "console/fatal_message.h"
#include "console/interrupt.h"
#include "console/json_reporter.h"
#include "console/text_reporter.h"

namespace ostrabel {

namespace {

std::unique_ptr<Reporter> ReporterFor(const Options& options, Console& console) {
  if (options.output == OutputFormat::kJson) {
    switch (options.action) {
      case PairAction::kReport:
        return std::make_unique<JsonReporter>(console, ReportedAction::kNone);
      case PairAction::kLink: return std::make_unique<JsonReporter>(console, ReportedAction::kLink);
      case PairAction::kShare:
        return std::make_unique<JsonReporter>(console, ReportedAction::kShare);
    }
  }
  return std::make_unique<TextReporter>(console, options.verbosity);
}

int Run(int argumentCount, PathChar** arguments, FileSystem& fileSystem, Console& console) {
  Options options;
  const ParseOutcome outcome =
      ParseCommandLine(argumentCount, arguments, fileSystem, console, &options);
  switch (outcome) {
    case ParseOutcome::kFailed: return kExitFailure;
    case ParseOutcome::kHelp:
    case ParseOutcome::kLongHelp: {
      // Shown at the level the switches before it set: "/q /?" prints nothing.
      TextReporter help(console, options.verbosity);
      PrintHelp(help, arguments[0]);
      // The help switch ends the run as an error would; "--help", as a request met.
      return outcome == ParseOutcome::kLongHelp ? kExitSuccess : kExitFailure;
    }
    case ParseOutcome::kVersion: {
      TextReporter version(console, options.verbosity);
      PrintVersionLine(version);
      return kExitSuccess;
    }
    case ParseOutcome::kRun: break;
  }
  // Below the Normal level each comparison prints its lines, so the search must make every one
  // of them; above it, a comparison prints nothing unless it fails.
  options.search.visitEveryCandidate = options.verbosity < Normal;
  // Only sharing leaves copies that keep their data in one place, and a run that shares goes
  // over such trees again.
  options.search.placesFirst = options.action == PairAction::kShare;
  options.search.savings =
      options.action == PairAction::kShare ? SavingsPass::kSharing : SavingsPass::kLinking;
  std::unique_ptr<Reporter> reporter = ReporterFor(options, console);
  try {
    reporter->Info("Ostrabel");
    PrintVersionLine(*reporter);
    reporter->Info("");
    Deduplicator(fileSystem, options, *reporter).Run();
  } catch (const FatalMessage& fatal) {
    if (!fatal.text.empty()) {
      if (fatal.code != 0) {
        reporter->SystemError(fatal.code, "%s", fatal.text);
      } else {
        reporter->Error("%s", fatal.text);
      }
    }
    reporter->RunDone();
    return kExitFailure;
  }
  reporter->RunDone();
  // A run that went on past a failure still failed at something the user asked for.
  return reporter->errors() > 0 ? kExitIncomplete : kExitSuccess;
}

}  // namespace

int RunProgram(int argumentCount, PathChar** arguments, FileSystem& fileSystem, Console& console) {
  InstallInterruptHandler();
  console.TakeOutputFailure();
  int exitCode = Run(argumentCount, arguments, fileSystem, console);
  // The work is done whatever the output did; a report that did not reach its reader is still
  // a failure of the run.
  if (uint32_t failure = console.TakeOutputFailure()) {
    console.PrintSystemError(failure, "Unable to write to standard output.");
    exitCode = kExitFailure;
  }
  return exitCode;
}

}  // namespace ostrabel
