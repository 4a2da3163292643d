// The floor of a read-only duplicate search: only the work that no such search can skip, done
// on N threads, as the yardstick the benchmark holds Ostrabel's wall time against.
//
//   1. Scan: every folder is listed with getdents64 and every entry described with one fstatat
//      (no symbolic link followed), on N threads taking folders from one queue.
//   2. Look: every regular file whose size another file shares (empty files left out) is
//      opened relative to its folder, read once for its first 4 KiB and closed, on N threads.
//
// Nothing is compared, sorted or hashed, and the only output is one line of counts. Hidden files
// count like the others, symbolic links and other kinds of entries are left out.
//
// Build:  g++ -std=c++17 -O2 -pthread -o build/floor bench/floor.cpp
// Usage:  floor [-j N] FOLDER...      (N: the cores this process may run on by default)

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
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

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = DefaultThreads();
  std::vector<const char*> roots;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-j") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: %s [-j N] FOLDER...\n", argv[0]);
      return 2;
    } else {
      roots.push_back(argv[i]);
    }
  }
  if (roots.empty()) {
    std::fprintf(stderr, "usage: %s [-j N] FOLDER...\n", argv[0]);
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

  std::atomic<size_t> next{0};
  std::atomic<uint64_t> shared{0}, read{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      static thread_local char buffer[4096];
      uint64_t sharing = 0, done = 0;
      constexpr size_t chunk = 64;
      for (;;) {
        size_t first = next.fetch_add(chunk);
        if (first >= regular) break;
        size_t last = std::min(regular, first + chunk);
        size_t owner = std::upper_bound(starts.begin(), starts.end(), first) - starts.begin() - 1;
        for (size_t i = first; i < last; ++i) {
          while (i >= starts[owner + 1]) ++owner;
          const auto& list = scan.perThread_[owner];
          const File& f = list.files[i - starts[owner]];
          if (sizes.find(f.size)->second < 2) continue;
          ++sharing;
          int fd = openat(scan.folderFds[f.folder], list.names.data() + f.name,
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
          if (fd < 0) continue;
          if (::read(fd, buffer, sizeof buffer) >= 0) ++done;
          close(fd);
        }
      }
      shared += sharing;
      read += done;
    });
  }
  for (auto& w : workers) w.join();
  std::printf("%llu entries, %zu regular files, %llu share a size, %llu read\n",
              static_cast<unsigned long long>(entries), regular,
              static_cast<unsigned long long>(shared.load()),
              static_cast<unsigned long long>(read.load()));
  return 0;
}
