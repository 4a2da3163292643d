// The duplicate search: each file of the list, in list order, is compared with the later files of
// its size until one of them is equal to it, already the same file, or not to be linked. The
// Deduplicator's FindDuplicates comes here.
#ifndef OSTRABEL_DETECT_SEARCH_H_
#define OSTRABEL_DETECT_SEARCH_H_

#include "app/deduplicator.h"

namespace ostrabel {

// One search over the file list of a Deduplicator, with the options it holds.
class DuplicateSearch {
 public:
  explicit DuplicateSearch(Deduplicator& deduplicator) : d_(deduplicator) {}
  DuplicateSearch(const DuplicateSearch&) = delete;
  DuplicateSearch& operator=(const DuplicateSearch&) = delete;

  // Empties the file list, pairing each file with a later equal one, and fills the pair list.
  void FindDuplicates();

 private:
  Deduplicator& d_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_SEARCH_H_
