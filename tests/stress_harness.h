// Helpers of the stress tests, which run the real program while something else changes its
// folders or ends it: a run whose output is read as it comes, and whole descriptions of trees.
#ifndef OSTRABEL_TESTS_STRESS_HARNESS_H_
#define OSTRABEL_TESTS_STRESS_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrabel {

// The program under test running with standard output and standard error on pipes. Both are read
// whenever the test waits on the run, so the program never stops on a full pipe.
class PipedRun {
 public:
  explicit PipedRun(const std::vector<std::string>& arguments);
  // Ends the program with SIGKILL if it is still running.
  ~PipedRun();
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;

  // Reads until a line of standard output for which `wanted` holds has come; false when the
  // output ended first.
  bool WaitForLine(const std::function<bool(const std::string&)>& wanted);
  // Reads until `moment`, or until both streams have ended.
  void ReadUntil(std::chrono::steady_clock::time_point moment);
  // Sends SIGKILL to the program unless it has already been waited for.
  void Kill();
  // Reads both streams to their end and waits for the program; its wait status.
  int Finish();

  // What the program wrote so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits up to `timeout` (without one, for ever) for either stream and reads what came; false
  // once both have ended.
  bool ReadSome(const struct timespec* timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  size_t unseen_ = 0;  // where the lines not yet given to WaitForLine begin in `out_`
  bool reaped_ = false;
  int status_ = 0;
};

// True for the line the program prints just before its linking pass ("Hard linking N duplicate
// files").
bool AnnouncesTheLinking(const std::string& line);

// What the program appends to a file's name while it replaces the file.
extern const std::string kBackupSuffix;

// True for a name that ends in kBackupSuffix and has more before it.
bool IsBackupName(const std::string& name);

// A wait status as a person reads it: "exit 0", "signal 11".
std::string StatusText(int status);

// What one name below a tree shows, without following symbolic links.
struct NameFacts {
  ino_t inode = 0;
  nlink_t links = 0;
  mode_t mode = 0;  // the type and the permission bits
  uid_t owner = 0;
  std::string content;  // of a regular file; the target of a symbolic link
  bool operator==(const NameFacts& other) const;
};

// Every name below a tree, relative to it and in byte order.
using TreeFacts = std::map<std::string, NameFacts>;

// Describes every name below `root`; symbolic links are described, never followed.
TreeFacts DescribeTree(const std::string& root);

// One line for each name that `after` lacks, adds, or shows otherwise than `before`; empty when
// the two agree.
std::vector<std::string> ChangesBetween(const TreeFacts& before, const TreeFacts& after);

// The name of the pair folder of `kind` ("first" or "later") and number `index`, as "first07".
std::string PairFolder(const char* kind, int index);

// The files of a tree of `pairs` pairs of equal files by their names below the tree: the first
// copy of each pair in one of `folderPairs` folders "firstNN", the later one under the same name
// in the folder "laterNN" of the same number. Sizes run from `smallest` to smallest + spread - 1
// bytes; contents differ from pair to pair and from one variantBase to another.
std::map<std::string, std::string> PairedFiles(int pairs, int folderPairs, size_t smallest,
                                               size_t spread, uint32_t variantBase);

// Writes each of `files` below `root`, new, with the permission bits `mode`, making the folders
// they need.
void WriteFiles(const std::string& root, const std::map<std::string, std::string>& files,
                mode_t mode = 0644);

// Writes `content` to `path`, a file made anew with the permission bits `mode` (less the
// umask); throws when the file exists or cannot be written.
void WriteNewFile(const std::string& path, const std::string& content, mode_t mode = 0644);

// One line for each of `files` (content by name) that `tree` lacks, or shows with other content or
// as other than a regular file.
std::vector<std::string> NamesNotHolding(const std::map<std::string, std::string>& files,
                                         const TreeFacts& tree);

// The first `limit` of `lines`, one to a line, and how many more there were.
std::string FirstLines(const std::vector<std::string>& lines, size_t limit = 20);

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_STRESS_HARNESS_H_
