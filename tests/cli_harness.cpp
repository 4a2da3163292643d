/*
 * Starts the program under test as a child process, gathers its exit code and output, and builds
 * the folder trees and expected texts that tests compare with. Run and RunCliOnTerminal spawn
 * through Start, which puts Wine in front for the Windows program, and wait for the child
 * themselves; StartWithStreams spawns on its own and leaves the waiting to its caller. All of them
 * take the child's environment from ChildEnvironment, which gives each test a cache folder.
 * WindowsTarget() is asked anew at each use and decides the form of commands, paths, codes and
 * help text.
 */
#include "cli_harness.h"

#include "terminal_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace ostrabel {

// A file that cannot be opened leaves the stream without a character, so the result is empty, the
// same as for an empty file.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// The variable wins over the path built in. One set to an empty string counts as set.
std::string HostProgram() {
  const char* program = std::getenv("OSTRABEL_PROGRAM");
  return program != nullptr ? program : OSTRABEL_DEFAULT_PROGRAM;
}

// The Windows program's CR LF back to "\n"; a line break that came without its CR is marked.
std::string WindowsLines(const std::string& text) {
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR right before an LF is dropped; a lone CR stays. The next test looks back into
    // `text`, not `lines`, so the dropped CR still counts: "a\r\nb" gives "a\nb", while "a\nb"
    // gives "a<bare LF>\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += "<bare LF>";
    lines.push_back(text[i]);
  }
  return lines;
}

// The cache folders of the programs under test: one for each test, below one folder for the test
// program, removed as it ends, so that no test reads what another left in the user's own cache
// folder or in its own.
class TestCaches {
 public:
  TestCaches() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrabel-caches-XXXXXX");
    // mkdtemp writes the name it chose over the X's in place, so `pattern` is the folder's real
    // path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    root_ = pattern;
  }
  ~TestCaches() {
    // With an error code the removal reports a failure instead of throwing, which would end the
    // process from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would remove the folder while the other object still hands out paths below it.
  TestCaches(const TestCaches&) = delete;
  TestCaches& operator=(const TestCaches&) = delete;

  // The folder of the test that runs now.
  std::string Current() const {
    // Null while no test runs, as in code before the first test or after the last.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test == nullptr ? "outside-tests"
                                       : std::string(test->test_suite_name()) + "." + test->name();
    // Names of parameterized tests contain "/": "Sizes/CliTest.Links/0" becomes
    // "Sizes_CliTest.Links_0". Left in, it would ask for parent folders that mkdir does not make.
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string folder = root_ + "/" + name;
    // From a test's second run on the folder is already there and mkdir fails, which is expected:
    // the runs of one test share a cache, so a later run can find what an earlier one kept.
    mkdir(folder.c_str(), 0700);
    return folder;
  }

 private:
  std::string root_;
};

// XDG_CACHE_HOME for the program under test: the test's own, but where the test named a folder
// of its own in the temporary folder.
std::string CacheHome() {
  const char* given = std::getenv("XDG_CACHE_HOME");
  const std::string temporary = std::filesystem::temp_directory_path().string() + "/";
  // rfind from position 0 can only match at the start, so this is a prefix test, as it is in the
  // functions below.
  if (given != nullptr && std::string(given).rfind(temporary, 0) == 0) return given;
  // Made at the first call that needs it and destroyed when the test program exits, so the folders
  // outlast the single tests.
  static TestCaches caches;
  return caches.Current();
}

// The environment of the program under test. Wine passes arguments outside ASCII intact only
// under a UTF-8 locale, and its diagnostics must not mix with the program's own error lines
// unless a test asks for them (`wineDebug`).
std::vector<std::string> ChildEnvironment(const std::string& wineDebug) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string text = *variable;
    // Variables that are set below are first left out of the copy; otherwise the child would get
    // two entries of one name, and which one counts would be up to its lookup.
    if (WindowsTarget() && (text.rfind("LC_ALL=", 0) == 0 || text.rfind("WINEDEBUG=", 0) == 0)) {
      continue;
    }
    if (text.rfind("XDG_CACHE_HOME=", 0) == 0) continue;
    variables.push_back(text);
  }
  variables.push_back("XDG_CACHE_HOME=" + CacheHome());
  if (WindowsTarget()) {
    variables.push_back("LC_ALL=C.UTF-8");
    variables.push_back("WINEDEBUG=" + wineDebug);
  }
  return variables;
}

// Starts the program under test with `arguments` and the streams that `actions` set up.
pid_t Start(const std::vector<std::string>& arguments, posix_spawn_file_actions_t* actions,
            const std::string& wineDebug = "-all") {
  // Takes over `actions`: they are destroyed here whether or not the start succeeds, so the caller
  // must not use or destroy them again.
  std::vector<std::string> command;
  if (WindowsTarget()) command.push_back("wine");
  command.push_back(HostProgram());
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv and envp hold pointers into the strings of `command` and `environment`, so neither vector
  // may change or go away before the spawn call returns.
  for (std::string& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = ChildEnvironment(wineDebug);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid;
  // The "p" form looks up a name without a slash in PATH, which is how "wine" is found. The error
  // comes back as the return value, not in errno, and `pid` has no defined value then.
  int spawned = posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + command[0]);
  return pid;
}

// A child ended by a signal gives 128 plus its number, as in a shell: SIGTERM, 15, gives 143.
// `status` must come from a wait that succeeded.
int ExitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

pid_t StartWithStreams(const std::vector<std::string>& arguments, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order added. So `outFd` must not be 0, nor `errFd`
  // 0 or 1, since an earlier action would already have replaced that descriptor. The caller's own
  // descriptors stay open.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  // A signal that the test runner ignores would stay ignored across the exec, so these are put
  // back to their default action.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  // The attributes hold their own copy of the first set, so the variable can be reused, now empty:
  // the child starts with no signal blocked.
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // Without these flags the two sets above have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> command{ProgramPath()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& part : command) argv.push_back(part.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = ChildEnvironment("-all");
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) throw std::runtime_error("cannot start " + command[0]);
  return pid;
}

// Anything but exactly "windows", an unset variable included, means POSIX.
bool WindowsTarget() {
  const char* target = std::getenv("OSTRABEL_TARGET");
  return target != nullptr && std::string(target) == "windows";
}

std::string ProgramPath() { return Native(HostProgram()); }

char Sep() { return WindowsTarget() ? '\\' : '/'; }

std::string Native(const std::string& hostPath) {
  // For the Windows program "/tmp/x" becomes "Z:\tmp\x", while a relative "a/b" gets no drive and
  // becomes "a\b".
  if (!WindowsTarget()) return hostPath;
  // Wine's drive Z: is the root of this machine.
  std::string path = hostPath.rfind('/', 0) == 0 ? "Z:" + hostPath : hostPath;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

const SystemCodes& Codes() {
  // The values stand in the order of the fields: notFound, accessDenied, nameExists,
  // notSameDevice.
  static const SystemCodes posix{2, 13, 17, 18};
  static const SystemCodes windows{2, 5, 183, 17};
  return WindowsTarget() ? windows : posix;
}

// The words bring their own trailing blank, so they are simply joined: "HIDDEN " gives "ARCHIVE
// HIDDEN " for Windows and stays "HIDDEN " on POSIX.
std::string FileWords(const std::string& words) {
  if (WindowsTarget()) return "ARCHIVE " + words;
  return words.empty() ? "NORMAL " : words;
}

namespace {

CliResult Run(const std::vector<std::string>& arguments, const std::string& workingFolder,
              const std::string& wineDebug) {
  // The output goes to files, not pipes: the child can never block on a full pipe, so it is enough
  // to wait for its end and read afterwards. The folder goes away when this function returns.
  TempTree capture;
  std::string outPath = capture / "stdout";
  std::string errPath = capture / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!workingFolder.empty()) {
    // Added after the opens, so the paths of the output files are still resolved from the test's
    // own working folder. The program is started after this step, so a relative path to it is
    // looked up from `workingFolder`.
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  }
  pid_t pid = Start(arguments, &actions, wineDebug);
  int status = 0;
  // Waits again when a signal interrupts the call; `status` is only filled in by a wait that
  // succeeds.
  while (waitpid(pid, &status, 0) < 0) {
  }
  CliResult result;
  result.exitCode = ExitCodeOf(status);
  result.out = ReadWhole(outPath);
  result.err = ReadWhole(errPath);
  if (WindowsTarget()) {
    result.out = WindowsLines(result.out);
    result.err = WindowsLines(result.err);
  }
  return result;
}

}  // namespace

CliResult RunCli(const std::vector<std::string>& arguments, const std::string& workingFolder) {
  CliResult result = Run(arguments, workingFolder, "-all");
  // The program exits with 1 only after an error line. Under load, Wine now and then fails to
  // start it at all and returns 1 with nothing written: that run is made once more.
  if (WindowsTarget() && result.exitCode == 1 && result.out.empty() && result.err.empty()) {
    result = Run(arguments, workingFolder, "-all");
  }
  return result;
}

CliResult RunCliTracingWine(const std::vector<std::string>& arguments,
                            const std::string& channels) {
  // The empty folder keeps the test's own working folder. Unlike RunCli, this does not repeat a
  // run that wrote nothing.
  return Run(arguments, "", channels);
}

CliResult RunCliOnTerminal(const std::vector<std::string>& arguments) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test program. The
  // other side can be opened only after grantpt and unlockpt.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  // Copied at once, since ptsname returns a static buffer that a later call may overwrite.
  const std::string side = ptsname(terminal);
  {
    // Wide enough that no line of the suite wraps; a console under Wine wraps at the width.
    int fd = open(side.c_str(), O_RDWR | O_NOCTTY);
    struct winsize size {};
    size.ws_row = 50;
    size.ws_col = 250;
    ioctl(fd, TIOCSWINSZ, &size);
    // The size is set before the program starts, so it sees this width from the beginning. The
    // descriptor must be closed: while it stayed open, the read below would never report that the
    // other side is gone.
    close(fd);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, side.c_str(), O_RDWR | O_NOCTTY, 0);
  // Standard error shares the one opened terminal with standard output, which keeps both streams
  // in the order written.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = Start(arguments, &actions);
  // Read until the program has ended and the terminal has been quiet for a moment: a helper
  // process may keep the terminal open after the program is gone.
  std::string raw;
  int status = 0;
  bool ended = false;
  for (;;) {
    struct pollfd ready {
      terminal, POLLIN, 0
    };
    // Output is drained before the child's state is looked at, so a full terminal cannot hold the
    // child up. While it runs, 50 ms of quiet lead to a check whether it has ended; after that,
    // 300 ms of quiet end the loop.
    if (poll(&ready, 1, ended ? 300 : 50) > 0) {
      char buffer[4096];
      ssize_t got = read(terminal, buffer, sizeof buffer);
      if (got <= 0) break;  // EIO once no one holds the terminal's other side
      raw.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (ended) break;
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  // The loop can also end on EIO, when the child has closed the terminal but has not been waited
  // for. Without this wait `status` would still be 0 and a failed run would look like a success.
  if (!ended) waitpid(pid, &status, 0);
  close(terminal);
  CliResult result;
  result.exitCode = ExitCodeOf(status);
  // `err` stays empty, as the terminal cannot tell the two streams apart.
  result.out = TerminalScreen(raw);
  return result;
}

TempTree::TempTree(const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    root = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string templ = root + "/ostrabel-test-XXXXXX";
  // Fills in the X's in place with a name not yet taken, so trees alive at the same time do not
  // collide.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp in " + root);
  path_ = templ;
}

TempTree::~TempTree() {
  // What cannot be removed is left behind quietly: cleaning up neither throws nor fails the test.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempTree::Write(const std::string& relative, const std::string& content) const {
  std::filesystem::path file(*this / relative);
  std::filesystem::create_directories(file.parent_path());
  // An existing file is truncated and rewritten in place, so it keeps its inode, and every hard
  // link to it shows the new content too.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void TempTree::Mkdir(const std::string& relative) const {
  std::filesystem::create_directories(*this / relative);
}

// A missing file reads as empty; Exists tells the two apart.
std::string TempTree::Read(const std::string& relative) const {
  return ReadWhole(*this / relative);
}

bool TempTree::Exists(const std::string& relative) const {
  struct stat st;
  // lstat looks at the name itself and does not follow a symbolic link, so a link whose target is
  // missing still exists here.
  return lstat((*this / relative).c_str(), &st) == 0;
}

ino_t TempTree::Inode(const std::string& relative) const {
  struct stat st;
  // 0 stands for failure, so two missing names compare as equal: a test that two names are linked
  // should also know that one of them exists. Numbers are only comparable within one file system.
  if (lstat((*this / relative).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> TempTree::List() const {
  std::vector<std::string> names;
  // Folders are listed as well as files: a lone file "a/b" gives "a" and "a/b". The iterator
  // promises no order, hence the sort.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
    names.push_back(std::filesystem::relative(entry.path(), path_).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string HelpScreen() {
  const bool windows = WindowsTarget();
  // Adjacent literals are joined first, then the "+" chain runs from the left; ProgramPath() makes
  // it a std::string early on, so the literals after it can be added. Each choice between the
  // platforms needs its parentheses, because "?:" binds more weakly than "+".
  return "Ostrabel\n"
         "Program to link duplicate files in several paths on one disk.\n"
         "Version 1.2a - (c) 2026 the Ostrabel authors\n"
         "\n"
         "NOTE: Use this tool on your own risk!\n"
         "\n"
         "Usage:\n" +
         ProgramPath() +
         " [options] [path] [...]\n"
         "Options:\n"
         "/?\tShows this help screen\n"
         "/a\tFile attributes must match for linking\n"
         "/c\tShare the data of duplicate files (copy-on-write); each keeps its own name\n"
         "/d\tDebug Mode\n"
         "/h\tProcess hidden files\n" +
         (windows ? "/j\tAlso follow junctions (=reparse points) in filesystem\n"
                  : "/j\tAlso follow symbolic links to folders, and walk into mount points\n") +
         "/l\tHard links for files. If not specified, tool will just read (test) for duplicates\n"
         "/m\tAlso Process small files <1024 bytes, they are skipped by default\n"
         "/o\tList duplicate file result to stdout\n"
         "/q\tSilent Mode\n"
         "/r\tRuns recursively through the given folder list\n" +
         (windows ? "/s\tProcess system files\n"
                  : "/s\tProcess system files: there are none here (devices, FIFOs and sockets "
                    "are never read)\n") +
         "/t\tTime + Date of files must match\n"
         "/v\tVerbose Mode\n"
         "/x\tWrite the result to stdout as JSON lines, one object per pair\n"
         "--help\tSame as /?\n"
         "--attributes\tSame as /a\n"
         "--clone\tSame as /c\n"
         "--debug\tSame as /d\n"
         "--hidden\tSame as /h\n"
         "--junctions\tSame as /j\n"
         "--link\tSame as /l\n"
         "--small\tSame as /m\n"
         "--list\tSame as /o\n"
         "--quiet\tSame as /q\n"
         "--recursive\tSame as /r\n"
         "--system\tSame as /s\n"
         "--times\tSame as /t\n"
         "--verbose\tSame as /v\n"
         "--json\tSame as /x\n"
         "--version\tShows the version line\n" +
         (windows ? "--exclude=PATTERN\tLeave out the files and folders whose name matches "
                    "PATTERN (* ? [...], in any case), or, with a / or \\ in it, whose path "
                    "below the given folder does; may be given again\n"
                  : "--exclude=PATTERN\tLeave out the files and folders whose name matches "
                    "PATTERN (* ? [...]), or, with a / in it, whose path below the given folder "
                    "does; may be given again\n") +
         "--min-size=SIZE\tProcess only files of at least SIZE bytes (suffix K, M, G, T: powers "
         "of 1024), in place of the 1024-byte rule\n"
         "--max-size=SIZE\tProcess only files of at most SIZE bytes (suffix K, M, G, T: powers "
         "of 1024)\n" +
         (windows ? "--cache-dir=DIR\tKeep what a run learns of the files' contents for the next "
                    "runs in the folder DIR, in place of %LOCALAPPDATA%\\Ostrabel\n"
                  : "--cache-dir=DIR\tKeep what a run learns of the files' contents for the next "
                    "runs in the folder DIR, in place of $XDG_CACHE_HOME/ostrabel (else "
                    "~/.cache/ostrabel)\n") +
         "--no-cache\tNeither use nor keep what earlier runs learned of the files' contents: "
         "read every file again\n"
         "--\tEnds the options: every later argument is a folder\n";
}

std::vector<std::string> PythonLines(const std::string& script, const std::string& input) {
  TempTree scratch;
  scratch.Write("script.py", script);
  scratch.Write("input", input);
  // The shell runs this line, so the temporary folder's path must not contain a single quote.
  // "2>&1" brings Python's error text into the pipe, where the failure message below can show it.
  const std::string command =
      "python3 '" + (scratch / "script.py") + "' '" + (scratch / "input") + "' 2>&1";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    // This and the EXPECT below are the non-fatal kind, as gtest's fatal assertions need a
    // function that returns void. The caller goes on with the lines it gets, here none.
    ADD_FAILURE() << "cannot start python3";
    return lines;
  }
  std::string text;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
  // Returns a wait status, not an exit code, so it is taken apart first. All output has been read
  // by now; closing earlier could cut the script off while it writes.
  const int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text << "\nfor:\n" << input;
  // Empty lines inside the text are kept, but a final line break adds none: "a\n\nb\n" gives "a",
  // "" and "b". A last line without a break counts too; `at` then steps past the size and ends the
  // loop.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace ostrabel
