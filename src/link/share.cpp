#include "link/share.h"

#include "fs/handles.h"

namespace ostrabel {
namespace {

void PrintChanged(Reporter& reporter, const PathString& path) {
  reporter.Error("File \"%s\" changed since it was compared, not sharing.", path);
}

}  // namespace

void SharePass::ShareDuplicates() {
  int32_t count = pairList_.Count();
  if (count <= 0) {
    reporter_.Info("No files found for sharing");
    return;
  }
  reporter_.Info("Sharing data of %i duplicate files", count);
  int64_t total = 0;
  int32_t done = 0;
  PairEntry pair;
  while (pairList_.Pop(&pair)) {
    int64_t freed = 0;
    PairOutcome outcome = Share(pair, &freed);
    total += freed;
    reporter_.PairShared(ReportedPair{pair.size, pair.keep.Path(), pair.replace.Path()}, outcome,
                         freed);
    reporter_.Progress("Sharing: %i of %i pairs done", ++done, count);
  }
  reporter_.EndProgress();
  reporter_.SharingDone(total);
}

PairOutcome SharePass::Share(const PairEntry& pair, int64_t* bytesFreed) {
  *bytesFreed = 0;
  const PathString keepPath = pair.keep.Path();
  const PathString replacePath = pair.replace.Path();
  const FileName keep = InItsFolder(pair.keep);
  const FileName replace = InItsFolder(pair.replace);
  OpenedFolder keepFolder(fileSystem_, *keep.folder);
  OpenedFolder folder(fileSystem_, *replace.folder);
  for (const OpenedFolder* open : {&keepFolder, &folder}) {
    if (open->opened()) continue;
    const PathString& path = open == &keepFolder ? keepPath : replacePath;
    if (open->failure().kind() == FsError::kNotAsListed) {
      PrintChanged(reporter_, path);
    } else {
      reporter_.Error("Unable to share data: %i", static_cast<int32_t>(open->failure().code()));
    }
    return PairOutcome::kFailed;
  }
  FileInformation keepInfo;
  FileInformation info;
  // Whatever bears the names now must be the files compared: another file of the same bytes
  // would be safe to share, but is not one the scan saw.
  bool keepChanged = !keepFolder.Describe(keep.name, &keepInfo).ok() ||
                     keepInfo.identity != pair.stamps.keep.identity;
  bool changed =
      !folder.Describe(replace.name, &info).ok() || info.identity != pair.stamps.replace.identity;
  if (keepChanged) PrintChanged(reporter_, keepPath);
  if (changed) PrintChanged(reporter_, replacePath);
  if (keepChanged || changed) return PairOutcome::kFailed;
  // Two names of one file share everything already.
  if (keepInfo.identity == info.identity) return PairOutcome::kReplaced;
  if (refusedVolumes_.count(info.identity.volume) != 0) return PairOutcome::kKeptApart;
  reporter_.Info("Sharing %s and %s", keepPath, replacePath);
  int64_t shared = 0;
  FsResult result = keepFolder.Share(keep.name, folder, replace.name, pair.size, &shared);
  *bytesFreed = shared;
  if (result.ok()) return PairOutcome::kReplaced;
  switch (result.kind()) {
    case FsError::kCannotShare:
      refusedVolumes_.insert(info.identity.volume);
      reporter_.Error(
          "The file system of \"%s\" cannot share data between files; its pairs are "
          "left as they are.",
          replace.folder->path.empty() ? replacePath : replace.folder->path);
      return PairOutcome::kKeptApart;
    case FsError::kCrossDevice:
      reporter_.Error("Files \"%s\" and \"%s\" are on two file systems, not sharing.", keepPath,
                      replacePath);
      return PairOutcome::kFailed;
    case FsError::kNotSame: PrintChanged(reporter_, replacePath); return PairOutcome::kFailed;
    default:
      reporter_.Error("Unable to share data: %i", static_cast<int32_t>(result.code()));
      return PairOutcome::kFailed;
  }
}

}  // namespace ostrabel
