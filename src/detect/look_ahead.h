// What the duplicate search knows of the listed files before it compares any of them: facts taken
// from the scan's listing and one look at each file that shares its size with another (its
// identity, attributes, last-write time and digests of its first and last bytes), and which pairs
// of equal digests proved equal byte for byte. The looks run on several threads before the search
// starts.
//
// It only advises the search. A verdict is given only where the facts settle a comparison as the
// comparison itself would settle it, for files that were found at their listed size; a digest
// only ever proves that two files differ, and a pair is called equal only when all its bytes
// were compared. Everything else is left to the comparison.
#ifndef OSTRABEL_DETECT_LOOK_AHEAD_H_
#define OSTRABEL_DETECT_LOOK_AHEAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "console/reporter.h"
#include "detect/compare.h"
#include "fs/fs.h"
#include "fs/worker_pool.h"
#include "lists/work_lists.h"

namespace ostrabel {

class LookedFiles;
struct SplitBuffer;

class LookAhead {
 public:
  // Position of no file: the end of a walk.
  static constexpr uint32_t kEnd = UINT32_MAX;

  struct Options {
    CompareOptions compare;
    // Also compare, ahead of the search, each file with the later files of equal digests.
    bool confirmPairs = false;
    // Ask where each file keeps its data before reading it: the files of a size that all share
    // one place hold one set of bytes, and none of them is read for its digests.
    bool placesFirst = false;
  };

  // Indexes `fileList` in list order (positions 0, 1, ...), takes its listings, and looks at its
  // files, showing how far it has come on `reporter`'s progress line. Each entry must stay in the
  // list, unchanged, for as long as the search asks about it or a later one; the list may lose
  // files only as Pop takes them, from the front, and gain none.
  LookAhead(FileSystem& fileSystem, FileList& fileList, const Options& options, Reporter& reporter);
  LookAhead(const LookAhead&) = delete;
  LookAhead& operator=(const LookAhead&) = delete;

  // The file at `position` of the list as it was indexed; one not yet popped.
  const FileRecord& Entry(uint32_t position) const { return Record(position); }
  // Whether the look at the file succeeded and found it at its listed size.
  bool Known(uint32_t position) const { return known_[position] != 0; }
  // The next file after `position` in list order that has its size, or kEnd.
  uint32_t NextOfSize(uint32_t position) const { return nextOfSize_[position]; }
  // The next file after `position` in list order that its facts show to be the same file under
  // another name, or kEnd.
  uint32_t NextSameFile(uint32_t position) const { return At(nextSameFile_, position); }
  // The next file after `position` in list order that bears its path, or kEnd.
  uint32_t NextSamePath(uint32_t position) const { return At(nextSamePath_, position); }

  // What comparing the file at `file`, named `name`, with the later one at `candidate` would
  // find. Asks nothing of the entry at `file`, which the search may have taken out.
  Verdict Judge(uint32_t file, const FileName& name, uint32_t candidate) const;

  // The two files of a pair that Judge calls kContentEqual, both of `size` bytes, as the
  // comparison ahead saw them.
  PairStamps Stamps(uint32_t file, uint32_t candidate, int64_t size) const;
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
    // Moves `cursor` along its chain past `after`.
    uint32_t Past(const std::vector<uint32_t>& chain, uint32_t* cursor, uint32_t after) const;

    const LookAhead& lookAhead_;
    uint32_t file_;
    uint32_t samePath_;
    uint32_t sameIdentity_;
    uint32_t sameContent_;
  };

 private:
  // What comparing all bytes of one file with later files of equal digests found: those before
  // `differentBefore` differ from it, and the one at `equalAt` (or none) is equal to it.
  struct Found {
    uint32_t file = 0;
    uint32_t equalAt = kEnd;
    uint32_t differentBefore = 0;
    bool sharesData = false;  // with the file at equalAt
  };
  // An earlier file and the later one that its look found equal to it.
  using EqualPair = std::pair<uint32_t, uint32_t>;

  // States of known_ before a file's look: the look is wanted, and a file of its size comes
  // before it in list order, or none does.
  static constexpr uint8_t kToLook = 2;
  static constexpr uint8_t kToLookAfterOthers = 3;
  // Added to either state for the two files of a size that no other file has, when they are
  // larger than a file read whole: their sample is of their last bytes alone. Their comparison
  // reads their first bytes first and stops at a difference there, which a sample of those
  // bytes would find for about as many reads.
  static constexpr uint8_t kTailOnly = 4;
  // Added for the first file of a size whose files are looked at together (LookTogether).
  static constexpr uint8_t kFirstOfTogether = 8;

  // chain[position], or kEnd where the chain links no file at all and so was not kept.
  static uint32_t At(const std::vector<uint32_t>& chain, uint32_t position) {
    return chain.empty() ? kEnd : chain[position];
  }

  void Index(const FileList& fileList);
  const FileRecord& Record(uint32_t position) const {
    return files_->entries()[position - (indexed_ - static_cast<size_t>(files_->Count()))];
  }
  // Fills nextOfSize_, bySize_ and sizeGroupEnds_ from `count` files sorted by size, then by
  // position: the k-th of them has the size sizeAt(k) and the position positionAt(k).
  template <typename SizeAt, typename PositionAt>
  void GroupBySize(size_t count, const SizeAt& sizeAt, const PositionAt& positionAt);
  // Looks at every file that shares its size with another; `listings`, when not empty, describes
  // every file as the scan found it.
  void Gather(FileSystem& fileSystem, std::deque<ListedFile> listings);
  // Takes the facts of the file at `position` from one look at it, which describes the file
  // where its listing did not; with `tailOnly`, its sample is of its last bytes alone. With
  // `askPlace`, a file that shares all its data is not read: its place stands for its digests until
  // Settle decides. With `looked`, a file read whole is entered there, and one that `mayMatch` an
  // earlier file is compared with the earlier file of its digests it finds there; each pair found
  // equal is kept there too.
  void Look(FileSystem& fileSystem, uint32_t position, bool describe, bool askPlace,
            LookedFiles* looked, bool mayMatch, bool tailOnly);
  // Looks, as Look does with `looked`, at the file at `first` and the later files of its size,
  // each sampled, and each whose sample agrees with another's described and read whole, all held
  // in `buffer` at once (files * (size + 1) bytes, for the caller's thread alone), and keeps in
  // `looked` each pair of them found equal that the comparisons ahead would compare. Returns
  // how many files it looked at. Each that cannot be read as its facts describe it is not
  // known, as after a look that failed.
  size_t LookTogether(FileSystem& fileSystem, uint32_t first, bool describe, LookedFiles* looked,
                      uint8_t* buffer);
  // Whether the file at `later`, as `seen` describes its look, which read all its `count` bytes
  // into `bytes`, holds the bytes of the earlier file at `earlier`, of its size and digests: all
  // of them compared, both files as their facts describe them. False also where the facts
  // settle the pair or the earlier file cannot be read.
  bool SameAsEarlier(FileSystem& fileSystem, uint32_t earlier, uint32_t later,
                     const FileInformation& seen, const uint8_t* bytes, uint32_t count) const;
  // Gives digests to the files that a look found sharing their data: one value for the files
  // of a size that share one place, which no read is needed to pair; a sample of its own for
  // every other, looked at as Look does with `looked`. Marks the sizes settled so in
  // settledSizes_.
  void Settle(FileSystem& fileSystem, bool describe, LookedFiles* looked);
  // Gives the files of each group of one size and equal samples digests of all their bytes.
  void Split(FileSystem& fileSystem);
  // Splits the files of `members`, of one size and one sample digest, leaving in it those that
  // share their class with another; `buffers` holds one read buffer for each thread, grown here
  // to the largest read of the group, up to a piece.
  void SplitGroup(FileSystem& fileSystem, std::vector<uint32_t>* members,
                  std::vector<SplitBuffer>* buffers);
  void Chain();
  // For each position, the next later position of its size whose key equals its own, or kEnd.
  // hasKey(i) tells whether position i has a key, hashOf(i) gives a hash of it that equal keys
  // share, and same(a, b) compares the keys of two positions of one size exactly.
  template <typename HasKey, typename HashOf, typename Same>
  std::vector<uint32_t> ChainBySizeAndKey(const HasKey& hasKey, const HashOf& hashOf,
                                          const Same& same) const;
  // Keeps of the pairs the looks found equal, and of those their places proved, the ones that
  // the comparisons ahead would have compared: each file with the next later one of its digests.
  void KeepLookedPairs();
  void Confirm(FileSystem& fileSystem);
  // Compares the file at `file` ahead with the later files of its digests, with `firstPart` by
  // its first part alone, which ConfirmLaterParts goes on from; `scratch` holds
  // 2 * SameContentBuffer(n) bytes, n at least the file's size, for the caller's thread alone.
  Found ConfirmOne(FileSystem& fileSystem, uint32_t file, uint8_t* scratch,
                   bool firstPart = false) const;
  // Compares the bytes after the first part of each pair of `compared` longer than `splitAbove`
  // and found equal so far, on up to `threads` threads, each with scratch space of `scratchSize`
  // bytes at `scratch` by its number; a pair found unequal, or whose files changed, is no longer
  // equal there.
  void ConfirmLaterParts(FileSystem& fileSystem, std::vector<Found>* compared, int64_t splitAbove,
                         uint32_t threads, uint8_t* scratch, size_t scratchSize);
  // As ConfirmOne for each of `count` files of `files` with the one after it there, its next
  // later file of its digests, reading each file once; fills `found` with count - 1 answers.
  void ConfirmAlong(FileSystem& fileSystem, const uint32_t* files, size_t count, Found* found,
                    uint8_t* scratch) const;
  // What the comparisons ahead found of the file at `file`, or null where they compared none.
  const Found* FoundOf(uint32_t file) const;
  // The facts rule out neither code 1 nor 2 and find equal digests: only the bytes can tell.
  bool LooksEqual(uint32_t file, uint32_t candidate) const;
  // Takes the facts of the file at `position` from `info`, which describes it as a look opened it.
  void TakeFacts(uint32_t position, const FileInformation& info);
  // The file at `position` is still as its facts describe it, as far as `info` tells.
  bool AsSeen(const FileInformation& info, uint32_t position) const;
  // Attributes (with /a) or times (with /t) that differ, or a file without facts.
  bool StopKeysDiffer(uint32_t a, uint32_t b) const;
  // What the rules before the content look at in the file at `position`, which has facts.
  FileFacts FactsAt(uint32_t position) const;

  // As WorkerPool::Run, on a pool kept from one round of reads to the next, so that each thread
  // keeps the folders it reached; one thread, or one piece of work, runs on the caller's alone.
  // The pool has as many threads as the largest round so far asked for: each costs memory, and
  // a small tree keeps few of them busy.
  template <typename Work>
  void RunParallel(size_t count, uint32_t threads, const Work& work) {
    if (threads <= 1 || count <= 1) {
      for (size_t i = 0; i < count; ++i) work(i, 0);
      return;
    }
    if (pool_) {
      pool_->Grow(threads);
    } else {
      pool_ = std::make_unique<WorkerPool>(threads);
    }
    pool_->Run(count, threads, work);
  }

  // Megabytes the split has read so far, for the live line.
  int64_t MegabytesRead() const { return bytesRead_.load() / 1048576; }

  Options options_;
  Reporter& reporter_;
  std::atomic<int64_t> bytesRead_{0};
  // The list indexed, and how many files it held then: the list's own records, not a copy, for
  // every file not yet popped (the search pops them in order as it goes, on its own thread).
  const FileList* files_ = nullptr;
  size_t indexed_ = 0;
  // Bytes, not bits: the looks of several threads set them. 1 for a file known, and until its
  // look kToLook or kToLookAfterOthers.
  std::vector<uint8_t> known_;
  // Each file's identity and times, as its listing or its look described it; in blocks, so that
  // the scan's listings become them as they are.
  std::deque<ListedFile> facts_;
  // Of each file's first and last bytes, and, where files of its size share those, of all of them.
  std::vector<uint32_t> digests_;
  std::vector<FileAttributes> attributes_;  // only with /a
  // With placesFirst: whether a file's look found all its data shared and read nothing, and
  // where it keeps its data. By size group, whether its files need no split: one place holds
  // them all, or they were looked at together.
  std::vector<uint8_t> placed_;
  std::vector<uint64_t> places_;
  std::vector<uint8_t> settledSizes_;
  std::vector<uint32_t> nextOfSize_;
  // Until the chains are made: the positions of each size that more than one file has, size by
  // size and each size in list order, and where in bySize_ each size's files end.
  std::vector<uint32_t> bySize_;
  std::vector<uint32_t> sizeGroupEnds_;
  // Each the next later file of the same size that... Empty, not all kEnd, where no file has one
  // (see At), as is usual for all but the digests.
  std::vector<uint32_t> nextUnknown_;     // has no facts
  std::vector<uint32_t> nextSamePath_;    // bears the same path
  std::vector<uint32_t> nextSameFile_;    // has the same identity
  std::vector<uint32_t> nextSameDigest_;  // has the same digests
  std::vector<uint32_t> nextOtherStop_;   // has other attributes or times, as the options ask
  // Until Confirm: the pairs the looks found equal, by the earlier file; and, of the sizes
  // whose files all share one exact place on one volume, each file with the next.
  std::vector<EqualPair> lookedEqual_;
  std::vector<EqualPair> sharedPairs_;
  // What the comparisons ahead found, by file: only the files they compared.
  std::vector<Found> found_;
  // The threads of the reads, from the first round that needs them to the end of the looks.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_LOOK_AHEAD_H_
