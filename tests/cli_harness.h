// Runs the built program as a separate process on trees made in a temporary folder.
#ifndef OSTRABEL_TESTS_CLI_HARNESS_H_
#define OSTRABEL_TESTS_CLI_HARNESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostrabel {

struct CliResult {
  int exitCode = -1;  // the exit status, 0 to 255
  std::string out;
  std::string err;
};

// Runs the program under test with `arguments`, in `workingFolder` when it is not empty.
CliResult RunCli(const std::vector<std::string>& arguments, const std::string& workingFolder = "");

// The program under test as it names itself in its help screen.
std::string ProgramPath();

// The program under test may be the Windows build, run under Wine: expectations are written with
// these so that one suite serves both. On POSIX they change nothing.
// The separator the program puts into the paths it builds.
char Sep();
// A path of this machine as the program under test names it (on Windows "Z:\tmp\x").
std::string Native(const std::string& hostPath);

// A folder under the system's temporary folder, removed with everything in it at destruction.
// `base` chooses another file system, such as "/dev/shm".
class TempTree {
 public:
  explicit TempTree(const std::string& base = "");
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  // `relative` joined to the tree's path.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Writes a file (and the folders above it).
  void Write(const std::string& relative, const std::string& content) const;
  void Mkdir(const std::string& relative) const;
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  ino_t Inode(const std::string& relative) const;
  // Every name below the tree, relative and sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

// `count` bytes of deterministic content that differs between seeds.
std::string Pattern(size_t count, unsigned variant);

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_CLI_HARNESS_H_
