/*
 * Runs the phases in a fixed order over shared lists: the scan gets the folder queue and the file
 * list, the search the file list and the pair list, and listing, linking or sharing the pair list.
 */
#include "app/deduplicator.h"

#include "detect/search.h"
#include "link/link.h"
#include "link/share.h"
#include "scan/scan.h"

namespace ostrabel {

Deduplicator::Deduplicator(FileSystem& fileSystem, const Options& options, Reporter& reporter)
    : fileSystem_(fileSystem), options_(options), reporter_(reporter) {
  for (const PathString& folder : options.folders) folderQueue_.Add(folder);
}

void Deduplicator::Run() {
  FolderScan(fileSystem_, options_.scan, reporter_, folderQueue_, fileList_).ScanFolders();
  DuplicateSearch(fileSystem_, options_.search, reporter_, fileList_, pairList_).FindDuplicates();
  LinkPass linkPass(fileSystem_, reporter_, pairList_);
  // Listed first, before linking or sharing touches the files.
  if (options_.listPairs) linkPass.ListDuplicates();
  switch (options_.action) {
    case PairAction::kLink: linkPass.LinkDuplicates(); break;
    case PairAction::kShare: SharePass(fileSystem_, reporter_, pairList_).ShareDuplicates(); break;
    case PairAction::kReport:
      reporter_.Info("Skipping real linking. To really create hard links, use the /l switch.");
      break;
  }
}

}  // namespace ostrabel
