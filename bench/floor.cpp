// The floor of a read-only duplicate search: only the work that no such search can skip, done
// on N threads, as the yardstick the benchmark holds Ostrabel's wall time against.
//
//   1. Scan: every folder is listed with getdents64 and every entry described with one fstatat
//      (no symbolic link followed), on N threads taking folders from one queue.
//   2. Read: every regular file whose size another file shares (empty files left out) is
//      opened relative to its folder, read whole, in runs of at most 4 MiB, and closed, on N
//      threads. With io_uring (the default where the kernel gives it), each thread submits
//      batches of 64 chains, each an openat into a slot of the ring's own table of files, the
//      reads and the close on that slot, linked; with -m threads, plain openat, read and close.
//
// Nothing is compared, sorted or hashed, and the only output is one line of counts. Hidden files
// count like the others, symbolic links and other kinds of entries are left out. Every read of a
// thread lands in one buffer of its own: the bytes are never looked at.
//
// -w picks what step 2 does, for the yardsticks of sharing data (/c) on XFS and btrfs:
//   read     the reads above (the default);
//   list     nothing: step 1 alone, a bare listing;
//   extents  each file whose size another shares opened, its extents listed once (FIEMAP, with
//            the data written out first, as a sharing tool must ask) and closed, on plain threads;
//   share    the files of each size that more than one file has, taken in pairs (the first of
//            the size with each later one), each pair handed to the kernel's compare-and-share
//            (FIDEDUPERANGE, 16 MiB a call) without a byte read first, on plain threads: what a
//            tool costs that trusts the sizes alone and leaves every comparison to the kernel.
//
// Build:  g++ -std=c++17 -O2 -pthread -o build/floor bench/floor.cpp -l:liburing.a
//         (Debian's liburing-dev)
// Usage:  floor [-j N] [-m uring|threads] [-w read|list|extents|share] FOLDER...
//         (N: the cores this process may run on by default)

#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

struct File {
  uint64_t size;
  uint32_t folder;  // index into Scan::folderFds
  uint32_t name;    // offset of its name in the name arena of the thread that listed it
};

struct Folder {
  int parentFd;  // AT_FDCWD for a folder named on the command line
  std::string name;
};

class Scan {
 public:
  explicit Scan(unsigned threads) : perThread_(threads) {}

  void Add(Folder folder) {
    queue_.push_back(std::move(folder));
    ++pending_;
  }

  void Run() {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < perThread_.size(); ++t) workers.emplace_back([this, t] { Work(t); });
    for (auto& w : workers) w.join();
  }

  struct PerThread {
    std::vector<File> files;
    std::string names;
    std::unordered_map<uint64_t, uint32_t> sizes;
    uint64_t entries = 0;
  };

  std::vector<PerThread> perThread_;
  std::vector<int> folderFds;  // kept open for the look phase

 private:
  void Work(unsigned t) {
    PerThread& mine = perThread_[t];
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      Folder folder;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return;
        folder = std::move(queue_.front());
        queue_.pop_front();
      }
      List(folder, mine, buffer);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) ready_.notify_all();
    }
  }

  void List(const Folder& folder, PerThread& mine, std::vector<char>& buffer) {
    int fd = openat(folder.parentFd, folder.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    uint32_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      index = static_cast<uint32_t>(folderFds.size());
      folderFds.push_back(fd);
    }
    std::vector<Folder> found;
    for (;;) {
      long got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        auto* entry = reinterpret_cast<LinuxDirent64*>(buffer.data() + at);
        at += entry->reclen;
        const char* name = entry->name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        ++mine.entries;
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          found.push_back(Folder{fd, name});
        } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
          uint64_t size = static_cast<uint64_t>(st.st_size);
          mine.files.push_back(File{size, index, static_cast<uint32_t>(mine.names.size())});
          mine.names.append(name, std::strlen(name) + 1);
          ++mine.sizes[size];
        }
      }
    }
    if (found.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += found.size();
    for (auto& f : found) queue_.push_back(std::move(f));
    ready_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Folder> queue_;
  size_t pending_ = 0;
};

unsigned DefaultThreads() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Whether the kernel gives this process rings with a table of files of their own.
bool RingWorks() {
  struct io_uring ring;
  if (io_uring_queue_init(8, &ring, 0) != 0) return false;
  const bool works = io_uring_register_files_sparse(&ring, 8) == 0;
  io_uring_queue_exit(&ring);
  return works;
}

// Lists the extents of `fd` once, its data written out first; the count listed, -1 on refusal.
int ListExtents(int fd) {
  constexpr unsigned kFew = 32;
  alignas(struct fiemap) char buffer[sizeof(struct fiemap) + kFew * sizeof(struct fiemap_extent)];
  std::memset(buffer, 0, sizeof buffer);
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kFew;
  return ioctl(fd, FS_IOC_FIEMAP, map) == 0 ? static_cast<int>(map->fm_mapped_extents) : -1;
}

// Has the kernel share the first `size` bytes of `dest` with `source` where they are equal;
// the bytes it shared.
uint64_t ShareWhole(int source, int dest, uint64_t size) {
  constexpr uint64_t kRange = 16u << 20;
  uint64_t shared = 0;
  for (uint64_t at = 0; at < size;) {
    alignas(struct file_dedupe_range) char
        buffer[sizeof(struct file_dedupe_range) + sizeof(struct file_dedupe_range_info)];
    std::memset(buffer, 0, sizeof buffer);
    auto* range = reinterpret_cast<struct file_dedupe_range*>(buffer);
    range->src_offset = at;
    range->src_length = std::min(kRange, size - at);
    range->dest_count = 1;
    range->info[0].dest_fd = dest;
    range->info[0].dest_offset = at;
    if (ioctl(source, FIDEDUPERANGE, range) != 0 || range->info[0].status != 0 ||
        range->info[0].bytes_deduped == 0) {
      break;
    }
    shared += range->info[0].bytes_deduped;
    at += range->info[0].bytes_deduped;
  }
  return shared;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = DefaultThreads();
  bool useRing = RingWorks();
  std::string what = "read";
  std::vector<const char*> roots;
  const char* usage =
      "usage: %s [-j N] [-m uring|threads] [-w read|list|extents|share] FOLDER...\n";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
      ++i;
      if (std::strcmp(argv[i], "threads") == 0) {
        useRing = false;
      } else if (std::strcmp(argv[i], "uring") != 0 || !useRing) {
        std::fprintf(stderr, "%s: no io_uring here\n", argv[0]);
        return 2;
      }
    } else if (std::strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      what = argv[++i];
      if (what != "read" && what != "list" && what != "extents" && what != "share") {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
      }
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    } else {
      roots.push_back(argv[i]);
    }
  }
  if (roots.empty()) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  // Every folder stays open until the end, so that files are opened relative to it.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  Scan scan(threads);
  for (const char* root : roots) scan.Add(Folder{AT_FDCWD, root});
  scan.Run();

  // The sizes' counts merged; the files are then taken in chunks straight from the scan's
  // lists, so that no pass on one thread picks them out first.
  std::unordered_map<uint64_t, uint32_t> sizes;
  std::vector<size_t> starts{0};  // where each thread's list starts in one numbering
  uint64_t entries = 0;
  for (auto& mine : scan.perThread_) {
    entries += mine.entries;
    starts.push_back(starts.back() + mine.files.size());
    for (auto& [size, count] : mine.sizes) sizes[size] += count;
  }
  const size_t regular = starts.back();
  if (what == "list") {
    std::printf("%llu entries, %zu regular files, listed only\n",
                static_cast<unsigned long long>(entries), regular);
    return 0;
  }

  std::atomic<size_t> next{0};
  std::atomic<uint64_t> shared{0}, read{0}, bytes{0};
  // Hands the caller the files of the next chunk of the scan's lists that share a size, `f(folder
  // descriptor, name, size)` for each; false when none is left.
  auto take = [&](const auto& f) {
    constexpr size_t chunk = 64;
    size_t first = next.fetch_add(chunk);
    if (first >= regular) return false;
    size_t last = std::min(regular, first + chunk);
    size_t owner = std::upper_bound(starts.begin(), starts.end(), first) - starts.begin() - 1;
    for (size_t i = first; i < last; ++i) {
      while (i >= starts[owner + 1]) ++owner;
      const auto& list = scan.perThread_[owner];
      const File& file = list.files[i - starts[owner]];
      if (sizes.find(file.size)->second < 2) continue;
      f(scan.folderFds[file.folder], list.names.data() + file.name, file.size);
    }
    return true;
  };
  if (what == "extents") {
    std::atomic<uint64_t> asked{0}, listed{0}, extents{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        uint64_t mine = 0, ok = 0, found = 0;
        while (take([&](int folder, const char* name, uint64_t) {
          ++mine;
          int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) return;
          const int count = ListExtents(fd);
          if (count >= 0) ++ok, found += static_cast<uint64_t>(count);
          close(fd);
        })) {
        }
        asked += mine, listed += ok, extents += found;
      });
    }
    for (auto& w : workers) w.join();
    std::printf("%llu entries, %zu regular files, %llu share a size, %llu listed (%llu extents)\n",
                static_cast<unsigned long long>(entries), regular,
                static_cast<unsigned long long>(asked.load()),
                static_cast<unsigned long long>(listed.load()),
                static_cast<unsigned long long>(extents.load()));
    return 0;
  }
  if (what == "share") {
    // Each later file of a size paired with the first one of it, in the scan's order.
    std::vector<std::pair<const File*, const File*>> pairs;
    std::map<uint64_t, const File*> firstOf;
    std::vector<const std::string*> namesOf;
    std::unordered_map<const File*, size_t> ownerOf;
    for (size_t owner = 0; owner < scan.perThread_.size(); ++owner) {
      for (const File& file : scan.perThread_[owner].files) {
        ownerOf[&file] = owner;
        if (sizes.find(file.size)->second < 2) continue;
        auto at = firstOf.emplace(file.size, &file);
        if (!at.second) pairs.emplace_back(at.first->second, &file);
      }
    }
    auto open = [&](const File* file) {
      const auto& list = scan.perThread_[ownerOf[file]];
      return openat(scan.folderFds[file->folder], list.names.data() + file->name,
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    };
    std::atomic<size_t> nextPair{0};
    std::atomic<uint64_t> sharedBytes{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        uint64_t mine = 0;
        for (size_t p; (p = nextPair.fetch_add(1)) < pairs.size();) {
          int source = open(pairs[p].first);
          int dest = open(pairs[p].second);
          if (source >= 0 && dest >= 0) mine += ShareWhole(source, dest, pairs[p].first->size);
          if (source >= 0) close(source);
          if (dest >= 0) close(dest);
        }
        sharedBytes += mine;
      });
    }
    for (auto& w : workers) w.join();
    std::printf("%llu entries, %zu regular files, %zu pairs of a size, %llu bytes shared\n",
                static_cast<unsigned long long>(entries), regular, pairs.size(),
                static_cast<unsigned long long>(sharedBytes.load()));
    return 0;
  }
  constexpr uint32_t kRun = 4u << 20;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<char> buffer(kRun);
      uint64_t sharing = 0, done = 0, got = 0;
      if (!useRing) {
        while (take([&](int folder, const char* name, uint64_t size) {
          ++sharing;
          int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) return;
          uint64_t at = 0;
          for (ssize_t n = 1; at < size && n > 0; at += static_cast<uint64_t>(n)) {
            n = ::read(fd, buffer.data(), std::min<uint64_t>(kRun, size - at));
            if (n < 0) break;
          }
          got += at;
          if (at == size) ++done;
          close(fd);
        })) {
        }
      } else {
        constexpr unsigned kSlots = 64;
        struct io_uring ring;
        if (io_uring_queue_init(1024, &ring, 0) != 0 ||
            io_uring_register_files_sparse(&ring, kSlots) != 0) {
          std::fprintf(stderr, "io_uring refused\n");
          std::exit(1);
        }
        unsigned slot = 0;
        unsigned queued = 0;
        // Submits what is queued and takes the answers: the reads' bytes, and the files whose
        // every read succeeded (counted at their close).
        std::vector<uint64_t> readOf(kSlots);
        std::vector<bool> failed(kSlots);
        auto flush = [&] {
          io_uring_submit_and_wait(&ring, queued);
          for (unsigned seen = 0; seen < queued; ++seen) {
            struct io_uring_cqe* cqe;
            while (io_uring_wait_cqe(&ring, &cqe) != 0) {
            }
            const uint64_t data = io_uring_cqe_get_data64(cqe);
            const unsigned of = static_cast<unsigned>(data >> 1);
            if (cqe->res < 0) {
              failed[of] = true;
            } else if ((data & 1) == 0) {
              got += static_cast<uint64_t>(cqe->res);
            } else if (!failed[of]) {
              ++done;
            }
            io_uring_cqe_seen(&ring, cqe);
          }
          queued = 0;
          slot = 0;
        };
        while (take([&](int folder, const char* name, uint64_t size) {
          ++sharing;
          const unsigned runs = static_cast<unsigned>((size + kRun - 1) / kRun);
          if (slot == kSlots || queued + runs + 2 > 1024) flush();
          failed[slot] = false;
          struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
          io_uring_prep_openat_direct(sqe, folder, name, O_RDONLY | O_NOFOLLOW, 0, slot);
          io_uring_sqe_set_flags(sqe, IOSQE_IO_LINK);
          io_uring_sqe_set_data64(sqe, uint64_t{slot} << 1);
          for (uint64_t at = 0; at < size; at += kRun) {
            sqe = io_uring_get_sqe(&ring);
            io_uring_prep_read(sqe, static_cast<int>(slot), buffer.data(),
                               static_cast<unsigned>(std::min<uint64_t>(kRun, size - at)), at);
            io_uring_sqe_set_flags(sqe, IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK);
            io_uring_sqe_set_data64(sqe, uint64_t{slot} << 1);
          }
          sqe = io_uring_get_sqe(&ring);
          io_uring_prep_close_direct(sqe, slot);
          io_uring_sqe_set_data64(sqe, (uint64_t{slot} << 1) | 1);
          queued += runs + 2;
          ++slot;
        })) {
        }
        if (queued > 0) flush();
        io_uring_queue_exit(&ring);
      }
      shared += sharing;
      read += done;
      bytes += got;
    });
  }
  for (auto& w : workers) w.join();
  std::printf(
      "%llu entries, %zu regular files, %llu share a size, %llu read whole (%llu bytes), %s\n",
      static_cast<unsigned long long>(entries), regular,
      static_cast<unsigned long long>(shared.load()), static_cast<unsigned long long>(read.load()),
      static_cast<unsigned long long>(bytes.load()), useRing ? "io_uring" : "threads");
  return 0;
}
