// Runs the built program as a separate process on trees made in a temporary folder.
#ifndef OSTRABEL_TESTS_CLI_HARNESS_H_
#define OSTRABEL_TESTS_CLI_HARNESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_bytes.h"

namespace ostrabel {

struct CliResult {
  int exitCode = -1;  // the exit status, 0 to 255
  std::string out;
  std::string err;
};

// Runs the program under test with `arguments`, in `workingFolder` when it is not empty. Each
// program the harness starts has XDG_CACHE_HOME set to a folder of the test's own, removed as
// the test program ends, unless the test set it to a folder in the temporary folder itself.
CliResult RunCli(const std::vector<std::string>& arguments, const std::string& workingFolder = "");

// As RunCli, with Wine's own traces of `channels` (WINEDEBUG, such as "trace+file") on
// standard error among the program's lines, for a test to see what the Windows program hands
// to the system. Only for the Windows program.
CliResult RunCliTracingWine(const std::vector<std::string>& arguments, const std::string& channels);

// Runs the program under test with standard output and standard error on one pseudo-terminal and
// returns what the terminal then shows, both streams in the order written, in `out`.
CliResult RunCliOnTerminal(const std::vector<std::string>& arguments);

// Starts the program under test with `arguments`, standard input from /dev/null and standard
// output and standard error on `outFd` and `errFd`; it meets the default action of every signal
// it handles, whatever the test runner set, and none is blocked. Returns its pid; throws when it
// cannot be started. The caller waits for it.
pid_t StartWithStreams(const std::vector<std::string>& arguments, int outFd, int errFd);

// The program under test as it names itself in its help screen.
std::string ProgramPath();

// The bytes of the file at the host path `path`; empty when it cannot be read.
std::string ReadWhole(const std::string& path);

// The help screen as the program prints it, naming itself as ProgramPath().
std::string HelpScreen();

// The program under test may be the Windows build, run under Wine (OSTRABEL_TARGET=windows, with
// OSTRABEL_PROGRAM naming the .exe): expectations are written with these so that one suite serves
// both. On POSIX they change nothing. Under Wine the program's CR LF line ends read as "\n"; a
// line break without its CR shows as "<bare LF>" so that it fails every expectation.
bool WindowsTarget();
// The separator the program puts into the paths it builds.
char Sep();
// A path of this machine as the program under test names it (on Windows "Z:\tmp\x").
std::string Native(const std::string& hostPath);

// System error codes as the program under test reports them: errno values on POSIX, Windows
// codes (as Wine gives them) on Windows.
struct SystemCodes {
  int notFound;       // ENOENT 2; ERROR_FILE_NOT_FOUND 2
  int accessDenied;   // EACCES 13; ERROR_ACCESS_DENIED 5
  int nameExists;     // a move onto an existing name: EEXIST 17; ERROR_ALREADY_EXISTS 183
  int notSameDevice;  // a link across file systems: EXDEV 18; ERROR_NOT_SAME_DEVICE 17
};
const SystemCodes& Codes();

// The attribute words of a "Found file" line for a regular file that carries `words` besides
// what every file carries ("READONLY ", "HIDDEN ", each with its blank, in the line's order):
// POSIX shows "NORMAL " when there are none, Windows shows "ARCHIVE " in front.
std::string FileWords(const std::string& words = "");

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

// The lines that the Python `script` prints when given a file of `input` as its one argument;
// a script that fails (a parser's complaint) fails the test, which is then shown its input.
std::vector<std::string> PythonLines(const std::string& script, const std::string& input);

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_CLI_HARNESS_H_
