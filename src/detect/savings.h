// What replacing the pairs of a run would give back, told pair by pair in the order the search
// finds them, which is the order the passes replace them in: each pair counted as the pass the
// run makes will count it, from what the file system shows of the files now.
#ifndef OSTRABEL_DETECT_SAVINGS_H_
#define OSTRABEL_DETECT_SAVINGS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "detect/described_files.h"
#include "fs/fs.h"
#include "lists/work_lists.h"

namespace ostrabel {

// The pass whose figure the forecast gives.
enum class SavingsPass {
  // None: each pair counts its size, as the search finds it.
  kNone,
  // Each later copy replaced by a hard link, and the replaced file's other names after it: a
  // pair of two owners is kept apart, one of two volumes cannot be linked, and a replaced file
  // gives back what the file system frees with it (the smaller of its size and its blocks, on
  // a volume that shares blocks only those no other file shares) once its last name is replaced,
  // which needs every name it has to be in the run; once.
  kLinking,
  // Each later copy made to share the kept file's data: a copy gives back its own blocks, those
  // no other file shares, once; nothing where the two files keep their data in one place
  // already, or lie on two volumes.
  kSharing,
};

class SavingsForecast {
 public:
  // For a file list of `files` files, known by their positions in it.
  SavingsForecast(FileSystem& fileSystem, SavingsPass pass, size_t files);
  SavingsForecast(const SavingsForecast&) = delete;
  SavingsForecast& operator=(const SavingsForecast&) = delete;

  // What the pass would make of one pair.
  struct Outcome {
    int64_t bytes = 0;
    // The pair's files belong to different owners: the linking pass keeps them apart.
    bool differentOwners = false;
    // Of the replaced file's other names, the indexes (into pair.otherNames) of those the
    // linking pass joins to the kept file with it.
    std::vector<size_t> also;
  };

  // What was seen of the file at a position of the list when it showed a stamp: fills its
  // description, or returns false where none was taken of it so.
  using Descriptions = std::function<bool(uint32_t position, const FileStamp&,
                                          DescribedFiles::Description* described)>;
  // Takes what `described` tells of the files, rather than asking the file system again; the
  // caller keeps what it reads valid for as long as this.
  void UseDescriptions(Descriptions described) { described_ = std::move(described); }

  // The next pair: `pair`, with the kept file at position `keep` of the list and the replaced
  // one at `replace`, and the replaced file's other names, pair.otherNames, at `otherPositions`.
  // Learns a file's owners and how many names it has the first time one of its names comes,
  // and, of one whose last name would go, what it gives back: from its description where it has
  // one as stamped, opening the file where it has none or only the open file tells (on a volume
  // that shares blocks, unless the description holds the bytes of its own that the open file
  // told a look). A file that cannot be opened so counts nothing.
  Outcome Add(const PairEntry& pair, uint32_t keep, uint32_t replace,
              const std::vector<uint32_t>& otherPositions);

  // The bytes of all pairs added so far.
  int64_t total() const { return total_; }

 private:
  // What a file's description tells of what it gives back when its last name goes.
  enum Tells : uint8_t {
    kNothing,  // the open file must be asked
    kLeast,    // the least of its size, `bytes` and the pair's size
    kBlocks,   // its blocks, `bytes`, or the pair's size if less, unless its volume shares blocks
  };
  // A file as the forecast follows it through the replacements before it; small, as a run
  // follows one for about every other file it pairs.
  struct File {
    FileIdentity identity;
    // Once asked, what it gives back when its last name goes; before, what its description
    // tells of that.
    int64_t bytes = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    // Its names, less those the pairs before replaced and more those they linked to it; counted
    // modulo 2^32, which no file's names reach.
    uint32_t names = 0;
    uint8_t known : 1;    // described
    uint8_t asked : 1;    // what it gives back is in `bytes`
    uint8_t counted : 1;  // given back, when sharing
    uint8_t tells : 2;    // a Tells

    File() : known(0), asked(0), counted(0), tells(kNothing) {}
    // What it gives back when its last name goes; -1 until asked.
    int64_t freeable() const { return asked ? bytes : -1; }
  };

  // The file the name at `position` shows by now, first seen as `name`, stamped `stamp`, in a pair
  // of `size` bytes as the `replaced` file or the kept one: its index in files_.
  uint32_t FileAt(uint32_t position, const FileName& name, const FileStamp& stamp, int64_t size,
                  bool replaced);
  // Opens `name`, which must show the file of `identity`, filling `info` and, unless `size` is
  // negative, `freeable` with what it gives back when its last name goes, at most `size`. False
  // when it cannot be opened.
  bool Freeable(const FileName& name, const FileIdentity& identity, int64_t size, int64_t* freeable,
                FileInformation* info);
  // Asks what `file`, named `name`, gives back in a pair of `size` bytes, as Freeable, without
  // opening it where its description tells; false, leaving it unasked, when it cannot be opened.
  bool Ask(File& file, const FileName& name, int64_t size);
  // The slot of slots_ that holds the file of `identity`, or the empty one where it would go.
  uint32_t& SlotOf(const FileIdentity& identity);
  // Makes room in slots_ for one more file.
  void Reserve();
  // The name at `position`, `name`, first stamped `stamp`, made a name of files_[to], as linking
  // makes it, in a pair of `size` bytes; returns the bytes that gives back.
  int64_t Relink(uint32_t position, const FileName& name, const FileStamp& stamp, int64_t size,
                 uint32_t to);
  Outcome AddLinked(const PairEntry& pair, uint32_t keep, uint32_t replace,
                    const std::vector<uint32_t>& otherPositions);
  Outcome AddShared(const PairEntry& pair, uint32_t replace);

  static constexpr uint32_t kNoFile = UINT32_MAX;

  FileSystem& fileSystem_;
  SavingsPass pass_;
  Descriptions described_;
  // Blocks that never move, so that a run's last files do not find it doubling its storage.
  std::deque<File> files_;
  // The index in files_ of each file by its identity, kNoFile in an empty slot: open addressing,
  // at most half full, of a number of slots that is a power of two.
  std::vector<uint32_t> slots_;
  // By position in the list, the index in files_ of the file that name shows by now, or kNoFile
  // before a pair names it.
  std::vector<uint32_t> shows_;
  int64_t total_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_SAVINGS_H_
