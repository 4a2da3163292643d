/*
 * Runs the program as a child with its output on two pipes, and describes file trees so that two
 * states can be compared. The waiting methods of PipedRun all read through ReadSome, which appends
 * to out_ and err_ and closes each stream at its end, while unseen_ marks how far WaitForLine has
 * gone through out_. The child is reaped once, by Finish or else by the destructor, and reaped_
 * tells which. The tree functions collect NameFacts by recursion and turn differences into lines a
 * test can print.
 */
#include "stress_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "cli_harness.h"
#include "test_bytes.h"

namespace ostrabel {
namespace {

// Reads the whole file `path` without following a final symbolic link.
std::string FileContent(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // The error text stands in for the content, so a file that becomes unreadable shows up as a
  // content change.
  if (fd < 0) return "(unreadable: " + std::string(std::strerror(errno)) + ")";
  std::string content;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return content;
}

// The target of the symbolic link `path`; empty when it cannot be read.
std::string LinkTarget(const std::string& path) {
  char target[4096];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  // readlink writes no terminating null; the returned length bounds the string.
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// Adds the names below `folder` (`relative` to the tree's root, empty for the root) to `facts`.
void DescribeFolder(const std::string& folder, const std::string& relative, TreeFacts* facts) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // The folder is closed before any recursion, so depth does not add open directory handles.
  closedir(dir);
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const std::string key = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    // A name can vanish between the listing and this call while something else changes the tree;
    // it is then left out.
    if (lstat(path.c_str(), &st) != 0) continue;
    NameFacts& described = (*facts)[key];
    described.inode = st.st_ino;
    described.links = st.st_nlink;
    described.mode = st.st_mode;
    described.owner = st.st_uid;
    if (S_ISREG(st.st_mode)) described.content = FileContent(path);
    if (S_ISLNK(st.st_mode)) described.content = LinkTarget(path);
    // lstat reports a link as a link, so a link to a folder is not entered and cannot lead into a
    // loop.
    if (S_ISDIR(st.st_mode)) DescribeFolder(path, key, facts);
  }
}

std::string Octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

}  // namespace

PipedRun::PipedRun(const std::vector<std::string>& arguments) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("no pipe");
  }
  try {
    pid_ = StartWithStreams(arguments, outPipe[1], errPipe[1]);
  } catch (const std::runtime_error&) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    throw;
  }
  // The parent must give up its write ends, or the reads below would never see end of file and
  // Finish would wait for ever.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

PipedRun::~PipedRun() {
  // Once reaped, the process number may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool PipedRun::WaitForLine(const std::function<bool(const std::string&)>& wanted) {
  for (;;) {
    // Only a line whose newline has come is tested. With "a\nbc" in out_ and unseen_ at 0, "a" is
    // tested, unseen_ becomes 2 and "bc" waits for more output.
    size_t end = out_.find('\n', unseen_);
    if (end != std::string::npos) {
      std::string line = out_.substr(unseen_, end - unseen_);
      unseen_ = end + 1;
      if (wanted(line)) return true;
      continue;
    }
    if (!ReadSome(nullptr)) return false;
  }
}

void PipedRun::ReadUntil(std::chrono::steady_clock::time_point moment) {
  for (;;) {
    // Worked out anew each round, since ReadSome returns as soon as some output comes. With 1.5 s
    // left the timeout is 1 second and 500000000 nanoseconds.
    auto left = moment - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec timeout {
      static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)
    };
    if (!ReadSome(&timeout)) return;
  }
}

void PipedRun::Kill() {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGKILL);
}

int PipedRun::Finish() {
  // Both streams are drained before the wait: a child blocked on a full pipe would never exit.
  while (ReadSome(nullptr)) {
  }
  // A second call skips the wait and returns the stored status.
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return status_;
}

bool PipedRun::ReadSome(const struct timespec* timeout) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  // poll passes over a negative descriptor and leaves its revents at 0, so a closed stream is
  // skipped below.
  struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // A timeout or a signal ends no stream, hence true; the caller decides whether to go on.
  if (ppoll(fds, 2, timeout, nullptr) <= 0) return true;
  struct Stream {
    const pollfd& ready;
    int* fd;
    std::string* text;
  } streams[] = {{fds[0], &outFd_, &out_}, {fds[1], &errFd_, &err_}};
  for (Stream& stream : streams) {
    // A hang-up without POLLIN counts too, since the read is what finds the end.
    if (stream.ready.revents == 0) continue;
    char buffer[65536];
    ssize_t got = read(*stream.fd, buffer, sizeof buffer);
    if (got > 0) {
      stream.text->append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // End of file and errors other than an interruption close the stream; -1 then marks it as
      // ended for poll and the destructor.
      close(*stream.fd);
      *stream.fd = -1;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool AnnouncesTheLinking(const std::string& line) {
  // The closing "Hard linking done" line shares the prefix and has to be told apart.
  return line.rfind("Hard linking ", 0) == 0 && line.rfind("Hard linking done", 0) != 0;
}

const std::string kBackupSuffix = "_backup";

bool IsBackupName(const std::string& name) {
  // The length test also keeps the subtraction from wrapping: "_backup" alone is refused,
  // "a_backup" accepted.
  return name.size() > kBackupSuffix.size() &&
         name.compare(name.size() - kBackupSuffix.size(), kBackupSuffix.size(), kBackupSuffix) == 0;
}

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

bool NameFacts::operator==(const NameFacts& other) const {
  return inode == other.inode && links == other.links && mode == other.mode &&
         owner == other.owner && content == other.content;
}

TreeFacts DescribeTree(const std::string& root) {
  TreeFacts facts;
  DescribeFolder(root, "", &facts);
  return facts;
}

std::vector<std::string> ChangesBetween(const TreeFacts& before, const TreeFacts& after) {
  std::vector<std::string> changes;
  // Removed and changed names come first, in byte order; created names follow in a second pass.
  for (const auto& [name, was] : before) {
    auto now = after.find(name);
    if (now == after.end()) {
      changes.push_back(name + ": removed");
      continue;
    }
    const NameFacts& is = now->second;
    if (is == was) continue;
    std::string change = name + ":";
    // Adds a field only when it differs, so a regular file going from 0644 to 0600 reads "name:
    // mode 100644 -> 100600".
    auto note = [&change](const char* what, const std::string& then, const std::string& now) {
      if (then != now) change += std::string(" ") + what + " " + then + " -> " + now;
    };
    note("inode", std::to_string(was.inode), std::to_string(is.inode));
    note("links", std::to_string(was.links), std::to_string(is.links));
    note("mode", Octal(was.mode), Octal(is.mode));
    note("owner", std::to_string(was.owner), std::to_string(is.owner));
    if (is.content != was.content) change += " content changed";
    changes.push_back(change);
  }
  for (const auto& entry : after) {
    if (before.count(entry.first) == 0) changes.push_back(entry.first + ": created");
  }
  return changes;
}

std::vector<std::string> NamesNotHolding(const std::map<std::string, std::string>& files,
                                         const TreeFacts& tree) {
  std::vector<std::string> faults;
  // The type is checked as well as the content, because a symbolic link's content is its target
  // and could equal the expected text. Names in the tree that are not in files are ignored.
  for (const auto& [name, content] : files) {
    auto found = tree.find(name);
    if (found == tree.end()) {
      faults.push_back(name + ": missing");
    } else if (!S_ISREG(found->second.mode) || found->second.content != content) {
      faults.push_back(name + ": not its content");
    }
  }
  return faults;
}

std::string PairFolder(const char* kind, int index) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%02d", kind, index);
  return name;
}

std::map<std::string, std::string> PairedFiles(int pairs, int folderPairs, size_t smallest,
                                               size_t spread, uint32_t variantBase) {
  std::map<std::string, std::string> files;
  for (int pair = 0; pair < pairs; ++pair) {
    char name[16];
    std::snprintf(name, sizeof name, "/f%05d", pair);
    // Pairs go round the folders: with 4 folder pairs, pair 5 becomes "first01/f00005" and
    // "later01/f00005". folderPairs and spread must not be 0, as both are divisors.
    const int folder = pair % folderPairs;
    // Gives each base its own run of variants: with 10 pairs, base 2 uses 20 to 29 and base 3 uses
    // 30 to 39, as long as the numbers fit 32 bits.
    const uint32_t variant =
        variantBase * static_cast<uint32_t>(pairs) + static_cast<uint32_t>(pair);
    // For pair 3, smallest 100, spread 1000 and base 1, the size is 100 + 23758 % 1000 = 858
    // bytes.
    const std::string content = Bytes(smallest + (pair * 7919u + variantBase) % spread, variant);
    files[PairFolder("first", folder) + name] = content;
    files[PairFolder("later", folder) + name] = content;
  }
  return files;
}

void WriteFiles(const std::string& root, const std::map<std::string, std::string>& files,
                mode_t mode) {
  std::set<std::string> folders;
  for (const auto& [name, content] : files) {
    const std::string path = root + "/" + name;
    const std::string folder = path.substr(0, path.rfind('/'));
    // The set makes each folder's creation happen once, however many files it holds.
    if (folders.insert(folder).second) std::filesystem::create_directories(folder);
    WriteNewFile(path, content, mode);
  }
}

void WriteNewFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool written =
      fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close stands first so that it runs even after a failed write; its own failure counts as a
  // failed write too.
  if (fd >= 0) written = close(fd) == 0 && written;
  if (!written) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

std::string FirstLines(const std::vector<std::string>& lines, size_t limit) {
  std::string text;
  for (size_t i = 0; i < lines.size() && i < limit; ++i) text += lines[i] + "\n";
  // With 25 lines and a limit of 20, the text ends in "... and 5 more".
  if (lines.size() > limit) text += "... and " + std::to_string(lines.size() - limit) + " more\n";
  return text;
}

}  // namespace ostrabel
