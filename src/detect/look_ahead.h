// What the duplicate search knows of the listed files before it compares any of them: facts taken
// from the scan's listing and one look at each file that shares its size with another (its
// identity, attributes, last-write time and digests of its bytes, all of them or its first and
// last), and which pairs of equal digests proved equal byte for byte. The looks run on several
// threads before the search starts.
//
// It only advises the search. A verdict is given only where the facts settle a comparison as the
// comparison itself would settle it, for files that were found at their listed size; a digest
// only ever proves that two files differ, and a pair is called equal only when all its bytes
// were compared. Everything else is left to the comparison.
#ifndef OSTRABEL_DETECT_LOOK_AHEAD_H_
#define OSTRABEL_DETECT_LOOK_AHEAD_H_

#include <cstdint>

#include "console/reporter.h"
#include "detect/compare.h"
#include "detect/comparisons_ahead.h"
#include "detect/described_files.h"
#include "detect/digest_cache.h"
#include "detect/look_facts.h"
#include "detect/size_chains.h"
#include "fs/fs.h"
#include "lists/work_lists.h"

namespace ostrabel {

class LookAhead {
 public:
  // Position of no file: the end of a walk.
  static constexpr uint32_t kEnd = LookFacts::kEnd;

  struct Options {
    CompareOptions compare;
    // Also compare, ahead of the search, each file with the later files of equal digests.
    bool confirmPairs = false;
    // Ask where each file keeps its data before reading it: the files of a size that all share
    // one place hold one set of bytes, and none of them is read for its digests.
    bool placesFirst = false;
    // Keep what the looks see of each file's owners, names and blocks (Described).
    bool keepDescriptions = false;
    // What earlier runs learned of the files, asked before a file is read and told what the
    // looks read; null for none. Its answers only ever tell files apart.
    DigestCache* cache = nullptr;
  };

  // Indexes `fileList` in list order (positions 0, 1, ...), takes its listings, and looks at its
  // files, showing how far it has come on `reporter`'s progress line. Each entry must stay in the
  // list, unchanged, for as long as the search asks about it or a later one; the list may lose
  // files only as Pop takes them, from the front, and gain none.
  LookAhead(FileSystem& fileSystem, FileList& fileList, const Options& options, Reporter& reporter);
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // The file at `position` of the list as it was indexed; one not yet popped.
  const FileRecord& Entry(uint32_t position) const { return facts_.Record(position); }
  // Whether the look at the file succeeded and found it at its listed size.
  bool Known(uint32_t position) const { return facts_.Known(position); }
  // The next file after `position` in list order that has its size, or kEnd.
  uint32_t NextOfSize(uint32_t position) const { return chains_.NextOfSize(position); }
  // The next file after `position` in list order that its facts show to be the same file under
  // another name, or kEnd.
  uint32_t NextSameFile(uint32_t position) const { return chains_.NextSameFile(position); }
  // The next file after `position` in list order that bears its path, or kEnd.
  uint32_t NextSamePath(uint32_t position) const { return chains_.NextSamePath(position); }

  // What comparing the file at `file`, named `name`, with the later one at `candidate` would
  // find. Asks nothing of the entry at `file`, which the search may have taken out.
  Verdict Judge(uint32_t file, const FileName& name, uint32_t candidate) const;

  // The two files of a pair that Judge calls kContentEqual, both of `size` bytes, as the
  // comparison ahead saw them.
  PairStamps Stamps(uint32_t file, uint32_t candidate, int64_t size) const;
  // What the reads ahead saw of the owners, names and blocks of the file at `position` while it
  // showed `stamp`'s identity and change time, in `described`; false where they did not describe
  // it so, or were not asked to keep it.
  bool Described(uint32_t position, const FileStamp& stamp,
                 DescribedFiles::Description* described) const {
    return described_.Find(position, described) && described->changeTime == stamp.changeTime &&
           facts_.Listed(position).identity == stamp.identity;
  }
  // Whether the comparison ahead found the two files of such a pair keeping all their data in one
  // place.
  bool SharesData(uint32_t file, uint32_t candidate) const;

  // The later files of one file's size, in list order, leaving out those whose comparison with
  // it the facts settle as differing in content: the comparisons that can print a line at the
  // Normal level or end the file's search.
  class Walk {
   public:
    Walk(const LookAhead& lookAhead, uint32_t file);
    // The next such file after `after` (the file itself or a file returned before), or kEnd.
    uint32_t Next(uint32_t after);

   private:
    // Moves `cursor` along the chain that `next` follows past `after`.
    uint32_t Past(uint32_t (SizeChains::*next)(uint32_t) const, uint32_t* cursor,
                  uint32_t after) const;

    const LookAhead& lookAhead_;
    uint32_t file_;
    uint32_t samePath_;
    uint32_t sameIdentity_;
    uint32_t sameContent_;
  };

 private:
  // What the looks learned of each file, the chains through the files of each size, and what
  // the comparisons ahead found; and what they saw beyond the facts, where kept.
  DescribedFiles described_;
  LookFacts facts_;
  SizeChains chains_;
  ComparisonsAhead comparisons_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_LOOK_AHEAD_H_
