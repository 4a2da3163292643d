// The split of a group: the files of one size whose samples agree, where the samples leave bytes
// unread, split into classes by a digest of their middles that goes on chunk by chunk. Every
// member is read once, and a member alone in its class is read no further, so that the reads
// grow with the bytes of a group, not with the square of its files.
#ifndef OSTRABEL_DETECT_GROUP_SPLIT_H_
#define OSTRABEL_DETECT_GROUP_SPLIT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "console/reporter.h"
#include "detect/look_facts.h"
#include "detect/looks.h"
#include "detect/read_threads.h"
#include "detect/size_chains.h"
#include "fs/fs.h"

namespace ostrabel {

class GroupSplit {
 public:
  // A split of the files that `chains` groups by size, whose looks filled `facts`, on `threads`,
  // showing how far it has come on `reporter`'s progress line.
  GroupSplit(FileSystem& fileSystem, LookFacts& facts, const SizeChains& chains,
             ReadThreads& threads, Reporter& reporter);
  GroupSplit(const GroupSplit&) = delete;
  GroupSplit& operator=(const GroupSplit&) = delete;

  // Gives the files of each group of one size and equal samples, but those that `looks` settled,
  // digests of all their bytes. A file that can no longer be read as its facts describe it is
  // left unknown.
  void Run(const Looks& looks);

 private:
  // A read buffer that a thread keeps from one group to the next, grown as the groups need.
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
  };

  // Splits the files of `members`, of one size and one sample digest, leaving in it those that
  // share their class with another; the threads' buffers are grown here to the largest read of
  // the group, up to a piece.
  void SplitGroup(std::vector<uint32_t>* members);
  // Megabytes the split has read so far, for the live line.
  int64_t MegabytesRead() const { return bytesRead_.load() / 1048576; }

  FileSystem& fileSystem_;
  LookFacts& facts_;
  const SizeChains& chains_;
  ReadThreads& threads_;
  Reporter& reporter_;
  std::atomic<int64_t> bytesRead_{0};
  // One for each thread; each is written before it is read.
  std::vector<Buffer> buffers_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_GROUP_SPLIT_H_
