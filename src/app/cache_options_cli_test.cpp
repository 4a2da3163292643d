// --cache-dir and --no-cache as a user meets them: where the cache folder is made and how, what
// makes a run go on without it (a warning, never a failure), and what the values may be.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_harness.h"

namespace ostrabel {
namespace {

const char kBanner[] = "Ostrabel\nVersion 1.2a - (c) 2026 the Ostrabel authors\n\n";
const char kIllegal[] = "ERROR: Illegal Command line option! Use /? to see valid options!\n";

mode_t ModeOf(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

// Sets an environment variable for the programs the test starts, and puts it back after.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvironmentVariable() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

void WriteTree(const TempTree& tree) {
  tree.Write("data/one", std::string(3000, 'a'));
  tree.Write("data/two", std::string(3000, 'a'));
  tree.Write("data/three", std::string(3000, 'b'));
}

// Runs the program with /d over `tree`'s folder data, with its cache in `cache`, under strace:
// its standard output and the trace of every file it opened. With plain calls, whose opens the
// trace shows as a ring's would not be; and no leak check, which cannot run under a tracer, in a
// build that makes one.
void TraceOpens(const TempTree& tree, const std::string& cache, std::string* out,
                std::string* calls) {
  const std::string trace = tree / "trace";
  const std::string command =
      "OSTRABEL_PLAIN_READS=1 ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e "
      "trace=openat,open,openat2 -o " +
      trace + " " + ProgramPath() + " /d --cache-dir " + cache + " " + tree / "data" + " > " +
      tree / "second.out";
  ASSERT_EQ(system(command.c_str()), 0);
  *out = ReadWhole(tree / "second.out");
  *calls = ReadWhole(trace);
}

TEST(CacheOptionsTest, MakesTheCacheFolderWhereTheOptionsSay) {
  if (WindowsTarget()) GTEST_SKIP() << "POSIX folders and modes";
  TempTree tree;
  WriteTree(tree);
  const EnvironmentVariable cacheHome("XDG_CACHE_HOME", tree / "home-cache");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* made;  // the folder made 0700, or null for none
  } rows[] = {
      {"the user's cache folder", {tree / "data"}, "home-cache/ostrabel"},
      {"--cache-dir DIR", {"--cache-dir", tree / "given", tree / "data"}, "given"},
      {"--cache-dir=DIR", {"--cache-dir=" + tree / "given2", tree / "data"}, "given2"},
      {"--no-cache", {"--no-cache", tree / "data"}, nullptr},
      {"--no-cache after --cache-dir",
       {"--cache-dir", tree / "unused", "--no-cache", tree / "data"},
       nullptr},
  };
  for (const auto& row : rows) {
    CliResult result = RunCli(row.arguments);
    EXPECT_EQ(result.exitCode, 0) << row.name;
    EXPECT_EQ(result.err, "") << row.name;
    EXPECT_EQ(result.out, std::string(kBanner) +
                              "Parsing Directory Tree...\n"
                              "Found 3 Files in folders, comparing relevant files.\n"
                              "Found 1 duplicate files, savings of 3000 bytes possible.\n"
                              "Skipping real linking. To really create hard links, use the /l "
                              "switch.\n")
        << row.name;
    if (row.made != nullptr) {
      EXPECT_EQ(ModeOf(tree / row.made), S_IFDIR | 0700) << row.name;
    }
  }
  EXPECT_FALSE(tree.Exists("unused"));
}

TEST(CacheOptionsTest, GoesOnWithoutACacheFolderItMayNotUse) {
  if (WindowsTarget()) GTEST_SKIP() << "POSIX links and owners";
  TempTree tree;
  WriteTree(tree);
  tree.Mkdir("real");
  ASSERT_EQ(symlink((tree / "real").c_str(), (tree / "link").c_str()), 0);
  tree.Mkdir("theirs");
  ASSERT_EQ(chown((tree / "theirs").c_str(), 65534, 65534), 0);
  tree.Write("file", "x");
  const struct {
    const char* name;
    std::string folder;
    std::string error;
  } rows[] = {
      {"a link", tree / "link",
       "ERROR: Unable to open the cache folder \"" + tree / "link" +
           "\"; going on without it. -> [20] Not a directory\n"},
      {"a file", tree / "file",
       "ERROR: Unable to open the cache folder \"" + tree / "file" +
           "\"; going on without it. -> [20] Not a directory\n"},
      {"below a missing folder", tree / "missing/cache",
       "ERROR: Unable to open the cache folder \"" + tree / "missing/cache" +
           "\"; going on without it. -> [2] No such file or directory\n"},
      {"another user's", tree / "theirs",
       "ERROR: The cache folder \"" + tree / "theirs" +
           "\" belongs to another user or others may write in it; going on without it.\n"},
  };
  for (const auto& row : rows) {
    CliResult result = RunCli({"--cache-dir", row.folder, tree / "data"});
    EXPECT_EQ(result.exitCode, 0) << row.name;
    EXPECT_EQ(result.err, row.error) << row.name;
    EXPECT_NE(result.out.find("Found 1 duplicate files"), std::string::npos) << row.name;
  }
  EXPECT_EQ(TempTree(tree / "real").List().size(), 0u);
  EXPECT_FALSE(tree.Exists("missing"));
}

TEST(CacheOptionsTest, RefusesValuesThatAreNoFolderAndNoCacheWithAValue) {
  TempTree tree;
  WriteTree(tree);
  const std::string folder = Native(tree / "data");
  const struct {
    std::vector<std::string> arguments;
    std::string why;
  } rows[] = {
      {{"--cache-dir=", folder}, "\"\" is not a valid DIR for --cache-dir.\n"},
      {{"--cache-dir", "", folder}, "\"\" is not a valid DIR for --cache-dir.\n"},
      {{folder, "--cache-dir"},
       "\"--cache-dir\" needs a value: --cache-dir=DIR or --cache-dir DIR.\n"},
      {{"--no-cache=yes", folder}, "\"--no-cache=yes\": --no-cache takes no value.\n"},
  };
  for (const auto& row : rows) {
    CliResult result = RunCli(row.arguments);
    EXPECT_EQ(result.exitCode, 255) << row.why;
    EXPECT_EQ(result.out, "") << row.why;
    EXPECT_EQ(result.err, kIllegal + row.why) << row.why;
  }
}

TEST(CacheOptionsTest, ASecondRunReadsNoSampleOfAnUnchangedFile) {
  if (WindowsTarget()) GTEST_SKIP() << "strace";
  TempTree tree;
  // Three sizes that two files share, none of them copies; each file written long enough
  // before the first run that its times are settled.
  tree.Write("data/a1", std::string(3000, 'a'));
  tree.Write("data/a2", std::string(2999, 'a') + "b");
  // Two large files alone of their size are sampled by their last bytes: where only their first
  // bytes differed, their comparison would open them on every run.
  tree.Write("data/b1", std::string(100000, 'c'));
  tree.Write("data/b2", std::string(99999, 'c') + "d");
  tree.Write("data/c1", std::string(20000, 'e') + "f");
  tree.Write("data/c2", std::string(20000, 'e') + "g");
  const std::string old = "200001010000";
  for (const char* name : {"a1", "a2", "b1", "b2", "c1", "c2"}) {
    ASSERT_EQ(system(("touch -t " + old + " " + tree / "data" + "/" + name).c_str()), 0);
  }
  sleep(3);
  const std::string cache = tree / "cache";
  CliResult first = RunCli({"/d", "--cache-dir", cache, tree / "data"});
  EXPECT_NE(first.out.find("Digests of 0 files taken from the cache."), std::string::npos);
  std::string second;
  std::string calls;
  ASSERT_NO_FATAL_FAILURE(TraceOpens(tree, cache, &second, &calls));
  EXPECT_NE(second.find("Digests of 6 files taken from the cache."), std::string::npos);
  for (const char* name : {"a1", "a2", "b1", "b2", "c1", "c2"}) {
    EXPECT_EQ(calls.find(std::string("\"") + name + "\""), std::string::npos) << name << " opened";
  }
}

TEST(CacheOptionsTest, ASecondRunAfterLinkingOpensNoFile) {
  if (WindowsTarget()) GTEST_SKIP() << "strace";
  TempTree tree;
  // Copies of two sizes, read whole and sampled, each beside a file of its size that differs,
  // which the kept file is told apart from by its digests alone only where its entry went on
  // through the link; and two files of a size that differ. Each written long enough before the
  // first run that its times are settled.
  tree.Write("data/a1", std::string(3000, 'a'));
  tree.Write("data/a2", std::string(3000, 'a'));
  tree.Write("data/a3", std::string(3000, 'x'));
  tree.Write("data/b1", std::string(100000, 'c'));
  tree.Write("data/b2", std::string(99999, 'c') + "d");
  for (const char* name : {"c1", "c2", "c3"})
    tree.Write(std::string("data/") + name, "e" + std::string(60000, 'f'));
  tree.Write("data/c4", "g" + std::string(60000, 'f'));
  const std::vector<std::string> names = {"a1", "a2", "a3", "b1", "b2", "c1", "c2", "c3", "c4"};
  for (const std::string& name : names) {
    ASSERT_EQ(system(("touch -t 200001010000 " + tree / "data" + "/" + name).c_str()), 0);
  }
  sleep(3);
  const std::string cache = tree / "cache";
  CliResult linking = RunCli({"/l", "--cache-dir", cache, tree / "data"});
  EXPECT_NE(linking.out.find("Found 3 duplicate files"), std::string::npos) << linking.out;
  // The links moved the kept files' change times: their entries went on with them.
  std::string second;
  std::string calls;
  ASSERT_NO_FATAL_FAILURE(TraceOpens(tree, cache, &second, &calls));
  EXPECT_NE(second.find("Found 0 duplicate files"), std::string::npos) << second;
  for (const std::string& name : names) {
    EXPECT_EQ(calls.find("\"" + name + "\""), std::string::npos) << name << " opened";
  }
}

}  // namespace
}  // namespace ostrabel
