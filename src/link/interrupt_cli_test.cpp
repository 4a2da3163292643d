// The real program interrupted while it links, and files changed under it between the analysis
// and the linking. The moments are made exact by the pipes its output goes to: a full pipe stops
// the program in the middle of a write until the test reads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// The smallest pipe the system makes: one page.
constexpr int kPipeSize = 4096;

// Waits up to five seconds for `done`.
bool WaitFor(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The program running with its standard output and standard error on pipes of one page each.
// Either pipe can be handed over with `filler` already in it, so that the program's own writes
// stop once they have filled the rest, or, for standard error, with no reader at all.
class Child {
 public:
  struct Streams {
    std::string outFiller;
    std::string errFiller;
    bool errWithoutReader = false;
  };

  Child(const std::vector<std::string>& arguments, const Streams& streams)
      : outFiller_(streams.outFiller.size()), errFiller_(streams.errFiller.size()) {
    int outPipe[2];
    int errPipe[2];
    EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
    for (int fd : {outPipe[1], errPipe[1]}) {
      EXPECT_EQ(fcntl(fd, F_SETPIPE_SZ, kPipeSize), kPipeSize);
    }
    EXPECT_EQ(write(outPipe[1], streams.outFiller.data(), streams.outFiller.size()),
              static_cast<ssize_t>(streams.outFiller.size()));
    EXPECT_EQ(write(errPipe[1], streams.errFiller.data(), streams.errFiller.size()),
              static_cast<ssize_t>(streams.errFiller.size()));

    // Without a reader from the start, so that the program cannot write its error before the
    // reader goes away.
    if (streams.errWithoutReader) {
      close(errPipe[0]);
      errPipe[0] = -1;
    }
    pid_ = StartWithStreams(arguments, outPipe[1], errPipe[1]);
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }

  ~Child() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // The next line of standard output, without its line break; false at its end.
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t end = out.find('\n', lineStart_);
      if (end != std::string::npos) {
        *line = out.substr(lineStart_, end - lineStart_);
        lineStart_ = end + 1;
        return true;
      }
      if (!ReadSome(&out_, &out, &outFiller_)) return false;
    }
  }

  // Bytes waiting in the standard output pipe.
  int OutputQueued() const {
    int queued = 0;
    ioctl(out_, FIONREAD, &queued);
    return queued;
  }

  void Signal(int signal) { kill(pid_, signal); }

  bool Running() {
    if (finished_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    finished_ = true;
    status_ = status;
    return false;
  }

  // Reads both streams to their end, then returns the exit status as a shell reports it:
  // 128 + the signal's number for a program ended by a signal.
  int Finish() {
    while (out_ >= 0 || err_ >= 0) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[0].revents != 0) ReadSome(&out_, &out, &outFiller_);
      if (fds[1].revents != 0) ReadSome(&err_, &err, &errFiller_);
    }
    if (!finished_) {
      waitpid(pid_, &status_, 0);
      finished_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

  // What the program wrote, without the fillers.
  std::string out;
  std::string err;

 private:
  // Reads what is there into `text`, first dropping what is left of the filler; false at the
  // end of the stream, which it then closes.
  static bool ReadSome(int* fd, std::string* text, size_t* filler) {
    char buffer[8192];
    ssize_t got = read(*fd, buffer, sizeof buffer);
    if (got <= 0) {
      close(*fd);
      *fd = -1;
      return false;
    }
    size_t skip = std::min(*filler, static_cast<size_t>(got));
    *filler -= skip;
    text->append(buffer + skip, static_cast<size_t>(got) - skip);
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  size_t outFiller_;
  size_t errFiller_;
  size_t lineStart_ = 0;
  bool finished_ = false;
  int status_ = 0;
};

std::string StartingWith(const std::string& text, const std::string& start) {
  std::string lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, start.size(), start) == 0) lines += text.substr(at, end - at + 1);
    at = end + 1;
  }
  return lines;
}

class InterruptCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The moments come from POSIX pipes and signals sent to the program itself, not to Wine.
    if (WindowsTarget()) GTEST_SKIP() << "signals and pipes of the POSIX build";
  }
};

TEST_F(InterruptCliTest, AnInterruptionWaitsUntilTheReplacementIsOver) {
  // The kept file is on another file system, so its second name cannot be made. Standard error
  // is full: the program stops inside the replacement, in the write of that error line.
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree other("/dev/shm");
    TempTree tree;
    const std::string content = Pattern(3000, 11);
    other.Write("a.bin", content);
    tree.Write("b.bin", content);
    const ino_t own = tree.Inode("b.bin");

    Child child({"/l", other.path(), tree.path()}, {"", std::string(kPipeSize, '.'), false});
    std::string line;
    while (child.ReadLine(&line) && line.rfind("Linking ", 0) != 0) {
    }
    // Time to reach the error line, which the full pipe holds up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(child.Running());
    child.Signal(c.signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(child.Running()) << "the interruption was not held";

    EXPECT_EQ(child.Finish(), 128 + c.signal);
    EXPECT_EQ(child.err,
              "ERROR: Unable to create hard link: 18 -> [18] Invalid cross-device link\n");
    // It ended as soon as the replacement was over, before the pair's closing line.
    EXPECT_EQ(StartingWith(child.out, "Linking "),
              "Linking " + other / "a.bin" + " and " + tree / "b.bin" + "\n");
    EXPECT_EQ(StartingWith(child.out, "Unable to process links"), "");
    EXPECT_EQ(tree.Inode("b.bin"), own);
    EXPECT_EQ(tree.Read("b.bin"), content);
    EXPECT_EQ(tree.List(), std::vector<std::string>{"b.bin"});
    EXPECT_EQ(other.Read("a.bin"), content);
  }
}

TEST_F(InterruptCliTest, AReaderOfStandardErrorThatGoesAwayEndsTheRunOnlyOnceTheFileIsBack) {
  TempTree other("/dev/shm");
  TempTree tree;
  const std::string content = Pattern(3000, 12);
  other.Write("a.bin", content);
  tree.Write("b.bin", content);
  const ino_t own = tree.Inode("b.bin");

  Child child({"/l", other.path(), tree.path()}, {"", "", true});
  EXPECT_EQ(child.Finish(), 128 + SIGPIPE);
  EXPECT_EQ(StartingWith(child.out, "Unable to process links"), "");
  EXPECT_EQ(tree.Inode("b.bin"), own);
  EXPECT_EQ(tree.Read("b.bin"), content);
  EXPECT_EQ(tree.List(), std::vector<std::string>{"b.bin"});
}

TEST_F(InterruptCliTest, SigintAtAnyMomentOfTheLinkingLeavesEveryFileWhole) {
  // Names long enough that standard output holds only about two "Linking" lines: the program is
  // never far ahead of the test's reading.
  TempTree tree;
  const std::string deep = std::string(240, 'p') + "/" + std::string(240, 'q') + "/";
  std::map<std::string, std::string> files;
  for (int group = 0; group < 20; ++group) {
    for (const char* copy : {"A/", "B/", "C/"}) {
      files[copy + deep + "g" + std::to_string(group)] =
          Pattern(static_cast<size_t>(1100 + group), static_cast<unsigned>(group));
    }
  }
  const int pairs = 40;
  for (const auto& file : files) tree.Write(file.first, file.second);

  int interrupted = 0;
  for (int n = 0; n <= pairs; ++n) {
    SCOPED_TRACE("SIGINT after " + std::to_string(n) + " \"Linking\" lines");
    TempTree copy;
    for (const auto& file : files) copy.Write(file.first, file.second);
    Child child({"/r", "/l", copy.path()}, {});
    std::string line;
    for (int seen = 0; seen < n && child.ReadLine(&line);) {
      if (line.rfind("Linking ", 0) == 0) ++seen;
    }
    child.Signal(SIGINT);
    int status = child.Finish();
    bool finished = child.out.find("Hard linking done") != std::string::npos;
    // A signal may still meet a run that has printed its last line, before it has ended.
    EXPECT_TRUE(status == 128 + SIGINT || (finished && status == 0)) << status;
    if (!finished) ++interrupted;
    EXPECT_EQ(child.err, "");

    std::vector<std::string> names;
    for (const std::string& name : copy.List()) {
      struct stat st;
      if (lstat((copy / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
    }
    std::vector<std::string> expected;
    for (const auto& file : files) expected.push_back(file.first);
    EXPECT_EQ(names, expected) << "a name is missing, or a backup is left";
    int linked = 0;
    for (const auto& file : files) {
      EXPECT_EQ(copy.Read(file.first), file.second) << file.first;
      if (file.first[0] != 'A' &&
          copy.Inode(file.first) == copy.Inode("A/" + file.first.substr(2))) {
        ++linked;
      }
    }
    // Every replacement that began was finished, except perhaps the last, which the signal may
    // have met right after its line, before it touched the file.
    int lines = 0;
    for (char c : StartingWith(child.out, "Linking ")) lines += c == '\n';
    EXPECT_GE(lines, n);
    EXPECT_TRUE(linked == lines || linked == lines - 1) << linked << " of " << lines;
  }
  // The signal must land inside the linking for most of the range.
  EXPECT_GT(interrupted, pairs / 2);
}

TEST_F(InterruptCliTest, AFileChangedBetweenTheAnalysisAndTheLinkingIsNotReplaced) {
  // Standard output is filled so that exactly the lines of the analysis fit: the program stops
  // in its first line of the linking pass, and the test changes the files there.
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> change;
    std::vector<const char*> changed;  // named in the error lines, in order
    std::map<std::string, std::string> after;
    std::vector<std::pair<const char*, const char*>> linked;
  };
  const std::string x = Pattern(2000, 21);
  const std::string y = Pattern(2000, 22);
  std::string rewritten = x;
  rewritten[1000] = '!';
  Case cases[] = {
      {"the replaced file was rewritten in place",
       [&](const TempTree& tree) { tree.Write("f3", rewritten); },
       {"f3"},
       {{"f1", x}, {"f2", x}, {"f3", rewritten}},
       {{"f1", "f2"}}},
      {"the replaced file was rewritten in place and its last-write time put back",
       [&](const TempTree& tree) {
         tree.Write("f3", rewritten);
         struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
         utimensat(AT_FDCWD, (tree / "f3").c_str(), times, 0);
       },
       {"f3"},
       {{"f1", x}, {"f2", x}, {"f3", rewritten}},
       {{"f1", "f2"}}},
      {"the kept file grew",
       [&](const TempTree& tree) { tree.Write("f1", x + "more"); },
       {"f1"},
       {{"f1", x + "more"}, {"f2", x}, {"f3", x}},
       {{"f2", "f3"}}},
      {"the middle of a chain was rewritten: neither of its pairs is linked",
       [&](const TempTree& tree) { tree.Write("f2", rewritten); },
       {"f2", "f2"},
       {{"f1", x}, {"f2", rewritten}, {"f3", x}},
       {}},
      {"the replaced name was saved anew, as an editor saves",
       [&](const TempTree& tree) {
         tree.Write("f3.new", y);
         rename((tree / "f3.new").c_str(), (tree / "f3").c_str());
       },
       {"f3"},
       {{"f1", x}, {"f2", x}, {"f3", y}},
       {{"f1", "f2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (const char* name : {"f1", "f2", "f3"}) {
      tree.Write(name, x);
      // Long ago, so that any write now gives a time of its own.
      struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      utimensat(AT_FDCWD, (tree / name).c_str(), times, 0);
    }
    std::string analysis = RunCli({tree.path()}).out;
    analysis = analysis.substr(0, analysis.find(" bytes possible.\n") + 17);

    Child child({"/l", tree.path()}, {std::string(kPipeSize - analysis.size(), '.'), "", false});
    ASSERT_TRUE(WaitFor([&] { return child.OutputQueued() == kPipeSize || !child.Running(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(child.Running());
    ASSERT_TRUE(tree.Exists("f2") && tree.Inode("f2") != tree.Inode("f1"))
        << "the linking began before the change";
    std::map<std::string, ino_t> inodes;
    c.change(tree);
    for (const char* name : {"f1", "f2", "f3"}) inodes[name] = tree.Inode(name);

    EXPECT_EQ(child.Finish(), c.changed.empty() ? 0 : 1);
    std::string err;
    for (const char* name : c.changed) {
      err += "ERROR: File \"" + tree / name + "\" changed since it was compared, not linking.\n";
    }
    EXPECT_EQ(child.err, err);
    EXPECT_EQ(child.out.substr(0, analysis.size()), analysis);
    EXPECT_EQ(tree.List(), (std::vector<std::string>{"f1", "f2", "f3"}));
    for (const auto& file : c.after) EXPECT_EQ(tree.Read(file.first), file.second) << file.first;
    for (const char* name : {"f1", "f2", "f3"}) {
      bool replaced = false;
      for (const auto& pair : c.linked) replaced = replaced || std::string(pair.second) == name;
      if (!replaced) {
        EXPECT_EQ(tree.Inode(name), inodes[name]) << name << " was replaced";
      }
    }
    for (const auto& pair : c.linked) {
      EXPECT_EQ(tree.Inode(pair.second), tree.Inode(pair.first)) << pair.second;
    }
  }
}

}  // namespace
}  // namespace ostrabel
