// What the reads ahead saw of the listed files, by position, beyond the facts the search judges
// by: their owners, how many names each has and the storage its blocks take, for the forecast of
// what a run gives back, which then need not open the files again. Each file's entry is the first
// description of it that showed it as its facts describe it, with the change time it showed,
// which tells whether it still holds. The looks of several threads fill it, at once; it is read
// only once they are done and it is settled.
#ifndef OSTRABEL_DETECT_DESCRIBED_FILES_H_
#define OSTRABEL_DETECT_DESCRIBED_FILES_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fs/fs.h"

namespace ostrabel {

class DescribedFiles {
 public:
  struct Description {
    uint64_t changeTime = 0;
    int64_t allocated = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t linkCount = 0;
    // The bytes of its own, that no other file shares, as a look asked of the file as its facts
    // describe it (FileSystem::DataPlace); -1 where none did.
    int64_t own = -1;
  };

  DescribedFiles() = default;
  DescribedFiles(const DescribedFiles&) = delete;
  DescribedFiles& operator=(const DescribedFiles&) = delete;

  // Takes `info` for the file at `position`, unless it has a description already; on any thread.
  void Take(uint32_t position, const FileInformation& info);
  // Makes room for the bytes of their own of `files` files, which the looks then give by
  // TakeOwn; before any thread looks.
  void KeepOwn(size_t files) { own_.assign(files, -1); }
  bool keepsOwn() const { return !own_.empty(); }
  // Takes the bytes of its own of the file at `position`, as a look found them of the file as
  // its facts describe it; on any thread, once for each position.
  void TakeOwn(uint32_t position, int64_t own) { own_[position] = own; }
  // Makes what the looks took ready to be found; once they are done, before any Find.
  void Settle();
  // Fills `description` for the file at `position`; false for one not described.
  bool Find(uint32_t position, Description* description) const;

 private:
  // What a description keeps of a file, in 32 bytes: a large run describes millions.
  struct Described {
    uint32_t position;
    uint32_t owner;
    uint32_t group;
    uint32_t linkCount;
    uint64_t changeTime;
    int64_t allocated;
  };
  // Few files of a run are described so (those the comparisons ahead pair), at no fixed place
  // in the list: kept in the order taken, in stripes by position, each under a lock of its own
  // so that threads that describe files at once seldom wait for each other, and sorted by
  // position, the first taken first, once all are taken.
  static constexpr uint32_t kStripes = 64;
  struct Stripe {
    mutable std::mutex mutex;
    std::vector<Described> descriptions;
  };

  Stripe stripes_[kStripes];
  // By position: a look at each file asks it where it keeps its data, and tells its own bytes at
  // once, so that all files have one.
  std::vector<int64_t> own_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_DESCRIBED_FILES_H_
