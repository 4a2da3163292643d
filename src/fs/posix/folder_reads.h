// The POSIX layer's folders: listing one, reaching the folders of the scan as they were listed,
// and reading them ahead on threads of its own. Used by fs_posix.cpp only.
#ifndef OSTRABEL_FS_POSIX_FOLDER_READS_H_
#define OSTRABEL_FS_POSIX_FOLDER_READS_H_

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/fs.h"
#include "fs/worker_pool.h"

namespace ostrabel {

// A lock that a thread finding it held spins on for a while before it sleeps. The scan's
// threads take the locks of the folders for moments at a time, thousands of times a second: with
// a lock that sleeps at once, each such meeting cost two switches of thread, and the scan's
// threads spent much of their time asleep on one another. Usable with the standard locks and
// std::condition_variable_any.
class SpinningMutex {
 public:
  SpinningMutex();
  ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// The attribute word of an entry named `name` that `st` describes (not following a link), as
// docs/posix.md maps the Windows bits.
uint32_t AttributesOf(const char* name, const struct stat& st, bool isMountPoint,
                      bool linkToFolder);

FileIdentity IdentityOf(const struct stat& st);

// Fills `info` for the file `st` describes, named `name` (a name, or a path whose last name
// counts), as the layer describes files.
void FillInformation(const std::string& name, const struct stat& st, FileInformation* info);
// The last name of `path`.
std::string BaseName(const std::string& path);
// Whether the last name of `path` is one the system hides: it begins with a dot.
bool IsHiddenName(const std::string& path);

// A time of `struct stat` as the layer's 64-bit times: nanoseconds since 1970.
uint64_t Nanoseconds(const struct timespec& time);

// One entry of a folder's listing: its description, but for its name, which the listing holds.
struct ListedEntry {
  DirectoryEntry facts;  // the name left empty
  size_t nameAt = 0;     // where the name begins in the listing's names
  uint32_t nameLength = 0;
};

// A folder's entries, read and described. The names are kept in one string, each ended by a NUL:
// a listing is read on one thread and taken on another, and one allocation for every name cost
// both threads a wait on the other's heap.
struct Search {
  std::string names;
  std::vector<ListedEntry> entries;  // sorted by name, each described as it was read
  size_t next = 0;
  int readError = 0;  // errno of a failed folder read, reported after the entries read before it
};

// An open folder on the file system `device`, closed when the last holder lets it go.
class FolderFd {
 public:
  // `fresh` says that no one has read the folder through `fd` yet: a descriptor opened for this
  // holder, not one whose open file it shares with another.
  FolderFd(int fd, uint64_t device, bool fresh) : fd_(fd), device_(device), listed_(!fresh) {}
  ~FolderFd() { close(fd_); }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int fd() const { return fd_; }
  uint64_t device() const { return device_; }
  // True for the first caller only, while the folder is fresh: that caller may read the
  // folder's entries through fd() from the start; every other reader needs a read position of
  // its own.
  bool TakeFirstListing() const { return !listed_.exchange(true); }

 private:
  int fd_;
  uint64_t device_;
  mutable std::atomic<bool> listed_;
};
using SharedFolder = std::shared_ptr<const FolderFd>;

// Lists the open folder `folder` and describes its entries, relative to it. Null, with `error`
// set, when it cannot be read at all.
std::unique_ptr<Search> ListFolder(const FolderFd& folder, int* error);

// What FolderTable::OpenBelowHeld returns where the caller is to reach the folder itself.
constexpr int kNotOpenedBelow = -2;

// The folders of the scan, reached as their places describe them: each through the nearest
// folder above it that is held open, one name at a time, without following a link. The folders
// of the command line and the junctions entered are held to the end of the run, since everything
// below them is reached through them; of the others, the most recently reached are held. Any
// thread may use it.
class FolderTable {
 public:
  // The folder of `place`, or null with `error` set (kErrorNotAsListed when what was reached is
  // not the folder the place describes).
  SharedFolder Reach(const FolderPlace& place, int* error);

  // Gives the calling thread a table of open files of its own, a copy of the one it shared, and
  // returns a table of folders over that copy, which holds the folders this one holds to the end
  // of the run and reaches the others itself, holding fewer of them recent. Null, with the
  // thread's table of open files unchanged, when the system refuses.
  std::unique_ptr<FolderTable> ForOwnFileTable();

  // Opens the file `name` in the folder of `place` with `flags`, which hold O_NOFOLLOW, without
  // checking that the folder is the one the place describes: in the folder where it is held, and
  // otherwise along the folder's path from the nearest folder above it that is held, in one call
  // that follows no link, holding no folder more. The file descriptor, or -1 with `error` set;
  // kNotOpenedBelow where the caller is to reach the folder itself: a folder of the command line
  // or a junction, none above it held, or no such call on this system.
  int OpenBelowHeld(const FolderPlace& place, const std::string& name, int flags, int* error);
  // Where OpenBelowHeld opens `name` in the folder of `place`: the folder held from which it
  // opens, and in `below` the path from there, following no link and staying beneath it, or
  // empty where the folder itself is held and `name` is opened in it. Null where the caller is
  // to reach the folder itself.
  SharedFolder HeldFor(const FolderPlace& place, const std::string& name, std::string* below);

 private:
  // Folders held besides those kept to the end of the run: by the layer's table, and by the table
  // of a thread of its own, which reads runs of neighbouring files, mostly of one folder or two.
  // Each costs an open folder and a few hundred bytes, on every such thread.
  static constexpr size_t kRecentFolders = 256;
  static constexpr size_t kRecentFoldersOfOwnTable = 32;

  struct Held {
    SharedFolder folder;
    FileIdentity identity;
  };

  // The folder held for `path`, or null. The caller holds mutex_.
  const Held* FindLocked(const std::string& path) const;
  // The nearest folder above `place` that is held, no higher than the folder of the command line
  // it lies below, with `start` set to where its path ends in the place's; or null, `start`
  // unchanged. The caller holds mutex_.
  SharedFolder HeldAboveLocked(const FolderPlace& place, size_t* start) const;
  // `held`'s folder when it is the one `place` describes; otherwise null with `error` set.
  static SharedFolder Checked(const Held& held, const FolderPlace& place, int* error);
  // Holds the open folder `fd`, reached as `path`, to the end of the run or among the recent
  // ones, and returns it as Checked does; `fresh` as FolderFd takes it.
  SharedFolder Keep(const std::string& path, int fd, bool fresh, bool toTheEnd,
                    const FolderPlace& place, int* error);

  size_t recentLimit_ = kRecentFolders;
  SpinningMutex mutex_;
  std::unordered_map<std::string, Held> kept_;
  std::list<std::pair<std::string, Held>> recent_;  // the most recently reached first
  std::unordered_map<std::string, std::list<std::pair<std::string, Held>>::iterator> recentIndex_;
};

// Reads folders ahead on threads of its own, in the order they were asked for, holding at most
// kFoldersAhead of them, or kEntriesAhead entries, read and not yet taken. The threads share the
// layer's table of open files, since the folders they open are held for the whole layer: they
// belong to this object alone, and never read files for the search, which gives its threads
// tables of their own.
class FolderPrefetcher {
 public:
  // Reads with up to `threads` threads, one for every kFoldersPerThread folders asked for so
  // far, which reach folders through `folders` and take no signal.
  FolderPrefetcher(uint32_t threads, FolderTable& folders);
  // Stops the threads; folders read and not taken are dropped.
  ~FolderPrefetcher();
  FolderPrefetcher(const FolderPrefetcher&) = delete;
  FolderPrefetcher& operator=(const FolderPrefetcher&) = delete;

  // Queues the folder `place`, to be searched as `pattern`, for reading ahead.
  void Ask(const std::string& pattern, const FolderPlace& place);

  // The folder asked for as `pattern`, read ahead or, when no thread has started on it yet,
  // read now; while a thread reads it, the caller reads folders asked for after it. False when
  // it was not asked for.
  bool Take(const std::string& pattern, std::unique_ptr<Search>* search, int* error);

 private:
  static constexpr size_t kFoldersAhead = 256;
  static constexpr size_t kEntriesAhead = 4096;
  // Each thread costs its stack and a heap of what it reads: a tree of a few dozen folders is
  // read as fast by fewer.
  static constexpr size_t kFoldersPerThread = 16;

  struct Job {
    std::string pattern;
    FolderPlace place;
    bool started = false;
    bool done = false;
    std::unique_ptr<Search> search;
    int error = 0;
  };

  // Reads the folder of `job`, as Take hands it on.
  std::unique_ptr<Search> Read(const Job& job, int* error);
  // Hands the pool as many reads as the limits and its threads let start. The caller holds
  // mutex_.
  void StartReadsLocked();
  // One read handed to the pool: reads the first folders waiting, while the limits let it.
  void ReadNext();
  // Reads the first folder waiting, with mutex_ held by `lock`, which it lets go during the read.
  void ReadFirstWaitingLocked(std::unique_lock<SpinningMutex>& lock);
  // A folder is waiting and the limits let one more read begin. The caller holds mutex_.
  bool MayReadLocked() const {
    return !stopping_ && !waiting_.empty() && readNotTaken_ + reading_ < kFoldersAhead &&
           entriesNotTaken_ < kEntriesAhead;
  }
  // Starts the threads that `asked_` calls for and were not tried before, with every signal
  // blocked. Called by one thread at a time, as Ask is.
  void StartThreads();

  FolderTable& folders_;
  const uint32_t threads_;
  size_t asked_ = 0;
  uint32_t tried_ = 0;  // threads asked of the pool so far, its maker's not counted
  SpinningMutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::shared_ptr<Job>> waiting_;  // asked for, not started, in the order asked
  std::map<std::string, std::deque<std::shared_ptr<Job>>> jobs_;  // asked for, not taken
  size_t handedOn_ = 0;  // reads handed to the pool and not yet begun
  size_t reading_ = 0;
  size_t readNotTaken_ = 0;
  size_t entriesNotTaken_ = 0;
  bool stopping_ = false;
  // Last, so that its threads are gone before anything they use.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_FS_POSIX_FOLDER_READS_H_
