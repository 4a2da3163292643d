#include "detect/look_ahead.h"

#include <algorithm>

#include "detect/group_split.h"
#include "detect/looks.h"
#include "detect/read_threads.h"

namespace ostrabel {

LookAhead::LookAhead(FileSystem& fileSystem, FileList& fileList, const Options& options,
                     Reporter& reporter)
    : facts_(fileList, options.compare), chains_(facts_) {
  if (options.keepDescriptions) {
    // A look that asks where a file keeps its data learns its own bytes in the same call.
    if (options.placesFirst) described_.KeepOwn(facts_.count());
    facts_.KeepDescriptions(&described_);
  }
  // The threads are kept from one round of reads to the next, to the end of the looks.
  ReadThreads threads;
  Looks looks(fileSystem, facts_, chains_, threads, reporter, options.confirmPairs,
              options.placesFirst, options.cache);
  looks.Run(fileList.TakeListings());
  GroupSplit(fileSystem, facts_, chains_, threads, reporter).Run(looks);
  chains_.Link(facts_);
  chains_.Release();
  if (options.confirmPairs) {
    comparisons_.Run(fileSystem, facts_, chains_, threads, reporter, looks.TakeLookedEqual(),
                     looks.TakeSharedPairs());
  }
  described_.Settle();
  // Where the looks end: what the cache answered is all it will answer in this run.
  if (options.cache != nullptr) options.cache->ReportUse(reporter);
}

bool LookAhead::SharesData(uint32_t file, uint32_t candidate) const {
  return comparisons_.SharesData(file, candidate);
}

Verdict LookAhead::Judge(uint32_t file, const FileName& name, uint32_t candidate) const {
  // One path twice is the comparison's own first rule, and it reads nothing.
  if (!facts_.Known(file) || !facts_.Known(candidate) || facts_.Record(candidate).SamePath(name)) {
    return Verdict::kUnsure;
  }
  Verdict verdict = JudgeFacts(facts_.FactsAt(file), facts_.FactsAt(candidate), facts_.compare());
  if (verdict != Verdict::kUnsure) return verdict;
  if (facts_.Digest(file) != facts_.Digest(candidate)) return Verdict::kContentDiffers;
  const ComparisonsAhead::Found* found = comparisons_.FoundOf(file);
  if (found == nullptr) return Verdict::kUnsure;
  if (candidate < found->differentBefore) return Verdict::kContentDiffers;
  if (candidate == found->equalAt) return Verdict::kContentEqual;
  return Verdict::kUnsure;
}

PairStamps LookAhead::Stamps(uint32_t file, uint32_t candidate, int64_t size) const {
  // The comparison ahead counts only when it saw the files as their facts describe them.
  const ListedFile& a = facts_.Listed(file);
  const ListedFile& b = facts_.Listed(candidate);
  return PairStamps{FileStamp{a.identity, size, a.lastWriteTime, a.changeTime},
                    FileStamp{b.identity, size, b.lastWriteTime, b.changeTime}};
}

LookAhead::Walk::Walk(const LookAhead& lookAhead, uint32_t file)
    : lookAhead_(lookAhead),
      file_(file),
      samePath_(lookAhead.chains_.NextSamePath(file)),
      sameIdentity_(lookAhead.chains_.NextSameFile(file)),
      sameContent_(lookAhead.chains_.NextSameDigest(file)) {}

uint32_t LookAhead::Walk::Past(uint32_t (SizeChains::*next)(uint32_t) const, uint32_t* cursor,
                               uint32_t after) const {
  const SizeChains& chains = lookAhead_.chains_;
  while (*cursor != kEnd && *cursor <= after) *cursor = (chains.*next)(*cursor);
  return *cursor;
}

uint32_t LookAhead::Walk::Next(uint32_t after) {
  const SizeChains& chains = lookAhead_.chains_;
  const LookFacts& facts = lookAhead_.facts_;
  uint32_t next = chains.NextOfSize(after);
  if (next == kEnd || !facts.Known(file_)) return next;
  uint32_t best = chains.NextUnknown(after);
  best = std::min(best, Past(&SizeChains::NextSamePath, &samePath_, after));
  best = std::min(best, Past(&SizeChains::NextSameFile, &sameIdentity_, after));
  best = std::min(best, Past(&SizeChains::NextSameDigest, &sameContent_, after));
  if (chains.ComparesStopKeys()) {
    best = std::min(best, facts.StopKeysDiffer(file_, next) ? next : chains.NextOtherStop(next));
  }
  return best;
}

}  // namespace ostrabel
