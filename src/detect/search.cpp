#include "detect/search.h"

#include <cstdint>
#include <vector>

#include "detect/look_ahead.h"

namespace ostrabel {
namespace {

// Kilobytes per second for `size` bytes read from each of two files in `elapsed` milliseconds;
// 0 when the comparison took less than a tick.
int64_t CompareRate(int64_t size, uint32_t elapsed) {
  if (elapsed == 0) return 0;
  return size * 2000 / static_cast<int64_t>(elapsed) / 1024;
}

}  // namespace

DuplicateSearch::DuplicateSearch(FileSystem& fileSystem, const SearchOptions& options,
                                 Reporter& reporter, FileList& fileList, PairList& pairList)
    : fileSystem_(fileSystem),
      options_(options),
      reporter_(reporter),
      fileList_(fileList),
      pairList_(pairList),
      comparison_(fileSystem, options.compare, reporter) {}

void DuplicateSearch::FindDuplicates() {
  LookAhead::Options lookAheadOptions;
  lookAheadOptions.compare = options_.compare;
  lookAheadOptions.confirmPairs = !options_.visitEveryCandidate;
  lookAheadOptions.placesFirst = options_.placesFirst;
  lookAheadOptions.keepDescriptions = options_.savings != SavingsPass::kNone;
  lookAheadOptions.cache = options_.cache;
  LookAhead lookAhead(fileSystem_, fileList_, lookAheadOptions, reporter_);
  FileEntry entryA;
  const int32_t files = fileList_.Count();
  // By position: the files a comparison found not as listed, each reported once and left out of
  // every later comparison, under each of the names of its path; and each file's content group,
  // 0 until a pair names it.
  std::vector<uint8_t> leftOut(static_cast<size_t>(files));
  std::vector<int32_t> groupOf(static_cast<size_t>(files));
  auto leaveOut = [&](uint32_t position) {
    for (uint32_t same = position; same != LookAhead::kEnd; same = lookAhead.NextSamePath(same)) {
      leftOut[same] = 1;
    }
  };
  int32_t groups = 0;
  int64_t bytesTaken = 0;
  SavingsForecast savings(fileSystem_, options_.savings, static_cast<size_t>(files));
  savings.UseDescriptions([&lookAhead](uint32_t position, const FileStamp& stamp,
                                       DescribedFiles::Description* described) {
    return lookAhead.Described(position, stamp, described);
  });
  std::vector<uint32_t> otherPositions;
  for (uint32_t position = 0; fileList_.Pop(&entryA); ++position) {
    const int64_t size = entryA.size;
    bytesTaken += size;
    reporter_.Progress("Comparing: %i of %i files, %I64i MB", static_cast<int32_t>(position + 1),
                       files, bytesTaken / 1048576);
    if (leftOut[position]) continue;
    LookAhead::Walk walk(lookAhead, position);
    for (uint32_t later = position;;) {
      later = options_.visitEveryCandidate ? lookAhead.NextOfSize(later) : walk.Next(later);
      if (later == LookAhead::kEnd) break;
      if (leftOut[later]) continue;
      const FileRecord& entryB = lookAhead.Entry(later);
      if (reporter_.Shows(Detail::kVerbose)) {
        reporter_.Verbose("File \"%s\" and \"%s\" have both size of %I64i comparing...",
                          entryA.Path(), entryB.Path(), size);
      }
      uint32_t start = fileSystem_.TickCount();
      PairStamps stamps;
      bool sharesData = false;
      // The kept facts settle most comparisons as the comparison itself would; the rest read.
      Verdict verdict = lookAhead.Judge(position, entryA, later);
      FaultyFiles faulty;
      if (verdict == Verdict::kUnsure) {
        verdict = comparison_.Compare(entryA, entryB.Owned(), size, &stamps, &faulty);
      } else {
        if (verdict == Verdict::kContentEqual) {
          stamps = lookAhead.Stamps(position, later, size);
          sharesData = lookAhead.SharesData(position, later);
        }
        ReportVerdict(reporter_, verdict);
      }
      if (faulty.b) leaveOut(later);
      if (faulty.a) {
        leaveOut(position);
        break;
      }
      if (verdict == Verdict::kContentEqual) {
        // Unsigned 32-bit arithmetic stays right across the wrap of the tick count.
        uint32_t elapsed = fileSystem_.TickCount() - start;
        reporter_.Debug("file compare took %ims, %I64i KB/s", static_cast<int32_t>(elapsed),
                        CompareRate(size, elapsed));
        // The kept file has its group where it was the later file of a pair; the later file
        // where it was already paired under another name of the kept one's path.
        int32_t group = groupOf[position] != 0 ? groupOf[position] : groupOf[later];
        if (group == 0) group = ++groups;
        groupOf[position] = groupOf[later] = group;
        PairEntry pair{entryA, entryB.Owned(), size, stamps, {}, sharesData, group};
        // The later file's other names, which the linking pass joins to the kept file with it.
        otherPositions.clear();
        for (uint32_t other = lookAhead.NextSameFile(later); other != LookAhead::kEnd;
             other = lookAhead.NextSameFile(other)) {
          pair.otherNames.push_back(lookAhead.Entry(other).Owned());
          otherPositions.push_back(other);
        }
        const SavingsForecast::Outcome outcome = savings.Add(pair, position, later, otherPositions);
        pair.differentOwners = outcome.differentOwners;
        ReportedPair reported{size, entryA.Path(), entryB.Path(), group, {}};
        for (size_t also : outcome.also) reported.also.push_back(pair.otherNames[also].Path());
        reporter_.PairFound(reported);
        pairList_.Add(pair);
        break;
      }
      if (!KeepsLooking(verdict)) break;
    }
  }
  reporter_.EndProgress();
  AnalysisTotals totals{pairList_.pairCount, savings.total()};
  totals.groups = groups;
  reporter_.AnalysisDone(totals);
}

}  // namespace ostrabel
