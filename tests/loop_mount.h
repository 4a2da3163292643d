// Scratch file systems on loop devices, for tests that need a file system of a chosen kind: XFS
// and btrfs share data between files, ext4 does not. Linux only, and only as root.
#ifndef OSTRABEL_TESTS_LOOP_MOUNT_H_
#define OSTRABEL_TESTS_LOOP_MOUNT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrabel {

enum class FsKind { kXfs, kBtrfs, kExt4 };

// "xfs", "btrfs", "ext4": the name `mount -t` takes.
const char* FsKindName(FsKind kind);

// A file system of one kind made on a sparse image in a folder of its own below the system's
// temporary folder, attached to a free loop device and mounted on a fresh folder beside it. The
// destructor unmounts it (lazily when it stays busy), detaches the device and removes the image
// and both folders, whatever state the test left. Every instance has its own folder and device,
// so tests may make them in parallel processes; nothing is shared between runs.
class LoopMount {
 public:
  static constexpr uint64_t kDefaultBytes = 512ull << 20;  // XFS takes no less than 300 MiB

  struct Availability {
    bool ok = false;
    std::string reason;  // why not, when not
  };

  // Whether this machine can make and mount `kind` now: root, loop devices, the tools, and a
  // trial mount. Worked out once for each kind in a process.
  static Availability Available(FsKind kind);
  // True where an unavailable `kind` must fail a test instead of skipping it: XFS and btrfs under
  // CI (CI=true) as root, since CI is there to run those tests.
  static bool Required(FsKind kind);

  // Makes and mounts the file system, its mkfs given `mkfsOptions` too (such as {"-O",
  // "inline_data"}); throws std::runtime_error, with the failing command and what it said, after
  // undoing what it had done.
  explicit LoopMount(FsKind kind, uint64_t bytes = kDefaultBytes,
                     const std::vector<std::string>& mkfsOptions = {});
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  FsKind kind() const { return kind_; }
  // The folder the file system is mounted on.
  const std::string& path() const { return mountPoint_; }
  // `relative` joined to path().
  std::string operator/(const std::string& relative) const { return mountPoint_ + "/" + relative; }
  const std::string& image() const { return image_; }
  const std::string& device() const { return device_; }

  // Writes everything the file system holds in memory to the image (syncfs); throws on failure.
  void Sync() const;
  // The bytes an unprivileged user may still write (statvfs f_bavail * f_frsize), once every
  // deletion so far has given its space back: after Sync, on XFS a freeze and thaw, on btrfs a
  // committed transaction. Throws on failure.
  uint64_t FreeBytes() const;

 private:
  // Undoes whatever the constructor got done; never throws.
  void TearDown() noexcept;

  FsKind kind_;
  std::string folder_;  // ours alone, holds the image and the mount point
  std::string image_;
  std::string device_;      // "/dev/loopN" once attached
  std::string mountPoint_;  // set once mounted
};

// One extent of a file as FIEMAP reports it.
struct FileExtent {
  uint64_t logical = 0;
  uint64_t physical = 0;
  uint64_t length = 0;
  uint32_t flags = 0;  // FIEMAP_EXTENT_*
};

// The extents of the file at `path` after its data has been written out (FIEMAP_FLAG_SYNC), in
// file order; throws std::runtime_error when the file system cannot tell.
std::vector<FileExtent> FileExtents(const std::string& path);

}  // namespace ostrabel

// Ends the test unless `kind` can be mounted here: a skip with the reason, or a failure where it
// must be (LoopMount::Required).
#define OSTRABEL_NEED_LOOP_MOUNT(kind)                                     \
  do {                                                                     \
    const ::ostrabel::LoopMount::Availability loop_mount_availability =    \
        ::ostrabel::LoopMount::Available(kind);                            \
    if (!loop_mount_availability.ok) {                                     \
      if (::ostrabel::LoopMount::Required(kind)) {                         \
        FAIL() << "CI must mount " << ::ostrabel::FsKindName(kind) << ": " \
               << loop_mount_availability.reason;                          \
      }                                                                    \
      GTEST_SKIP() << loop_mount_availability.reason;                      \
    }                                                                      \
  } while (false)

#endif  // OSTRABEL_TESTS_LOOP_MOUNT_H_
