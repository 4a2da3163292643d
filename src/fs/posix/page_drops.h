// When the layer drops the page of the cache that reading a file kept in its inode made (see
// BytesInInode in fs_posix.cpp). Used by fs_posix.cpp only.
#ifndef OSTRABEL_FS_POSIX_PAGE_DROPS_H_
#define OSTRABEL_FS_POSIX_PAGE_DROPS_H_

#include <cstdint>

namespace ostrabel {

// Whether such pages are to be dropped while the system has `freeBytes` of its `totalBytes` of
// memory free (unused by anything, the page cache included): while less than a quarter of it is.
// Above that, a run makes its pages in memory no one uses, and dropping each costs a trip
// through a lock of the whole system; below it, the kernel will soon make room, and takes it
// from the inodes and names the run needs again as well as from the pages. A system that tells
// nothing (a total of 0) is taken to be short.
inline bool DropPagesWhileFree(uint64_t freeBytes, uint64_t totalBytes) {
  return freeBytes < totalBytes / 4 || totalBytes == 0;
}

// Files kept in their inodes that a thread lets go between two readings of the free memory:
// at most their pages (4 MiB) are made unasked on each thread once memory is short.
constexpr uint32_t kFilesBetweenMemoryReadings = 1024;

}  // namespace ostrabel

#endif  // OSTRABEL_FS_POSIX_PAGE_DROPS_H_
