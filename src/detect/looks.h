// The looks: one at each file that shares its size with another, before the search compares any
// of them, on several threads. A look opens the file, takes its facts where its listing did not
// give them, and keeps a digest of a sample of its bytes: all of them where the file is small
// enough to be read in one request, else its first bytes; with /c it first asks where the file
// keeps its data. Once every file is looked at, the files whose first bytes agree with those of
// another file of their size are read for their last bytes too. The files of a size few and
// small enough for a thread to hold are looked at together and compared from memory; a file read
// whole at its look is compared with the earlier file of equal digests that its look found.
//
// A look prints nothing: a file that cannot be looked at as its facts describe it is only left
// unknown, for the comparison to name.
#ifndef OSTRABEL_DETECT_LOOKS_H_
#define OSTRABEL_DETECT_LOOKS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "console/reporter.h"
#include "detect/cached_digests.h"
#include "detect/digest_cache.h"
#include "detect/look_facts.h"
#include "detect/looked_files.h"
#include "detect/read_threads.h"
#include "detect/size_chains.h"
#include "fs/fs.h"

namespace ostrabel {

// Bytes of the first and of the last part of a larger file that its facts keep a digest of: its
// look reads the first, and only a file whose first bytes agree with another's is read for the
// last, so that a file costs one request of the disk where its first page tells it apart.
constexpr uint32_t kHeadSize = 4096;
constexpr uint32_t kTailSize = 4096;
// A file no longer than this is read whole at its look, in one read, and its digest covers all
// of it: the disk answers such a read with one request (the kernel's default read-ahead window
// on Linux, and less than the largest request of any block device), as it answers a read of the
// first page, and a later comparison finds its bytes in the page cache.
constexpr uint32_t kWholeSize = 131072;
static_assert(kWholeSize >= kHeadSize + kTailSize, "a larger file's head and tail do not overlap");
// How the looks sample and digest a file, for the cache of digests between runs: raised whenever
// the digest or the way it runs over a sample changes, so that a cache of other digests is not
// used. A sample of other bytes needs none: each entry counts the bytes its sample covers.
constexpr uint32_t kLookSampling = 1;

class Looks {
 public:
  // An earlier file and the later one that its look found equal to it.
  using EqualPair = std::pair<uint32_t, uint32_t>;

  // Looks that fill `facts`, of the files that `chains` groups by size, on `threads`, showing how
  // far they have come on `reporter`'s progress line. With `confirmPairs`, files are compared at
  // their looks where their bytes are at hand; with `placesFirst`, each file is asked where it
  // keeps its data before it is read. With `cache`, which may be null, a file that an earlier
  // run sampled as it is now is not read (its digest only ever tells it apart), and what the
  // looks read is kept there for the next runs.
  Looks(FileSystem& fileSystem, LookFacts& facts, const SizeChains& chains, ReadThreads& threads,
        Reporter& reporter, bool confirmPairs, bool placesFirst, DigestCache* cache);
  Looks(const Looks&) = delete;
  Looks& operator=(const Looks&) = delete;

  // Looks at every file that shares its size with another; `listings`, when not empty, describes
  // every file as the scan found it.
  void Run(std::deque<ListedFile> listings);

  // After Run: whether the files of the size group `group` need no split, since they share one
  // place or were looked at together.
  bool Settled(size_t group) const { return !settledSizes_.empty() && settledSizes_[group]; }
  // After Run, once: the pairs the looks found equal, by the earlier file; and, with
  // `confirmPairs`, of the sizes whose files all share one exact place on one volume, each file
  // with the next.
  std::vector<EqualPair> TakeLookedEqual() { return std::move(lookedEqual_); }
  std::vector<EqualPair> TakeSharedPairs() { return std::move(sharedPairs_); }

 private:
  // States of a file's mark before its look: the look is wanted, and a file of its size comes
  // before it in list order, or none does.
  static constexpr uint8_t kToLook = 2;
  static constexpr uint8_t kToLookAfterOthers = 3;
  // Added for the first file of a size whose files are looked at together (LookTogether).
  static constexpr uint8_t kFirstOfTogether = 8;

  // The phases of a batch of looks, and of the look at the files of a size together, each with
  // the state it holds between its batches of reads.
  class Batch;
  class Together;

  // Marks the files to look at; returns how many, and in `wholeLooks` how many of them are
  // read whole.
  int32_t MarkLooks(size_t* wholeLooks);
  // Marks the first file of each size looked at together, and sets in `withFirst` the later
  // ones; returns the bytes a thread holds for them.
  size_t MarkTogether(std::vector<bool>* withFirst);
  // Neighbouring files that one thread looks at in a row.
  static constexpr size_t kLooksPerBlock = 32;
  // Files of one size, at most, that are looked at together, at the look of the first of them:
  // each is opened once and sampled, and those whose samples agree with another's are described
  // and read on while still open, and compared with each other from memory. Apart, a later copy of
  // a file read whole for its sample is compared at its look with the earlier one, which is opened
  // and read again (five calls), and a larger copy is opened and read again for the comparisons
  // ahead (four calls or more); together, a file that differs from the others takes the calls of
  // its look alone, and a copy one call more, and a read more where it is larger than a sample.
  // Each thread holds the bytes of the files it looks at together, up to kTogetherBytes, which on
  // all processors adds at most 2 MB to a run on 15 threads; so no file of more than half of it is
  // looked at together, and each is read whole.
  static constexpr size_t kLookedTogether = 64;
  static constexpr size_t kTogetherBytes = 131072;
  static_assert(kTogetherBytes / 2 <= kWholeSize, "the files looked at together are read whole");
  // Whether the `files` files of a size of `size` bytes each are looked at together
  // (LookTogether), each held in memory.
  static bool LookedAtTogether(size_t files, int64_t size);
  // What one look is asked: the file at `position`; with `askPlace`, asked where it keeps its
  // data first; with `mayMatch`, after an earlier file of its size.
  struct Asked {
    uint32_t position;
    bool askPlace;
    bool mayMatch;
  };
  // Bytes of the samples of one batch of looks, which a thread holds at once: a block of looks
  // whose files are larger is looked at in several batches.
  static constexpr size_t kBatchBytes = 524288;
  static_assert(kBatchBytes >= kWholeSize + 1, "a file read whole fits a batch");
  // Bytes of the buffer of one thread's looks: a batch's samples, and the bytes of an earlier
  // file that a look compares with.
  static constexpr size_t kThreadLookBytes = kBatchBytes + kWholeSize + 1;
  // Bytes that the sample of a file of `size` bytes takes in a batch.
  static size_t SampleBytes(int64_t size);

  // Looks as Look does at the `count` files `asked`, in as few batches as `buffer`
  // (kThreadLookBytes bytes, for the caller's thread alone) holds.
  void LookInBatches(const Asked* asked, size_t count, uint8_t* buffer);
  // Takes the facts of each of the `count` files `asked` from one look at it, all in one batch of
  // reads, which describes the file where its listing did not. With `askPlace`, a file that
  // shares all its data is not read: its place stands for its digests until Settle decides. With
  // the table of files read whole, a file read whole is entered there, and one that `mayMatch`
  // an earlier file is compared with the earlier file of its digests it finds there; each pair
  // found equal is kept there too. `buffer` holds kThreadLookBytes bytes, for the caller's thread
  // alone, and the files' samples take at most kBatchBytes of them.
  void Look(const Asked* asked, size_t count, uint8_t* buffer);
  // Once every file is looked at: reads the last bytes of each file larger than a file read
  // whole whose first bytes agree with those of another file of its size, of another identity,
  // and takes them into its digest, so that files of a size that the comparisons read have all
  // been sampled alike; a file that no longer shows its facts is left unknown. Of more such
  // files than the comparisons take a few at a time, the split reads the last bytes.
  // The files `leftOut`, where it is not empty, are neither read nor counted: their digests
  // are given later.
  void ReadTails(const std::vector<bool>& leftOut);
  // Looks, as Look does, at the file at `first` and the later files of its size, each sampled,
  // and each whose sample agrees with another's described and read whole, all held in `buffer` at
  // once (files * (size + 1) bytes, for the caller's thread alone), and keeps in the table each
  // pair of them found equal that the comparisons ahead would compare. Returns how many files it
  // looked at. Each that cannot be read as its facts describe it is not known, as after a look
  // that failed.
  size_t LookTogether(uint32_t first, uint8_t* buffer);
  // Whether the file at `later`, kept open by its look as `laterFile`, which read all its `count`
  // bytes into `bytes`, holds the bytes of the earlier file at `earlier`, of its size and
  // digests: all of them compared, both files as their facts describe them now. False also where
  // the facts settle the pair or the earlier file cannot be read.
  // `other` holds count + 1 bytes, for the caller's thread alone.
  bool SameAsEarlier(uint32_t earlier, uint32_t later, ReadingHandle laterFile,
                     const uint8_t* bytes, uint32_t count, uint8_t* other) const;
  // Fills `order` with the indexes 0 to `count` - 1 of the files at `positions`, in the order of
  // their place on the disk as far as the listing shows it: by identity, as a file system that
  // numbers its files where it keeps them (ext4's inode tables, NTFS's file records) keeps
  // neighbours near each other, so that the reads of a batch issued in this order reach the
  // disk as requests it can merge. In list order without the listing's identities.
  void DiskOrder(const uint32_t* positions, size_t count, size_t* order) const;
  // The file at `position` as its listing stamps it; only without `describe_`.
  FileStamp ListedStamp(uint32_t position) const;
  // What an earlier run learned of the file at `position`, sampled as a look of it samples it,
  // where its listing stamps it as it was then: null without a cache, with `describe_` (a file
  // is not described before it is opened), or where it has no such sample.
  const CachedDigests* Cached(uint32_t position) const;
  // Takes the digest of the file at `position` from the cache where Cached answers for it: the
  // file is then known without a read. Returns whether it did.
  bool FromCache(uint32_t position);
  // Looks as LookTogether does at the `count` files `members` from the cache alone, where every
  // one of them has a cached sample and their digests prove every two of them that are not one
  // file different: the size then needs no read at all. Returns whether it did.
  bool TogetherFromCache(const uint32_t* members, size_t count);
  // What the looks of one batch learned for the cache, kept there at once when they end.
  static constexpr size_t kMostLearned = 64;
  struct Learned {
    size_t count = 0;
    FileStamp stamps[kMostLearned];
    CachedDigests digests[kMostLearned];
  };
  // Adds to `learned` what the run read of the file at `position`, described as `info` after its
  // open, where `info` shows the file its facts describe.
  void Remember(uint32_t position, const FileInformation& info, const CachedDigests& digests,
                Learned* learned) const;
  // Keeps in the cache what `learned` holds.
  void Keep(const Learned& learned);

  // Gives digests to the files that a look found sharing their data: one value for the files
  // of a size that share one place, which no read is needed to pair; a sample of its own for
  // every other, looked at as Look does. Marks the sizes settled so.
  void Settle();

  FileSystem& fileSystem_;
  LookFacts& facts_;
  const SizeChains& chains_;
  ReadThreads& threads_;
  Reporter& reporter_;
  const bool confirmPairs_;
  const bool placesFirst_;
  DigestCache* const cache_;
  // Whether the looks describe the files, which their listings did not.
  bool describe_ = true;
  // During Run: the files read whole so far, where the comparisons ahead start at the looks.
  std::unique_ptr<LookedFiles> looked_;
  // With placesFirst: whether a file's look found all its data shared and read nothing, and
  // where it keeps its data; until Settle.
  std::vector<uint8_t> placed_;
  std::vector<uint64_t> places_;
  std::vector<uint8_t> settledSizes_;
  std::vector<EqualPair> lookedEqual_;
  std::vector<EqualPair> sharedPairs_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_LOOKS_H_
