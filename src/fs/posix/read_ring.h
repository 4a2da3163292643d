// Batches of reads made through the kernel's submission rings (io_uring): each file opened into
// a slot of the ring's own table, read and let go in one chain of linked requests, many chains a
// submission. Used by fs_posix.cpp only.
#ifndef OSTRABEL_FS_POSIX_READ_RING_H_
#define OSTRABEL_FS_POSIX_READ_RING_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "fs/fs.h"
#include "fs/posix/folder_reads.h"

struct io_uring;

namespace ostrabel {

class ReadRing {
 public:
  // Whether this system gives rings that can make batches of reads, every kind of request they
  // need among them; where not, `why` says what refused them. Asked once, at the layer's start.
  static bool Usable(std::string* why);
  // A ring for the calling thread, which alone uses it; null where the system refuses it.
  static std::unique_ptr<ReadRing> Create();
  ~ReadRing();
  ReadRing(const ReadRing&) = delete;
  ReadRing& operator=(const ReadRing&) = delete;

  // The requests of one file in a batch, and what they need of the ring.
  struct Chain;

  // Makes the requests as FileSystem::ReadBatch promises, reaching their folders through
  // `folders`, opening files with `flags`. A chain it cannot make (one of very many steps, one
  // whose open the kernel refuses to make in a ring) it hands to `plain`, with the number of its
  // first request and of the one after its last.
  void Make(FolderTable& folders, int flags, const ReadRequest* requests, ReadAnswer* answers,
            size_t count, const std::function<void(size_t begin, size_t end)>& plain);

 private:
  explicit ReadRing(std::unique_ptr<struct io_uring> ring);

  // Makes the chains of one submission: at most kSlots of them, and of kEntries requests.
  void MakeGroup(FolderTable& folders, int flags, const ReadRequest* requests, ReadAnswer* answers,
                 Chain* chains, size_t count, const std::function<void(size_t, size_t)>& plain);
  // Submits what was prepared, `expected` requests, and hands each completion to `done`.
  void SubmitAndReap(size_t expected, const std::function<void(uint64_t, int)>& done);

  std::unique_ptr<struct io_uring> ring_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_FS_POSIX_READ_RING_H_
