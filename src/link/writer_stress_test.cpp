// The real program linking a tree while another process keeps writing to the later copies, as a
// user's program may while root runs the linking pass. A copy that is replaced while its writer
// still writes loses what comes after; whatever the race, every edit the writer made must be
// readable under the name it wrote to, and a copy held open for writing must keep its own file.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "stress_harness.h"

namespace ostrabel {
namespace {

constexpr int kPairs = 2000;
constexpr int kFolderPairs = 20;
constexpr size_t kFileSize = 4096;
// The writer rewrites a file at one of kPlaces places in turn, kEditSize bytes at a time.
constexpr int kPlaces = 8;
constexpr size_t kEditSize = 32;
constexpr uint32_t kStream = 7300;

enum class Writing {
  kHeldOpen,              // every later copy open for writing the whole run
  kHeldOpenTimesPutBack,  // the same, and its last-write time set back after each edit
  kOpenedForEachEdit,     // opened, written and closed again for each edit
};

// Edit `edit` of the file `file`: never the same twice.
std::string Edit(int32_t edit, int32_t file) {
  char text[64];
  std::snprintf(text, sizeof text, "<edit %06d of file %05d>", edit, file);
  std::string bytes = text;
  bytes.resize(kEditSize, '.');
  return bytes;
}

size_t EditOffset(int32_t edit) {
  return static_cast<size_t>(edit % kPlaces) * (kFileSize / kPlaces) + 11;
}

// An edit by the numbers of its file and of the edit in that file.
using EditOf = std::pair<int32_t, int32_t>;

// `content` of file `file` with its first `edits` edits made in order, but those of `lost`.
std::string Edited(std::string content, int32_t file, int32_t edits, const std::set<EditOf>& lost) {
  for (int32_t edit = 0; edit < edits; ++edit) {
    if (lost.count({file, edit}) != 0) continue;
    content.replace(EditOffset(edit), kEditSize, Edit(edit, file));
  }
  return content;
}

// What the writer did: the edits it made in each file, those it found made in a file that no
// longer had a name, and the errno of a call that failed, 0 when none did.
struct WriterReport {
  int32_t failure = 0;
  std::vector<int32_t> edits;
  std::set<EditOf> nameless;
};

// Edits the files of `paths` as the numbers of files to begin with come on `control`, until it
// ends; then writes its report to `report`. It makes kFirstEdits edits at once in each file it is
// sent, which meet the replacement of that file at some step, then goes on editing every file it
// was sent, in turn. Runs in a process of its own, so that its descriptors are another program's
// to the one under test.
[[noreturn]] void RunWriter(const std::vector<std::string>& paths, Writing writing, int control,
                            int report) {
  constexpr int kFirstEdits = 3;
  WriterReport done;
  done.edits.assign(paths.size(), 0);
  std::vector<int> files(paths.size(), -1);
  std::vector<struct timespec> written(paths.size());
  struct rlimit limit {};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < paths.size() + 64) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (size_t i = 0; i < paths.size() && done.failure == 0; ++i) {
    struct stat st {};
    if (stat(paths[i].c_str(), &st) != 0) done.failure = errno;
    written[i] = st.st_mtim;
    if (writing == Writing::kOpenedForEachEdit) continue;
    files[i] = open(paths[i].c_str(), O_WRONLY | O_CLOEXEC);
    if (files[i] < 0) done.failure = errno;
  }
  if (write(report, "r", 1) != 1) _exit(2);
  auto edit = [&](size_t i) {
    int file = files[i];
    if (writing == Writing::kOpenedForEachEdit) file = open(paths[i].c_str(), O_WRONLY | O_CLOEXEC);
    const int32_t number = done.edits[i];
    const std::string text = Edit(number, static_cast<int32_t>(i));
    if (file < 0 ||
        pwrite(file, text.data(), text.size(), static_cast<off_t>(EditOffset(number))) !=
            static_cast<ssize_t>(text.size())) {
      done.failure = errno;
      return;
    }
    ++done.edits[i];
    if (writing == Writing::kHeldOpenTimesPutBack) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, written[i]};
      if (futimens(file, times) != 0) done.failure = errno;
    }
    struct stat st {};
    if (fstat(file, &st) != 0) done.failure = errno;
    if (st.st_nlink == 0) done.nameless.insert({static_cast<int32_t>(i), number});
    if (writing == Writing::kOpenedForEachEdit) close(file);
  };
  std::vector<size_t> sent;
  size_t next = 0;  // of `sent`, the next to edit in turn
  while (done.failure == 0) {
    struct pollfd news {
      control, POLLIN, 0
    };
    if (poll(&news, 1, sent.empty() ? -1 : 0) != 0) {
      int32_t file = -1;
      if (read(control, &file, sizeof file) != static_cast<ssize_t>(sizeof file)) break;
      if (file < 0 || static_cast<size_t>(file) >= paths.size()) continue;
      sent.push_back(static_cast<size_t>(file));
      for (int i = 0; i < kFirstEdits && done.failure == 0; ++i) edit(static_cast<size_t>(file));
      continue;
    }
    edit(sent[next]);
    next = (next + 1) % sent.size();
  }
  std::vector<int32_t> words{done.failure};
  words.insert(words.end(), done.edits.begin(), done.edits.end());
  for (const EditOf& edit : done.nameless) words.insert(words.end(), {edit.first, edit.second});
  const std::string bytes(reinterpret_cast<const char*>(words.data()),
                          words.size() * sizeof(int32_t));
  for (size_t at = 0; at < bytes.size();) {
    ssize_t now = write(report, bytes.data() + at, bytes.size() - at);
    if (now <= 0) _exit(2);
    at += static_cast<size_t>(now);
  }
  _exit(0);
}

// The writer process, ready to write once started, and stopped at destruction at the latest.
class Writer {
 public:
  Writer(const std::vector<std::string>& paths, Writing writing) : files_(paths.size()) {
    int control[2];
    int report[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
      throw std::runtime_error("no pipe");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("no fork");
    if (pid_ == 0) {
      close(control[1]);
      close(report[0]);
      RunWriter(paths, writing, control[0], report[1]);
    }
    close(control[0]);
    close(report[1]);
    control_ = control[1];
    report_ = report[0];
    char ready = 0;
    if (read(report_, &ready, 1) != 1) throw std::runtime_error("the writer did not start");
  }
  ~Writer() { Stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Has the writer begin with the file of number `file`.
  void Begin(int32_t file) {
    if (write(control_, &file, sizeof file) != static_cast<ssize_t>(sizeof file)) {
      throw std::runtime_error("the writer is gone");
    }
  }
  // Stops the writer and says what it did.
  WriterReport Stop() {
    if (pid_ > 0) {
      close(control_);
      std::string bytes;
      char buffer[65536];
      for (ssize_t got; (got = read(report_, buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<size_t>(got));
      }
      close(report_);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      std::vector<int32_t> words(bytes.size() / sizeof(int32_t));
      std::memcpy(words.data(), bytes.data(), words.size() * sizeof(int32_t));
      if (words.size() < 1 + files_ || (words.size() - 1 - files_) % 2 != 0) {
        result_.failure = -1;
      } else {
        result_.failure = words[0];
        result_.edits.assign(words.begin() + 1, words.begin() + 1 + static_cast<long>(files_));
        for (size_t at = 1 + files_; at < words.size(); at += 2) {
          result_.nameless.insert({words[at], words[at + 1]});
        }
      }
    }
    return result_;
  }

 private:
  size_t files_;
  pid_t pid_ = -1;
  int control_ = -1;
  int report_ = -1;
  WriterReport result_;
};

// The lines of `text` that name `path`, each on a line of its own after a tab.
std::string LinesNaming(const std::string& text, const std::string& path) {
  std::string found;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find("\"" + path + "\"") != std::string::npos ||
        line.find(" " + path) != std::string::npos) {
      found += "\n\t" + line;
    }
    at = end + 1;
  }
  return found;
}

bool HasLine(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

class WriterStressTest : public ::testing::TestWithParam<Writing> {};

TEST_P(WriterStressTest, NoEditOfTheWriterIsLost) {
  if (WindowsTarget()) GTEST_SKIP() << "processes and leases of the POSIX host";
  const Writing writing = GetParam();
  const bool held = writing != Writing::kOpenedForEachEdit;
  TempTree tree;
  const std::map<std::string, std::string> files =
      PairedFiles(kPairs, kFolderPairs, kFileSize, 1, kStream);
  WriteFiles(tree.path(), files);
  std::vector<std::string> later;  // relative names, in the writer's order
  for (const auto& entry : files) {
    if (entry.first.rfind("later", 0) == 0) later.push_back(entry.first);
  }
  std::vector<std::string> paths;
  for (const std::string& name : later) paths.push_back(tree / name);

  std::map<std::string, int32_t> numbers;
  for (size_t i = 0; i < paths.size(); ++i) numbers[paths[i]] = static_cast<int32_t>(i);

  Writer writer(paths, writing);
  PipedRun run({"/r", "/l", tree.path()});
  ASSERT_TRUE(run.WaitForLine(AnnouncesTheLinking)) << run.out() << run.err();
  // The copies stayed equal until now, so that every pair was found. Each one is written to from
  // the moment its replacement is announced, to meet the replacement at any of its steps.
  int announced = 0;
  run.WaitForLine([&](const std::string& line) {
    const std::string separator = " and ";
    size_t at = line.rfind(separator);
    if (line.rfind("Linking ", 0) != 0 || at == std::string::npos) return false;
    auto found = numbers.find(line.substr(at + separator.size()));
    if (found != numbers.end()) {
      writer.Begin(found->second);
      ++announced;
    }
    return false;
  });
  const int status = run.Finish();
  const WriterReport report = writer.Stop();
  ASSERT_EQ(report.failure, 0) << std::strerror(report.failure);
  // Every pair the writer stopped is a failure of the run, and says so in its exit code.
  const int expected = run.err().find("ERROR: ") == std::string::npos ? 0 : 1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == expected) << StatusText(status);
  EXPECT_EQ(announced, kPairs) << run.out();

  const TreeFacts facts = DescribeTree(tree.path());
  std::vector<std::string> losses;
  for (size_t i = 0; i < later.size(); ++i) {
    const std::string& name = later[i];
    const std::string first = "first" + name.substr(5);
    auto found = facts.find(name);
    if (found == facts.end()) {
      losses.push_back(name + ": gone");
      continue;
    }
    const int32_t number = static_cast<int32_t>(i);
    const int32_t edits = report.edits[i];
    if (edits == 0) losses.push_back(name + ": never written to");
    if (found->second.content != Edited(files.at(name), number, edits, report.nameless)) {
      losses.push_back(name + ": lost an edit");
    }
    const bool joined = facts.count(first) != 0 && facts.at(first).inode == found->second.inode;
    if (held && joined) losses.push_back(name + ": replaced while held open for writing");
    // One that was not replaced says why.
    const std::string path = tree / name;
    if (!joined &&
        !HasLine(run.err(), "ERROR: File \"" + path +
                                "\" is open for writing by another program, not linking.") &&
        !HasLine(run.err(),
                 "ERROR: File \"" + path + "\" changed since it was compared, not linking.")) {
      losses.push_back(name + ": kept apart without a word");
    }
    if (!joined && facts.count(first) != 0 && facts.at(first).content != files.at(first)) {
      losses.push_back(first + ": changed though it kept its own file");
    }
  }
  for (const auto& entry : facts) {
    if (IsBackupName(entry.first)) losses.push_back(entry.first + ": left behind");
  }
  // A writer that looked the name up before the swap but reaches the lease only after the pass
  // last asked for it opens the old file once it has no name: the lease cannot tell the pass in
  // time, and that one edit is lost. The writer sees it (no name left on the file it wrote),
  // held copies must never meet it, and it must stay a rare race.
  for (const EditOf& edit : report.nameless) {
    const std::string& name = later[static_cast<size_t>(edit.first)];
    if (held) losses.push_back(name + ": written with no name");
    // The pass sees the writer come after all, and says so.
    const std::string said = "ERROR: File \"" + (tree / name) +
                             "\" was opened for writing as it was replaced; what that program "
                             "writes to it now is in a file without a name.\n";
    if (run.err().find(said) == std::string::npos) losses.push_back(name + ": not reported");
  }
  ::testing::Test::RecordProperty("edits_made_in_a_file_with_no_name",
                                  static_cast<int>(report.nameless.size()));
  EXPECT_LE(report.nameless.size(), static_cast<size_t>(kPairs / 100));
  // What the run said of each file that lost something, to tell the race that was met.
  for (std::string& loss : losses) {
    const std::string name = loss.substr(0, loss.find(':'));
    loss += LinesNaming(run.out() + run.err(), tree / name);
  }
  EXPECT_EQ(FirstLines(losses), "");
}

INSTANTIATE_TEST_SUITE_P(, WriterStressTest,
                         ::testing::Values(Writing::kHeldOpen, Writing::kHeldOpenTimesPutBack,
                                           Writing::kOpenedForEachEdit),
                         [](const ::testing::TestParamInfo<Writing>& info) {
                           switch (info.param) {
                             case Writing::kHeldOpen: return "HeldOpen";
                             case Writing::kHeldOpenTimesPutBack:
                               return "HeldOpenWithItsTimesPutBack";
                             case Writing::kOpenedForEachEdit: return "OpenedForEachEdit";
                           }
                           return "";
                         });

}  // namespace
}  // namespace ostrabel
