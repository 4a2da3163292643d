// The exit code as a script meets it: 0 for a run that did all it was asked, 1 for one that
// reached its end past an error line, 255 for one that ended early or whose output was lost.
// Every failure has a real cause: another file system, the limit of open files, a full device,
// a closed stream, a pipe without a reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// Placeholders in a case's arguments for the folders of its run.
const char kTree[] = "<tree>";
const char kShm[] = "<tree on /dev/shm>";
const char kLeft[] = "<tree with a backup name left>";

// Where the program's standard output goes.
enum class Output {
  kFile,
  kFull,               // /dev/full, where every write fails with ENOSPC
  kClosed,             // no descriptor 1 at all, as after `>&-`
  kPipeWithoutReader,  // a pipe whose read end was closed before the program started
};

// How the program is started, besides its arguments; the default is the way RunCli starts it.
struct Start {
  Output output = Output::kFile;
  bool ignoreSigpipe = false;  // SIGPIPE ignored, as `trap '' PIPE` leaves it to the program
  rlim_t openFiles = 0;        // the limit of open files; 0 keeps the test's own
};

// Whether `start` asks for more than RunCli gives.
bool NeedsOwnStart(const Start& start) {
  return start.output != Output::kFile || start.ignoreSigpipe || start.openFiles != 0;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the POSIX program under test as `start` says, standard input from /dev/null and standard
// error to a file; `out` holds what reached standard output when it is a file.
CliResult RunStarted(const std::vector<std::string>& arguments, const Start& start) {
  TempTree capture;
  const std::string outPath = capture / "stdout";
  const std::string errPath = capture / "stderr";
  int out = -1;
  switch (start.output) {
    case Output::kFile:
      out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      break;
    case Output::kFull: out = open("/dev/full", O_WRONLY | O_CLOEXEC); break;
    case Output::kClosed: break;
    case Output::kPipeWithoutReader: {
      int ends[2];
      EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
      close(ends[0]);
      out = ends[1];
      break;
    }
  }
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<std::string> command{ProgramPath()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);

  // posix_spawn can reset a signal to its default but not ignore one, nor set a limit.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
    } else {
      close(1);
    }
    dup2(err, 2);
    struct sigaction action {};
    action.sa_handler = start.ignoreSigpipe ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (start.openFiles != 0) {
      struct rlimit limit {
        start.openFiles, start.openFiles
      };
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  CliResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  return result;
}

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  Start start;
  int exitCode;
  std::string err;  // what standard error holds; empty when it must be empty
  bool linked;      // b.bin is a.bin's file afterwards
};

// The number in the closing JSON object's "errors", or -1 when there is none.
int JsonErrors(const std::string& out) {
  const std::string key = "\"errors\":";
  size_t at = out.rfind(key);
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
}

int ErrorLines(const std::string& err) {
  int lines = 0;
  for (size_t at = err.find("ERROR: "); at != std::string::npos; at = err.find("ERROR: ", at + 1)) {
    ++lines;
  }
  return lines;
}

TEST(ExitCodeCliTest, EachWayARunEndsHasItsCode) {
  const std::string crossLink =
      "ERROR: Unable to create hard link: " + std::to_string(Codes().notSameDevice) + " -> [";
  const std::string lost = "ERROR: Unable to write to standard output. -> ";
  const Start full{Output::kFull};
  const Start closed{Output::kClosed};
  const Start noReader{Output::kPipeWithoutReader};
  const Start ignored{Output::kPipeWithoutReader, true};
  const Start sixFiles{Output::kFile, false, 6};
  const std::string unreadable = "ERROR: Unable to read folder content. Skipping \"";
  const std::string broken = lost + "[32] Broken pipe\n";
  const Case cases[] = {
      {"a read-only run", {"/r", kTree}, {}, 0, "", false},
      {"a linking run", {"/r", "/l", kTree}, {}, 0, "", true},
      {"a linking run in JSON", {"/r", "/l", "/x", kTree}, {}, 0, "", true},
      // Read once, as if given once.
      {"a folder given twice", {"/l", kTree, kTree}, {}, 0, "", true},

      {"a pair across two file systems", {"/r", "/l", kShm, kTree}, {}, 1, crossLink, true},
      {"the same in JSON", {"/r", "/l", "/x", kShm, kTree}, {}, 1, crossLink, true},
      {"folders deeper than the open files", {"/r", kTree}, sixFiles, 1, unreadable, false},
      {"a backup name left beside its file", {kLeft}, {}, 1, "it is not touched.\n", false},

      {"a command-line error", {"/y", kTree}, {}, 255, "ERROR: Illegal Command", false},
      {"the help switch", {"/?"}, {}, 255, "", false},
      {"output on a full device", {"/r", "/l", kTree}, full, 255, lost + "[28] ", true},
      {"output closed", {"/r", "/l", kTree}, closed, 255, lost + "[9] ", true},
      {"output to a closed pipe, SIGPIPE ignored", {"/r", "/l", kTree}, ignored, 255, broken, true},
      // The signal ends the run at its first line, before any work.
      {"output to a closed pipe", {"/r", "/l", kTree}, noReader, 128 + SIGPIPE, "", false},
  };
  // The sanitizers test whether memory can be read through a pipe of their own, which a process
  // out of descriptors cannot make: they would take every such check for a fault.
  constexpr bool kSanitized = OSTRABEL_SANITIZED;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the way RunCli starts the program reaches the Windows one under Wine.
    if (NeedsOwnStart(c.start) && WindowsTarget()) continue;
    if (kSanitized && c.start.openFiles != 0) continue;
    const std::string content = Pattern(3000, 51);
    TempTree tree;
    tree.Write("a.bin", content);
    tree.Write("b.bin", content);
    // Deeper than six open files reach.
    tree.Write("d1/d2/d3/d4/d5/d6/d7/d8/c.bin", content);
    TempTree shm("/dev/shm");
    shm.Write("s.bin", content);
    // The kept file's second name beside the replaced one, as a cut-short replacement leaves it.
    TempTree left;
    left.Write("a.bin", content);
    left.Write("b.bin", content);
    ASSERT_EQ(link((left / "a.bin").c_str(), (left / "b.bin_backup").c_str()), 0);
    const std::map<std::string, const TempTree*> folders{
        {kTree, &tree}, {kShm, &shm}, {kLeft, &left}};
    std::vector<std::string> arguments;
    for (const std::string& argument : c.arguments) {
      auto folder = folders.find(argument);
      arguments.push_back(folder != folders.end() ? Native(folder->second->path()) : argument);
    }

    CliResult result = NeedsOwnStart(c.start) ? RunStarted(arguments, c.start) : RunCli(arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    if (std::find(c.arguments.begin(), c.arguments.end(), "/x") != c.arguments.end()) {
      EXPECT_EQ(JsonErrors(result.out), ErrorLines(result.err)) << result.out;
    }
    EXPECT_EQ(tree.Inode("b.bin") == tree.Inode("a.bin"), c.linked);
  }
}

}  // namespace
}  // namespace ostrabel
