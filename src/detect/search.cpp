#include "detect/search.h"

#include <cstdint>

#include "console/console.h"
#include "console/progress.h"
#include "detect/look_ahead.h"

namespace ostrabel {
namespace {

// Kilobytes per second for `size` bytes read from each of two files in `elapsed` milliseconds;
// 0 when the comparison took less than a tick.
int64_t CompareRate(int64_t size, uint32_t elapsed) {
  if (elapsed == 0) return 0;
  return size * 2000 / static_cast<int64_t>(elapsed) / 1024;
}

// The comparison of the files at `file` and `candidate`: what CompareFiles would return and
// print, from the kept facts where they settle it, from CompareFiles itself where they do not.
// For an equal pair, `stamps` tells the two files as the comparison that found them equal saw
// them. `folderA` is where the file at `file` was found, when known.
int Compare(Deduplicator& deduplicator, const LookAhead& lookAhead, uint32_t file,
            uint32_t candidate, const PathBuffer& pathA, const PathBuffer& pathB, int64_t size,
            const FolderPlace* folderA, PairStamps* stamps) {
  Verdict verdict = lookAhead.Judge(file, pathA.str(), candidate);
  if (verdict != Verdict::kUnsure) {
    if (verdict == Verdict::kContentEqual) *stamps = lookAhead.Stamps(file, candidate, size);
    return ReportVerdict(verdict);
  }
  const FolderPlace* folderB = lookAhead.Entry(candidate).folder.get();
  return deduplicator.CompareFiles(pathA, pathB, size, stamps, folderA, folderB);
}

}  // namespace

void Deduplicator::FindDuplicates() { DuplicateSearch(*this).FindDuplicates(); }

void DuplicateSearch::FindDuplicates() {
  LookAhead::Options options;
  options.matchAttributes = d_.matchAttributes;
  options.matchTimes = d_.matchTimes;
  options.confirmPairs = !d_.visitEveryCandidate;
  LookAhead lookAhead(d_.fileSystem, d_.fileList, options);
  PathBuffer pathA;
  PathBuffer pathB;
  int64_t sizeA = 0;
  FolderRef folderA;
  const int32_t files = d_.fileList.Count();
  int64_t bytesTaken = 0;
  for (uint32_t position = 0; d_.fileList.Pop(&pathA, &sizeA, &folderA); ++position) {
    bytesTaken += sizeA;
    ShowProgress("Comparing: %i of %i files, %I64i MB", static_cast<int32_t>(position + 1), files,
                 bytesTaken / 1048576);
    LookAhead::Walk walk(lookAhead, position);
    for (uint32_t later = position;;) {
      later = d_.visitEveryCandidate ? lookAhead.NextOfSize(later) : walk.Next(later);
      if (later == LookAhead::kEnd) break;
      const FileEntry& entryB = lookAhead.Entry(later);
      pathB.Assign(entryB.Path());
      PrintVerbose("File \"%s\" and \"%s\" have both size of %I64i comparing...", pathA, pathB,
                   sizeA);
      uint32_t start = d_.fileSystem.TickCount();
      PairStamps stamps;
      int result = Compare(d_, lookAhead, position, later, pathA, pathB, sizeA, folderA.get(),
                           &stamps);
      if (result == CompareEqual) {
        // Unsigned 32-bit arithmetic stays right across the wrap of the tick count.
        uint32_t elapsed = d_.fileSystem.TickCount() - start;
        PrintDebug("file compare took %ims, %I64i KB/s", static_cast<int32_t>(elapsed),
                   CompareRate(sizeA, elapsed));
        d_.pairList.Add(PairEntry{pathA.str(), pathB.str(), sizeA, stamps, folderA, entryB.folder});
        break;
      }
      if (result != CompareDifferent) break;
    }
  }
  EndProgress();
  PrintInfo("Found %i duplicate files, savings of %I64i bytes possible.", d_.pairList.pairCount,
            d_.pairList.totalBytes);
}

}  // namespace ostrabel
