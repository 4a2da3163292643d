#include "link/share.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "console/interrupt.h"
#include "fs/handles.h"
#include "fs/worker_pool.h"

namespace ostrabel {
namespace {

// Below this many pairs the pass runs on the calling thread alone: starting threads would cost
// more than the few pairs gain.
constexpr int32_t kFewPairs = 8;

// Threads that share pairs at once, at most: the kernel reads and compares both files of each,
// and from a cold cache more reads in flight read the disk faster.
constexpr uint32_t kShareThreads = 16;

// Limits of one round. An interruption waits for the round it falls in, so its bytes bound how
// long; a pair larger than that forms a round of its own, run as the calling thread alone runs
// it.
constexpr size_t kRoundPairs = 256;
constexpr int64_t kRoundBytes = int64_t{256} << 20;

void PrintChanged(Reporter& reporter, const PathString& path) {
  reporter.PathError(path, "File \"%s\" changed since it was compared, not sharing.", path);
}

}  // namespace

struct SharePass::Work {
  PairEntry pair;
  PathString keepPath;
  PathString replacePath;
  FileName keep;
  FileName replace;
  // What the calls for the pair found: why a folder was not reached, what the descriptions
  // showed, and the sharing call's outcome with the bytes it shared.
  FsResult keepFolderFailure;
  FsResult folderFailure;
  bool keepChanged = false;
  bool changed = false;
  bool sameFile = false;
  uint64_t volume = 0;
  bool announced = false;
  // The sharing call was made; after it, a name that no longer shows its file sets the changed
  // flags above.
  bool called = false;
  FsResult result;
  int64_t freed = 0;
};

SharePass::SharePass(FileSystem& fileSystem, Reporter& reporter, PairList& pairList)
    : fileSystem_(fileSystem), reporter_(reporter), pairList_(pairList) {}

SharePass::~SharePass() = default;

void SharePass::ShareDuplicates() {
  count_ = pairList_.Count();
  if (count_ <= 0) {
    reporter_.Info("No files found for sharing");
    return;
  }
  reporter_.Info("Sharing data of %i duplicate files", count_);
  const uint32_t threads = std::min(fileSystem_.ProcessorCount(), kShareThreads);
  if (threads > 1 && count_ >= kFewPairs) {
    ShareInRounds(threads);
  } else {
    ShareInOrder();
  }
  reporter_.EndProgress();
  reporter_.SharingDone(total_);
}

void SharePass::ShareInOrder() {
  PairEntry pair;
  while (pairList_.Pop(&pair)) {
    Work work;
    Take(std::move(pair), &work);
    Process(&work, true);
    Conclude(&work);
  }
}

void SharePass::ShareInRounds(uint32_t threads) {
  if (!pool_) {
    // The pool's threads start with interruptions held, as the thread that starts them holds
    // them now, and keep them held: an interruption then reaches the calling thread alone, which
    // holds it while a round is under way.
    InterruptHold hold;
    pool_ = std::make_unique<WorkerPool>(threads);
  }
  std::vector<Work> round;
  round.reserve(kRoundPairs);
  std::vector<size_t> order;
  PairEntry next;
  bool taken = pairList_.Pop(&next);
  while (taken) {
    // Pairs with a file in common wait for one another: the kernel keeps each call whole, but a
    // chain of copies (a with b, then b with c) shares the kept file's data with c only when
    // its pairs run in order.
    std::set<std::pair<uint64_t, uint64_t>> files;
    int64_t bytes = 0;
    do {
      const FileIdentity& a = next.stamps.keep.identity;
      const FileIdentity& b = next.stamps.replace.identity;
      const bool inCommon =
          files.count({a.volume, a.index}) != 0 || files.count({b.volume, b.index}) != 0;
      if (!round.empty() && (inCommon || bytes + next.size > kRoundBytes)) break;
      files.insert({a.volume, a.index});
      files.insert({b.volume, b.index});
      bytes += next.size;
      round.emplace_back();
      Take(std::move(next), &round.back());
      taken = pairList_.Pop(&next);
    } while (taken && round.size() < kRoundPairs);

    if (round.size() == 1) {
      Process(&round[0], true);
      Conclude(&round[0]);
      round.clear();
      continue;
    }
    // From the first call of the round until its last pair is reported, an interruption waits:
    // a pair that another thread finished is not left unreported.
    InterruptHold hold;
    // The largest first, so that no thread is left with a large pair when the others are done.
    order.resize(round.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&round](size_t x, size_t y) {
      return round[x].pair.size > round[y].pair.size;
    });
    pool_->Run(round.size(), threads,
               [&](size_t i, uint32_t) { Process(&round[order[i]], false); });
    for (Work& work : round) Conclude(&work);
    round.clear();
  }
}

void SharePass::Take(PairEntry pair, Work* work) {
  work->pair = std::move(pair);
  work->keepPath = work->pair.keep.Path();
  work->replacePath = work->pair.replace.Path();
  work->keep = InItsFolder(work->pair.keep);
  work->replace = InItsFolder(work->pair.replace);
}

void SharePass::Process(Work* work, bool announce) {
  OpenedFolder keepFolder(fileSystem_, *work->keep.folder);
  OpenedFolder folder(fileSystem_, *work->replace.folder);
  work->keepFolderFailure = keepFolder.failure();
  work->folderFailure = folder.failure();
  if (!keepFolder.opened() || !folder.opened()) return;
  FileInformation keepInfo;
  FileInformation info;
  // Whatever bears the names now must be the files compared: another file of the same bytes
  // would be safe to share, but is not one the scan saw.
  work->keepChanged = !keepFolder.Describe(work->keep.name, &keepInfo).ok() ||
                      keepInfo.identity != work->pair.stamps.keep.identity;
  work->changed = !folder.Describe(work->replace.name, &info).ok() ||
                  info.identity != work->pair.stamps.replace.identity;
  work->sameFile = keepInfo.identity == info.identity;
  work->volume = info.identity.volume;
  if (work->keepChanged || work->changed || work->sameFile) return;
  // Conclude adds refused volumes only once a round's calls are over.
  if (refusedVolumes_.count(work->volume) != 0) return;
  if (announce) {
    reporter_.Info("Sharing %s and %s", work->keepPath, work->replacePath);
    work->announced = true;
  }
  // Files that kept all their data in the same places when they were compared, and show no write
  // since, still do, unless this pass gave one of them another file's data: asking again would
  // only tell so, in several calls for each. A file of a pair shared earlier in the pass keeps
  // its stamp, but no longer its old blocks.
  if (work->pair.sharesData && StampOf(keepInfo) == work->pair.stamps.keep &&
      StampOf(info) == work->pair.stamps.replace && !SharedInto(keepInfo.identity) &&
      !SharedInto(info.identity)) {
    return;
  }
  int64_t shared = 0;
  work->called = true;
  work->result = keepFolder.Share(work->keep.name, folder, work->replace.name, work->pair.size,
                                  keepInfo.identity, info.identity, &shared);
  work->freed = shared;
  // The share was asked of the files checked; the names are asked once more, since a name given
  // to another file meanwhile no longer shows the file that now shares the data.
  FileInformation now;
  work->keepChanged =
      !keepFolder.Describe(work->keep.name, &now).ok() || now.identity != keepInfo.identity;
  work->changed = !folder.Describe(work->replace.name, &now).ok() || now.identity != info.identity;
}

bool SharePass::SharedInto(const FileIdentity& identity) const {
  return sharedInto_.count({identity.volume, identity.index}) != 0;
}

void SharePass::Conclude(Work* work) {
  const PathString& keepPath = work->keepPath;
  const PathString& replacePath = work->replacePath;
  auto end = [&]() {
    for (const FsResult* failure : {&work->keepFolderFailure, &work->folderFailure}) {
      if (failure->ok()) continue;
      const PathString& path = failure == &work->keepFolderFailure ? keepPath : replacePath;
      if (failure->kind() == FsError::kNotAsListed) {
        PrintChanged(reporter_, path);
      } else {
        reporter_.PathSystemError(failure->code(), path, "Unable to share data: %i",
                                  static_cast<int32_t>(failure->code()));
      }
      return PairOutcome::kFailed;
    }
    // A name found changed after the call was made follows the pair's line.
    if ((work->keepChanged || work->changed) && work->called && !work->announced) {
      reporter_.Info("Sharing %s and %s", keepPath, replacePath);
    }
    if (work->keepChanged) PrintChanged(reporter_, keepPath);
    if (work->changed) PrintChanged(reporter_, replacePath);
    if (work->keepChanged || work->changed) return PairOutcome::kFailed;
    // Two names of one file share everything already.
    if (work->sameFile) return PairOutcome::kReplaced;
    if (refusedVolumes_.count(work->volume) != 0) {
      // As if it had not been tried, whatever another thread's call did.
      work->freed = 0;
      return PairOutcome::kKeptApart;
    }
    // Past the checks above, Process made the sharing call: the volume was refused neither
    // before it nor since.
    if (!work->announced) reporter_.Info("Sharing %s and %s", keepPath, replacePath);
    const FsResult& result = work->result;
    if (result.ok()) return PairOutcome::kReplaced;
    switch (result.kind()) {
      case FsError::kCannotShare: {
        refusedVolumes_.insert(work->volume);
        const PathString& folder =
            work->replace.folder->path.empty() ? replacePath : work->replace.folder->path;
        reporter_.PathError(folder,
                            "The file system of \"%s\" cannot share data between files; its "
                            "pairs are left as they are.",
                            folder);
        return PairOutcome::kKeptApart;
      }
      case FsError::kCrossDevice:
        reporter_.PathError(replacePath,
                            "Files \"%s\" and \"%s\" are on two file systems, not sharing.",
                            keepPath, replacePath);
        return PairOutcome::kFailed;
      case FsError::kNotSame:
      case FsError::kNotAsListed: PrintChanged(reporter_, replacePath); return PairOutcome::kFailed;
      default:
        reporter_.PathSystemError(result.code(), replacePath, "Unable to share data: %i",
                                  static_cast<int32_t>(result.code()));
        return PairOutcome::kFailed;
    }
  };
  const PairOutcome outcome = end();
  // Whatever the outcome, a call made may have given the copy the kept file's data.
  if (work->called) {
    const FileIdentity& copy = work->pair.stamps.replace.identity;
    sharedInto_.insert({copy.volume, copy.index});
  }
  total_ += work->freed;
  reporter_.PairShared(ReportedPair{work->pair.size, keepPath, replacePath, work->pair.group, {}},
                       outcome, work->freed);
  reporter_.Progress("Sharing: %i of %i pairs done", ++done_, count_);
}

}  // namespace ostrabel
