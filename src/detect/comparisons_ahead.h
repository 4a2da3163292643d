// The comparisons ahead: before the search starts, each file whose digests another later file of
// its size shares is compared byte for byte with it, on several threads, so that the search finds
// the answer ready. A run of copies (each the next of the one before) is compared side by side,
// each file read once; a pair too large for one thread's share is compared in parts on all of
// them. Pairs that the looks already found equal, or whose places proved them one set of bytes,
// are taken as they are.
#ifndef OSTRABEL_DETECT_COMPARISONS_AHEAD_H_
#define OSTRABEL_DETECT_COMPARISONS_AHEAD_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "console/reporter.h"
#include "detect/look_facts.h"
#include "detect/read_threads.h"
#include "detect/size_chains.h"
#include "fs/fs.h"

namespace ostrabel {

// Later files of equal digests that one file is compared with ahead, at most. Files of one class
// hold equal bytes but where a digest collides or a file changed, so one try nearly always does.
constexpr int kConfirmTries = 4;

class ComparisonsAhead {
 public:
  // What comparing all bytes of one file with later files of equal digests found: those before
  // `differentBefore` differ from it, and the one at `equalAt` (or none) is equal to it.
  struct Found {
    uint32_t file = 0;
    uint32_t equalAt = LookFacts::kEnd;
    uint32_t differentBefore = 0;
    bool sharesData = false;  // with the file at equalAt
  };
  // An earlier file and a later one found equal to it.
  using EqualPair = std::pair<uint32_t, uint32_t>;

  ComparisonsAhead() = default;
  ComparisonsAhead(const ComparisonsAhead&) = delete;
  ComparisonsAhead& operator=(const ComparisonsAhead&) = delete;

  // Compares each file of `facts` with the later files of its digests along `chains`, on
  // `threads`, showing how far it has come on `reporter`'s progress line. `lookedEqual` holds the
  // pairs the looks found equal and `sharedPairs` those their places proved, each by its earlier
  // file: those that the comparisons would have compared stand for their comparisons.
  void Run(FileSystem& fileSystem, const LookFacts& facts, const SizeChains& chains,
           ReadThreads& threads, Reporter& reporter, std::vector<EqualPair> lookedEqual,
           std::vector<EqualPair> sharedPairs);

  // What the comparisons found of the file at `file`, or null where they compared none.
  const Found* FoundOf(uint32_t file) const;
  // Whether they found the file at `file` and the one at `candidate` equal, keeping all their
  // data in one place.
  bool SharesData(uint32_t file, uint32_t candidate) const;

 private:
  class Round;

  // What the comparisons found, by file: only the files they compared.
  std::vector<Found> found_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_COMPARISONS_AHEAD_H_
