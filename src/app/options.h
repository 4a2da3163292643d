// What the command line asks of a run: which files, which rules, what to do with the pairs found,
// and how to report it.
#ifndef OSTRABEL_APP_OPTIONS_H_
#define OSTRABEL_APP_OPTIONS_H_

#include <cstdint>
#include <vector>

#include "console/reporter.h"
#include "detect/search.h"
#include "fs/path.h"
#include "scan/scan.h"

namespace ostrabel {

// What the run does with the pairs the analysis found.
enum class PairAction {
  kReport,  // nothing: the run only reads
  kLink,    // /l: each later copy becomes a hard link to the earlier one
  kShare,   // /c: each later copy shares the earlier one's data, each file keeping its own name
};

// How the run reports on standard output.
enum class OutputFormat {
  kText,  // the lines of the account, at the level of output
  kJson,  // /x: one JSON object a line for each pair and one for the totals
};

// Where the run keeps the digests it learns for the next runs, and takes those of earlier ones.
struct CacheOptions {
  bool use = true;  // --no-cache: false
  // --cache-dir: the folder; empty for the user's cache folder.
  PathString folder;
};

struct Options {
  ScanOptions scan;
  SearchOptions search;
  int32_t verbosity = Normal;  // /q, /v, /d: the last one given
  bool listPairs = false;      // /o
  PairAction action = PairAction::kReport;
  OutputFormat output = OutputFormat::kText;
  CacheOptions cache;
  // The folders of the command line, in its order, each checked to be searchable.
  std::vector<PathString> folders;
};

}  // namespace ostrabel

#endif  // OSTRABEL_APP_OPTIONS_H_
