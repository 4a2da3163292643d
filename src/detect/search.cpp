// The duplicate search: each file of the list, in list order, is compared with the later files of
// its size until one of them is equal to it, already the same file, or not to be linked.
#include <cstdint>

#include "app/deduplicator.h"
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
// them.
int Compare(Deduplicator& deduplicator, const LookAhead& lookAhead, uint32_t file,
            uint32_t candidate, const PathBuffer& pathA, const PathBuffer& pathB, int64_t size,
            PairStamps* stamps) {
  switch (lookAhead.Judge(file, pathA.str(), candidate)) {
    case Verdict::kSameFile:
      PrintVerbose("Files are already hard linked, skipping.");
      return CompareSameFile;
    case Verdict::kAttributesDiffer:
      PrintVerbose("Attributes of files do not match, skipping.");
      return CompareSkip;
    case Verdict::kTimesDiffer:
      PrintVerbose("Modification timestamps of files do not match, skipping.");
      return CompareSkip;
    case Verdict::kContentDiffers:
      PrintVerbose("Files differ in content.");
      return CompareDifferent;
    case Verdict::kContentEqual:
      PrintVerbose("Files are equal, hard link possible.");
      *stamps = lookAhead.Stamps(file, candidate, size);
      return CompareEqual;
    case Verdict::kUnsure:
      break;
  }
  return deduplicator.CompareFiles(pathA, pathB, size, stamps);
}

}  // namespace

void Deduplicator::FindDuplicates() {
  // Below the Normal level each comparison prints its lines, so every later file of the size is
  // visited. At Normal and above a comparison prints nothing unless it fails, so the walk may
  // leave out the files the facts show to differ: it meets every comparison that could print a
  // line or end the search, in the order of a walk over all of them. Only there do the pairs of
  // equal digests get compared ahead, since below it each equal pair's comparison is timed.
  const bool visitAll = verbosity < Normal;
  LookAhead::Options options;
  options.matchAttributes = matchAttributes;
  options.matchTimes = matchTimes;
  options.confirmPairs = !visitAll;
  LookAhead lookAhead(fileSystem, fileList, options);
  PathBuffer pathA;
  PathBuffer pathB;
  int64_t sizeA = 0;
  FolderRef folderA;
  const int32_t files = fileList.Count();
  int64_t bytesTaken = 0;
  for (uint32_t position = 0; fileList.Pop(&pathA, &sizeA, &folderA); ++position) {
    bytesTaken += sizeA;
    ShowProgress("Comparing: %i of %i files, %I64i MB", static_cast<int32_t>(position + 1), files,
                 bytesTaken / 1048576);
    LookAhead::Walk walk(lookAhead, position);
    for (uint32_t later = position;;) {
      later = visitAll ? lookAhead.NextOfSize(later) : walk.Next(later);
      if (later == LookAhead::kEnd) break;
      const FileEntry& entryB = lookAhead.Entry(later);
      pathB.Assign(entryB.Path());
      PrintVerbose("File \"%s\" and \"%s\" have both size of %I64i comparing...", pathA, pathB,
                   sizeA);
      uint32_t start = fileSystem.TickCount();
      PairStamps stamps;
      int result = Compare(*this, lookAhead, position, later, pathA, pathB, sizeA, &stamps);
      if (result == CompareEqual) {
        // Unsigned 32-bit arithmetic stays right across the wrap of the tick count.
        uint32_t elapsed = fileSystem.TickCount() - start;
        PrintDebug("file compare took %ims, %I64i KB/s", static_cast<int32_t>(elapsed),
                   CompareRate(sizeA, elapsed));
        pairList.Add(PairEntry{pathA.str(), pathB.str(), sizeA, stamps, folderA, entryB.folder});
        break;
      }
      if (result != CompareDifferent) break;
    }
  }
  EndProgress();
  PrintInfo("Found %i duplicate files, savings of %I64i bytes possible.", pairList.pairCount,
            pairList.totalBytes);
}

}  // namespace ostrabel
