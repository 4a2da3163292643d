#include "loop_mount.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ostrabel {
namespace {

struct Outcome {
  int status = -1;  // the wait status; -1 when the command could not be started
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
};

// The full path of the tool `name`, looked for on PATH and then in the system folders, which a
// root shell has but a test runner's PATH may lack; empty when there is none.
std::string FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream list(folders);
  for (std::string folder; std::getline(list, folder, ':');) {
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Joined(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& part : command) text += (text.empty() ? "" : " ") + part;
  return text;
}

// Runs `command` with standard input from /dev/null and both output streams read to their end.
Outcome Run(const std::vector<std::string>& command) {
  Outcome outcome;
  std::string tool = FindTool(command.at(0));
  if (tool.empty()) {
    outcome.err = command[0] + ": not found";
    return outcome;
  }
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return outcome;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> parts = command;
  parts[0] = tool;
  std::vector<char*> argv;
  for (std::string& part : parts) argv.push_back(part.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned == 0) {
    // Both streams at once: a tool that fills one pipe while we wait on the other would hang.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* texts[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[4096];
        ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
        if (got > 0) {
          texts[i]->append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = status;
  } else {
    outcome.err = tool + ": " + std::strerror(spawned);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return outcome;
}

std::string Failure(const std::vector<std::string>& command, const Outcome& outcome) {
  std::string text = Joined(command) + ": ";
  if (outcome.status < 0) {
    text += "not started";
  } else if (WIFEXITED(outcome.status)) {
    text += "exit " + std::to_string(WEXITSTATUS(outcome.status));
  } else {
    text += "signal " + std::to_string(WTERMSIG(outcome.status));
  }
  std::string said = outcome.err + outcome.out;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  if (!said.empty()) text += ": " + said;
  return text;
}

Outcome RunOrThrow(const std::vector<std::string>& command) {
  Outcome outcome = Run(command);
  if (!outcome.ok()) throw std::runtime_error(Failure(command, outcome));
  return outcome;
}

void Pause(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Whether the sysfs file `backing` of a loop device names `image`; another run may have
// attached the device to its own image meanwhile.
bool BacksOnto(const std::string& backing, const std::string& image) {
  std::ifstream in(backing);
  std::string line;
  return std::getline(in, line) && line == image;
}

std::vector<std::string> MkfsCommand(FsKind kind, const std::string& image,
                                     const std::vector<std::string>& options = {}) {
  std::vector<std::string> command;
  switch (kind) {
    case FsKind::kXfs: command = {"mkfs.xfs", "-q", "-f", "-m", "reflink=1"}; break;
    case FsKind::kBtrfs: command = {"mkfs.btrfs", "-q", "-f"}; break;
    case FsKind::kExt4: command = {"mkfs.ext4", "-q", "-F"}; break;
  }
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(image);
  return command;
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

LoopMount::Availability Unavailable(const std::string& reason) { return {false, reason}; }

LoopMount::Availability Probe(FsKind kind) {
  if (geteuid() != 0) return Unavailable("loop mounts need root");
  if (access("/dev/loop-control", F_OK) != 0) {
    // The loop driver may be a module not yet loaded.
    Run({"modprobe", "loop"});
    if (access("/dev/loop-control", F_OK) != 0) {
      return Unavailable("no loop devices here (/dev/loop-control is missing)");
    }
  }
  std::vector<std::string> tools = {MkfsCommand(kind, "")[0], "losetup", "mount", "umount"};
  if (kind == FsKind::kBtrfs) tools.push_back("btrfs");
  for (const std::string& tool : tools) {
    if (FindTool(tool).empty()) return Unavailable(tool + " is not installed");
  }
  try {
    LoopMount trial(kind);
  } catch (const std::exception& error) {
    return Unavailable(std::string("a trial ") + FsKindName(kind) +
                       " mount failed: " + error.what());
  }
  return {true, ""};
}

}  // namespace

const char* FsKindName(FsKind kind) {
  switch (kind) {
    case FsKind::kXfs: return "xfs";
    case FsKind::kBtrfs: return "btrfs";
    case FsKind::kExt4: return "ext4";
  }
  return "?";
}

LoopMount::Availability LoopMount::Available(FsKind kind) {
  static std::mutex guard;
  static std::map<FsKind, Availability> known;
  std::lock_guard<std::mutex> lock(guard);
  auto found = known.find(kind);
  if (found == known.end()) found = known.emplace(kind, Probe(kind)).first;
  return found->second;
}

bool LoopMount::Required(FsKind kind) {
  const char* ci = std::getenv("CI");
  return kind != FsKind::kExt4 && ci != nullptr && std::string(ci) == "true" && geteuid() == 0;
}

LoopMount::LoopMount(FsKind kind, uint64_t bytes, const std::vector<std::string>& mkfsOptions)
    : kind_(kind) {
  std::string templ = TempRoot() + "/ostrabel-loop-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  folder_ = templ;
  try {
    // The canonical path, which is how mountinfo and the loop device name it.
    char* canonical = realpath(templ.c_str(), nullptr);
    if (canonical == nullptr) {
      throw std::runtime_error("realpath " + templ + ": " + std::strerror(errno));
    }
    folder_ = canonical;
    std::free(canonical);
    std::string image = folder_ + "/image";
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("create " + image + ": " + std::strerror(errno));
    image_ = image;
    int sized = ftruncate(fd, static_cast<off_t>(bytes));
    int error = errno;
    close(fd);
    if (sized != 0) throw std::runtime_error("size " + image + ": " + std::strerror(error));
    RunOrThrow(MkfsCommand(kind, image_, mkfsOptions));

    // Parallel runs may pick the same free device; the loser fails and looks again.
    std::vector<std::string> attach = {"losetup", "--find", "--show", image_};
    Outcome attached;
    for (int attempt = 0; attempt < 20; ++attempt) {
      attached = Run(attach);
      if (attached.ok()) break;
      Pause(10 + 10 * attempt + static_cast<int>(getpid() % 10));
    }
    if (!attached.ok()) throw std::runtime_error(Failure(attach, attached));
    std::string device = attached.out.substr(0, attached.out.find('\n'));
    if (device.rfind("/dev/", 0) != 0) {
      throw std::runtime_error(Joined(attach) + " named no device: " + attached.out);
    }
    device_ = device;

    std::string mountPoint = folder_ + "/mnt";
    if (mkdir(mountPoint.c_str(), 0755) != 0) {
      throw std::runtime_error("mkdir " + mountPoint + ": " + std::strerror(errno));
    }
    RunOrThrow({"mount", "-t", FsKindName(kind), device_, mountPoint});
    mountPoint_ = mountPoint;
  } catch (...) {
    TearDown();
    throw;
  }
}

LoopMount::~LoopMount() { TearDown(); }

void LoopMount::TearDown() noexcept {
  bool unmounted = true;
  if (!mountPoint_.empty()) {
    // A file a test left open keeps the file system busy for a moment at most, or for good:
    // then it goes lazily, out of every path, and the device follows once the last file closes.
    unmounted = false;
    for (int attempt = 0; attempt < 10 && !unmounted; ++attempt) {
      if (attempt > 0) Pause(50);
      unmounted = Run({"umount", mountPoint_}).ok();
    }
    if (!unmounted) Run({"umount", "--lazy", mountPoint_});
    mountPoint_.clear();
  }
  if (!device_.empty()) {
    // A device that anyone holds open, such as another test's losetup looking over the devices,
    // is only marked to detach itself once it is free, which succeeds; so the detach is waited
    // for, unless a lazy unmount keeps the device for as long as a test holds a file on it.
    bool detached = false;
    for (int attempt = 0; attempt < 10 && !detached; ++attempt) {
      if (attempt > 0) Pause(50);
      detached = Run({"losetup", "--detach", device_}).ok();
    }
    std::string backing =
        "/sys/block/" + device_.substr(device_.rfind('/') + 1) + "/loop/backing_file";
    for (int wait = 0; detached && unmounted && wait < 200 && BacksOnto(backing, image_); ++wait) {
      Pause(10);
    }
    device_.clear();
  }
  if (!image_.empty()) {
    unlink(image_.c_str());
    image_.clear();
  }
  if (!folder_.empty()) {
    // Never a recursive removal: were the file system still mounted, it would empty it too.
    rmdir((folder_ + "/mnt").c_str());
    rmdir(folder_.c_str());
    folder_.clear();
  }
}

void LoopMount::Sync() const {
  int fd = open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + mountPoint_ + ": " + std::strerror(errno));
  int synced = syncfs(fd);
  int error = errno;
  close(fd);
  if (synced != 0) throw std::runtime_error("syncfs " + mountPoint_ + ": " + std::strerror(error));
}

uint64_t LoopMount::FreeBytes() const {
  Sync();
  if (kind_ == FsKind::kXfs) {
    // XFS frees a deleted file's blocks in the background, and syncfs does not wait for that;
    // freezing does, and the thaw right after lets writes go on.
    int fd = open(mountPoint_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + mountPoint_ + ": " + std::strerror(errno));
    int frozen = ioctl(fd, FIFREEZE, 0);
    int error = errno;
    if (frozen == 0) ioctl(fd, FITHAW, 0);
    close(fd);
    if (frozen != 0) {
      throw std::runtime_error("FIFREEZE " + mountPoint_ + ": " + std::strerror(error));
    }
  }
  // btrfs gives freed extents back only when the transaction that freed them commits.
  if (kind_ == FsKind::kBtrfs) RunOrThrow({"btrfs", "filesystem", "sync", mountPoint_});
  struct statvfs facts;
  if (statvfs(mountPoint_.c_str(), &facts) != 0) {
    throw std::runtime_error("statvfs " + mountPoint_ + ": " + std::strerror(errno));
  }
  return static_cast<uint64_t>(facts.f_bavail) * facts.f_frsize;
}

std::vector<FileExtent> FileExtents(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::vector<FileExtent> extents;
  constexpr uint32_t kBatch = 64;
  std::vector<char> buffer(sizeof(fiemap) + kBatch * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  uint64_t start = 0;
  for (bool last = false; !last;) {
    std::fill(buffer.begin(), buffer.end(), 0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      int error = errno;
      close(fd);
      throw std::runtime_error("FIEMAP " + path + ": " + std::strerror(error));
    }
    if (map->fm_mapped_extents == 0) break;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      extents.push_back({extent.fe_logical, extent.fe_physical, extent.fe_length, extent.fe_flags});
      start = extent.fe_logical + extent.fe_length;
      if (extent.fe_flags & FIEMAP_EXTENT_LAST) last = true;
    }
  }
  close(fd);
  return extents;
}

}  // namespace ostrabel
