// The duplicate search: each file of the list, in list order, is compared with the later files of
// its size until one of them is equal to it, already the same file, or not to be linked.
#ifndef OSTRABEL_DETECT_SEARCH_H_
#define OSTRABEL_DETECT_SEARCH_H_

#include "console/reporter.h"
#include "detect/compare.h"
#include "detect/digest_cache.h"
#include "detect/savings.h"
#include "fs/fs.h"
#include "lists/work_lists.h"

namespace ostrabel {

struct SearchOptions {
  CompareOptions compare;
  // Make every comparison the walk over the later files of a size meets, each with its lines;
  // otherwise only those that can print a line at the Normal level or end a file's walk, with
  // equal files compared ahead of the search.
  bool visitEveryCandidate = false;
  // Ask where each file keeps its data before reading it, as pays where copies may share their
  // data already (a tree that /c went over before).
  bool placesFirst = false;
  // The pass whose bytes the closing total counts, as that pass will count them; with none, each
  // pair counts its size.
  SavingsPass savings = SavingsPass::kNone;
  // What earlier runs learned of the files (see LookAhead::Options::cache); null for none.
  DigestCache* cache = nullptr;
};

// One search over a file list, filling a pair list.
class DuplicateSearch {
 public:
  DuplicateSearch(FileSystem& fileSystem, const SearchOptions& options, Reporter& reporter,
                  FileList& fileList, PairList& pairList);
  DuplicateSearch(const DuplicateSearch&) = delete;
  DuplicateSearch& operator=(const DuplicateSearch&) = delete;

  // Empties the file list, pairing each file with a later equal one, and fills the pair list.
  void FindDuplicates();

  // The comparison every pair goes through, with the read buffers it keeps.
  const FileComparison& comparison() const { return comparison_; }

 private:
  FileSystem& fileSystem_;
  SearchOptions options_;
  Reporter& reporter_;
  FileList& fileList_;
  PairList& pairList_;
  FileComparison comparison_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_SEARCH_H_
