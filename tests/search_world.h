// A duplicate search over a file system with the lists and options it uses, printing at a level
// of output; a test may fill the file list by hand or with a scan.
#ifndef OSTRABEL_TESTS_SEARCH_WORLD_H_
#define OSTRABEL_TESTS_SEARCH_WORLD_H_

#include <cstdint>

#include "console/text_reporter.h"
#include "detect/search.h"
#include "fs/fs.h"
#include "lists/work_lists.h"
#include "scan/scan.h"

namespace ostrabel {

struct SearchWorld {
  // Below the Normal level the search makes every comparison, as a run at that level does.
  explicit SearchWorld(FileSystem& fileSystem, int32_t level = Normal)
      : fileSystem(fileSystem), reporter(level) {
    options.visitEveryCandidate = level < Normal;
  }
  void FindDuplicates() {
    DuplicateSearch(fileSystem, options, reporter, fileList, pairList).FindDuplicates();
  }
  void ScanFolders() {
    FolderScan(fileSystem, scanOptions, reporter, folderQueue, fileList).ScanFolders();
  }

  FileSystem& fileSystem;
  SearchOptions options;
  ScanOptions scanOptions;
  TextReporter reporter;
  FolderQueue folderQueue;
  FileList fileList;
  PairList pairList;
};

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_SEARCH_WORLD_H_
