// What the reads ahead saw of the listed files, by position, beyond the facts the search judges
// by: their owners, how many names each has and the storage its blocks take, for the forecast of
// what a run gives back, which then need not open the files again. Each file's entry is the first
// description of it that showed it as its facts describe it, with the change time it showed,
// which tells whether it still holds. The looks of several threads fill it, at once; it is read
// only once they are done.
#ifndef OSTRABEL_DETECT_DESCRIBED_FILES_H_
#define OSTRABEL_DETECT_DESCRIBED_FILES_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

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
  };

  DescribedFiles() = default;
  DescribedFiles(const DescribedFiles&) = delete;
  DescribedFiles& operator=(const DescribedFiles&) = delete;

  // Takes `info` for the file at `position`, unless it has a description already; on any thread.
  void Take(uint32_t position, const FileInformation& info);
  // The description of the file at `position`, or null for one not described.
  const Description* Find(uint32_t position) const;

 private:
  // Few files of a run are described so (those the comparisons ahead pair), at no fixed place
  // in the list: kept by position in maps, each under a lock of its own, so that threads that
  // describe files at once seldom wait for each other.
  static constexpr uint32_t kStripes = 64;
  struct Stripe {
    mutable std::mutex mutex;
    std::unordered_map<uint32_t, Description> descriptions;
  };

  Stripe stripes_[kStripes];
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_DESCRIBED_FILES_H_
