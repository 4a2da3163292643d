// What the reads ahead saw of the listed files, by position, beyond the facts the search judges
// by: their owners, how many names each has and the storage its blocks take, for the forecast of
// what a run gives back, which then need not open the files again. Each file's entry is the first
// description of it that showed it as its facts describe it, with the change time it showed,
// which tells whether it still holds. The looks of several threads fill it, at once; it is read
// only once they are done.
#ifndef OSTRABEL_DETECT_DESCRIBED_FILES_H_
#define OSTRABEL_DETECT_DESCRIBED_FILES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  };

  // Keeps nothing until Start.
  DescribedFiles() = default;
  DescribedFiles(const DescribedFiles&) = delete;
  DescribedFiles& operator=(const DescribedFiles&) = delete;

  // Makes room for `count` files, none described yet. Room for a file's description is taken
  // only once one of the files near it in the list is described.
  void Start(size_t count);
  // Takes `info` for the file at `position`, unless it has a description already; on any thread.
  void Take(uint32_t position, const FileInformation& info);
  // The description of the file at `position`, or null for one not described.
  const Description* Find(uint32_t position) const;

 private:
  static constexpr uint32_t kBlockFiles = 1024;
  enum : uint8_t { kNone, kTaking, kTaken };
  struct Block {
    Description descriptions[kBlockFiles];
    std::atomic<uint8_t> states[kBlockFiles] = {};
  };

  // The block of `position`'s file, made where `make` and none is there yet; null otherwise.
  Block* BlockOf(uint32_t position, bool make);

  size_t count_ = 0;
  std::unique_ptr<std::atomic<Block*>[]> blocks_;
  std::vector<std::unique_ptr<Block>> owned_;  // under ownedMutex_
  std::mutex ownedMutex_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_DESCRIBED_FILES_H_
