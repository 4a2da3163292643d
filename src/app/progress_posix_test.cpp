// The progress line as a terminal shows it: the whole program runs with its standard output and
// standard error on a pseudo-terminal, over a fake tree made slow enough for the line to appear.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/run.h"
#include "console/console.h"
#include "console/progress.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "run_harness.h"
#include "terminal_screen.h"

namespace ostrabel {
namespace {

class PseudoTerminal {
 public:
  // A terminal of `columns` columns; with 0, one that does not know its size.
  explicit PseudoTerminal(unsigned short columns = 0) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    EXPECT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the last slave descriptor is closed
        raw_.append(buffer, static_cast<size_t>(got));
      }
    });
  }

  // Runs `run` with standard output and standard error on the terminal; returns what it wrote.
  template <typename Run>
  std::string Capture(Run run) {
    savedOut_ = dup(STDOUT_FILENO);
    savedErr_ = dup(STDERR_FILENO);
    dup2(slave_, STDOUT_FILENO);
    dup2(slave_, STDERR_FILENO);
    run();
    dup2(savedOut_, STDOUT_FILENO);
    dup2(savedErr_, STDERR_FILENO);
    close(savedOut_);
    close(savedErr_);
    close(slave_);
    reader_.join();
    close(master_);
    return raw_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int savedOut_ = -1;
  int savedErr_ = -1;
  std::thread reader_;
  std::string raw_;
};

// A tree whose listing takes most of a second: every folder entry costs a few milliseconds.
class SlowTree {
 public:
  SlowTree() : faulty(fake) {
    for (int folder = 0; folder < 20; ++folder) {
      for (int file = 0; file < 10; ++file) {
        fake.AddFile(Widen("root") + kPathSeparator +
                         Widen(("d" + std::to_string(folder)).c_str()) + kPathSeparator +
                         Widen(("f" + std::to_string(file)).c_str()),
                     std::string(2000 + folder * 10 + file, 'x'));
      }
    }
    faulty.beforeCall = [](FsCall kind, const PathString&) {
      if (kind == FsCall::kFindNext) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
  }

  // Runs the program on `console`, which writes to the process's streams.
  int Run(Console& console, std::vector<std::string> arguments) {
    // No cache: it would keep the fake's volumes in the user's cache folder, for the next run.
    std::vector<std::string> storage{"ostrabel", "--no-cache"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage) argv.push_back(argument.data());
    return RunProgram(static_cast<int>(argv.size()), argv.data(), faulty, console);
  }

  FakeFileSystem fake;
  FaultInjectingFileSystem faulty;
};

TEST(ProgressPseudoTerminalTest, TheLineAppearsOnATerminalAndLeavesNoTrace) {
  SlowTree tree;
  RunResult redirected = RunInProcess(tree.fake, {"/r", "root"});
  ASSERT_EQ(redirected.err, "");

  PseudoTerminal terminal;
  int exitCode = 0;
  bool isTerminal = false;
  std::string raw = terminal.Capture([&] {
    isTerminal = ErrorStreamIsTerminal();
    // The console asks the platform itself, as the program's own does.
    Console console;
    exitCode = tree.Run(console, {"/r", "root"});
  });

  EXPECT_TRUE(isTerminal);
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(raw.find("\rScanning: "), std::string::npos) << raw;
  EXPECT_EQ(TerminalScreen(raw), redirected.out) << raw;
}

TEST(ProgressPseudoTerminalTest, AtANarrowTerminalTheLineNeverLeavesARowBehind) {
  struct Case {
    unsigned short window;  // the terminal's own columns, 0 when it does not know them
    uint32_t seam;          // columns set for the test, 0 when the platform tells
    uint32_t platformWidth;
    size_t columns;  // of the screen the line is drawn on
  } cases[] = {{30, 0, 30, 30}, {0, 30, 80, 30}, {0, 0, 80, 80}};
  for (const Case& c : cases) {
    SlowTree tree;
    RunResult redirected = RunInProcess(tree.fake, {"/r", "root"});
    PseudoTerminal terminal(c.window);
    uint32_t platformWidth = 0;
    std::string raw = terminal.Capture([&] {
      platformWidth = ErrorStreamWidth();
      Console console;
      console.progressForTesting().SetTerminalForTesting(true);
      console.progressForTesting().SetWidthForTesting(c.seam);
      tree.Run(console, {"/r", "root"});
    });

    EXPECT_EQ(platformWidth, c.platformWidth) << c.window;
    EXPECT_NE(raw.find("\rScanning: "), std::string::npos) << raw;
    EXPECT_EQ(TerminalScreen(raw, c.columns), TerminalScreen(redirected.out, c.columns))
        << c.window << " " << c.seam << "\n"
        << raw;
  }
}

// A fake whose files take a few milliseconds each to be opened for the search's reads ahead.
class SlowReads : public FakeFileSystem {
 public:
  ReadingHandle OpenReading(const FolderPlace* folder, const PathString& name,
                            FileInformation* info) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return FakeFileSystem::OpenReading(folder, name, info);
  }
};

TEST(ProgressPseudoTerminalTest, TheLineMovesWhileTheSearchReadsAhead) {
  SlowReads fake;
  fake.processors = 1;
  for (int file = 0; file < 200; ++file) {
    std::string content(2000, 'x');
    content[file % 2000] = 'y';
    fake.AddFile(Widen("root") + kPathSeparator + Widen(("f" + std::to_string(file)).c_str()),
                 content);
  }
  std::string program = "ostrabel";
  std::string noCache = "--no-cache";
  std::string recursive = "/r";
  std::string root = "root";
  // No cache: a run before this one would have left every digest there, and nothing to read.
  char* argv[] = {program.data(), noCache.data(), recursive.data(), root.data(), nullptr};
  PseudoTerminal terminal;
  std::string raw = terminal.Capture([&] {
    Console console;
    console.progressForTesting().SetTerminalForTesting(true);
    RunProgram(4, argv, fake, console);
  });
  EXPECT_NE(raw.find("\rReading ahead: "), std::string::npos) << raw;
}

TEST(ProgressPseudoTerminalTest, NoLineAtOtherLevelsThanNormal) {
  for (const char* level : {"/v", "/q"}) {
    SlowTree tree;
    PseudoTerminal terminal;
    std::string raw = terminal.Capture([&] {
      Console console;
      console.progressForTesting().SetTerminalForTesting(true);
      tree.Run(console, {level, "/r", "root"});
    });
    EXPECT_EQ(raw.find("Scanning: "), std::string::npos) << level;
  }
}

}  // namespace
}  // namespace ostrabel
