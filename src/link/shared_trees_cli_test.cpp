// Linking trees whose files have several names, are reached by two paths, or belong to two
// owners, through the real program. The closing total must be what the file system really freed:
// it is measured on a file system of the test's own, where nothing else writes.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// A tmpfs mounted on a fresh folder for the life of the object: its free space moves only by
// what the test and the program do in it.
class ScratchMount {
 public:
  ScratchMount() {
    std::string folder = "/tmp/ostrabel-mount-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp in /tmp");
    path_ = folder;
    if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0755") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~ScratchMount() {
    if (mounted() && umount2(path_.c_str(), 0) != 0) umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool mounted() const { return error_.empty(); }
  // Why the mount failed.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // The free bytes statvfs reports.
  int64_t FreeBytes() const {
    struct statvfs facts {};
    if (statvfs(path_.c_str(), &facts) != 0) return -1;
    return static_cast<int64_t>(facts.f_bfree) * static_cast<int64_t>(facts.f_frsize);
  }
  // The bytes that the files below the mount occupy, each file counted once however many names
  // it has, as du counts them.
  int64_t UsedBytes() const {
    std::set<std::pair<dev_t, ino_t>> seen;
    int64_t used = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_)) {
      struct stat st {};
      if (lstat(entry.path().c_str(), &st) != 0) continue;
      if (seen.insert({st.st_dev, st.st_ino}).second)
        used += static_cast<int64_t>(st.st_blocks) * 512;
    }
    return used;
  }

 private:
  std::string path_;
  std::string error_;
};

// What the run prints after the summary of the duplicate search.
std::string AfterSearch(const CliResult& result) {
  const std::string summary = " bytes possible.\n";
  size_t at = result.out.find(summary);
  return at == std::string::npos ? "(no summary) " + result.out
                                 : result.out.substr(at + summary.size());
}

// The total of the closing line, -1 when there is none.
int64_t TotalSaved(const CliResult& result) {
  const std::string line = "Hard linking done, ";
  size_t at = result.out.find(line);
  return at == std::string::npos ? -1 : std::stoll(result.out.substr(at + line.size()));
}

// One line for each content below `tree` that more than one file holds.
std::vector<std::string> ContentsOfSeveralFiles(const TempTree& tree) {
  std::map<std::string, std::set<ino_t>> files;
  for (const std::string& name : tree.List()) {
    struct stat st {};
    if (lstat((tree / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      files[tree.Read(name)].insert(st.st_ino);
    }
  }
  std::vector<std::string> lines;
  for (const auto& [content, inodes] : files) {
    if (inodes.size() > 1) {
      lines.push_back(std::to_string(content.size()) + " bytes held by " +
                      std::to_string(inodes.size()) + " files");
    }
  }
  return lines;
}

// Runs the program in a mount namespace of its own, in which the folder `source` is also
// mounted at `target`. The bind mount goes away with the namespace, when the run ends.
CliResult RunWithBindMount(const std::vector<std::string>& arguments, const std::string& source,
                           const std::string& target) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("no pipe");
  pid_t child = fork();
  if (child < 0) throw std::runtime_error("no fork");
  if (child == 0) {
    close(channel[0]);
    CliResult result;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      result.err = std::string("cannot bind: ") + std::strerror(errno);
    } else {
      result = RunCli(arguments);
    }
    const std::string message = std::to_string(result.exitCode) + " " +
                                std::to_string(result.out.size()) + "\n" + result.out + result.err;
    for (size_t written = 0; written < message.size();) {
      ssize_t now = write(channel[1], message.data() + written, message.size() - written);
      if (now <= 0) break;
      written += static_cast<size_t>(now);
    }
    _exit(0);
  }
  close(channel[1]);
  std::string message;
  char buffer[4096];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<size_t>(got));
  }
  close(channel[0]);
  waitpid(child, nullptr, 0);
  CliResult result;
  size_t header = message.find('\n');
  if (header == std::string::npos) throw std::runtime_error("no result from the namespace");
  size_t blank = message.find(' ');
  result.exitCode = std::stoi(message.substr(0, blank));
  const size_t outSize = std::stoul(message.substr(blank + 1, header - blank - 1));
  result.out = message.substr(header + 1, outSize);
  result.err = message.substr(header + 1 + outSize);
  return result;
}

TEST(SharedTreesCliTest, EachContentEndsAsOneFileAndTheTotalIsWhatTheFileSystemFreed) {
  if (WindowsTarget()) GTEST_SKIP() << "mounts and hard links of the POSIX host";
  struct Linked {
    std::string keep;
    std::string replace;
    bool freesNothing;  // the replaced file keeps another name
  };
  struct Case {
    const char* name;
    size_t size;
    // One group of names per file, each group one content's file; a name that begins with "../"
    // lies beside the tree rather than in it.
    std::vector<std::vector<std::string>> files;
    std::vector<Linked> linked;  // in the order of the lines
    int64_t freed;
  } cases[] = {
      {"a copy beside a file of two names",
       1 << 20,
       {{"file"}, {"dir1/file", "dir2/file"}},
       {{"file", "dir1/file", true}, {"file", "dir2/file", false}},
       1 << 20},
      {"a file of three names, and one outside, beside a copy",
       100 * 1024,
       {{"in/a"}, {"in/b", "in/b1", "in/b2", "../outside/b3"}},
       {{"in/a", "in/b", true}, {"in/a", "in/b1", true}, {"in/a", "in/b2", true}},
       0},
      {"a file of two names between two copies",
       64 * 1024,
       {{"a"}, {"b", "b1"}, {"c"}},
       {{"a", "b", true}, {"a", "b1", false}, {"b1", "c", false}},
       2 * 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchMount mount;
    ASSERT_TRUE(mount.mounted()) << mount.error();
    TempTree tree(mount.path());
    const std::string content = Pattern(c.size, 41);
    for (const auto& names : c.files) {
      tree.Write(names[0], content);
      for (size_t i = 1; i < names.size(); ++i) {
        std::filesystem::create_directories(std::filesystem::path(tree / names[i]).parent_path());
        ASSERT_EQ(link((tree / names[0]).c_str(), (tree / names[i]).c_str()), 0) << names[i];
      }
    }
    const std::vector<std::string> names = tree.List();
    const int64_t freeBefore = mount.FreeBytes();
    const int64_t usedBefore = mount.UsedBytes();

    CliResult result = RunCli({"/r", "/l", "/v", tree.path()});
    const int64_t freed = mount.FreeBytes() - freeBefore;
    const int64_t usedFreed = usedBefore - mount.UsedBytes();

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    std::string lines = "Hard linking " + std::to_string(c.files.size() - 1) + " duplicate files\n";
    for (const Linked& pair : c.linked) {
      lines += "Linking " + (tree / pair.keep) + " and " + (tree / pair.replace) + "\n";
      if (pair.freesNothing) {
        lines += "  No space freed: the old file of \"" + (tree / pair.replace) +
                 "\" has other names.\n";
      }
    }
    EXPECT_EQ(AfterSearch(result),
              lines + "Hard linking done, " + std::to_string(c.freed) + " bytes saved.\n");
    // The analysis counts what the linking pass then frees.
    EXPECT_NE(result.out.find("savings of " + std::to_string(c.freed) + " bytes possible."),
              std::string::npos)
        << result.out;
    EXPECT_EQ(TotalSaved(result), freed);
    EXPECT_EQ(TotalSaved(result), usedFreed);
    EXPECT_EQ(ContentsOfSeveralFiles(tree), std::vector<std::string>());
    EXPECT_EQ(tree.List(), names);
    for (const auto& group : c.files) {
      for (const std::string& name : group) EXPECT_EQ(tree.Read(name), content) << name;
    }
  }
}

TEST(SharedTreesCliTest, AFileReachedByTwoPathsIsCountedOnceInTheTotal) {
  if (WindowsTarget()) GTEST_SKIP() << "mounts and hard links of the POSIX host";
  struct Case {
    const char* name;
    bool bindMount;  // the folder "x" is also mounted at "m", inside the tree
    std::vector<std::string> secondPaths;
  } cases[] = {
      {"the folder given twice", false, {""}},
      {"the folder given again with a separator", false, {"/"}},
      {"a bind mount inside the tree", true, {}},
  };
  const size_t size = 16 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchMount mount;
    ASSERT_TRUE(mount.mounted()) << mount.error();
    TempTree tree(mount.path());
    const std::string content = Pattern(size, 42);
    for (const char* name : {"x/a", "x/b", "x/c"}) tree.Write(name, content);
    tree.Mkdir("m");
    const std::vector<std::string> names = tree.List();
    std::vector<std::string> arguments{"/r", "/l", tree.path()};
    for (const std::string& second : c.secondPaths) arguments.push_back(tree.path() + second);
    const int64_t freeBefore = mount.FreeBytes();
    const int64_t usedBefore = mount.UsedBytes();

    CliResult result =
        c.bindMount ? RunWithBindMount(arguments, tree / "x", tree / "m") : RunCli(arguments);
    const int64_t freed = mount.FreeBytes() - freeBefore;

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Each folder is read once, whichever path reaches it first.
    EXPECT_NE(result.out.find("Found 3 Files in folders"), std::string::npos) << result.out;
    // Two copies of three were freed.
    EXPECT_EQ(TotalSaved(result), static_cast<int64_t>(2 * size)) << result.out << result.err;
    EXPECT_EQ(TotalSaved(result), freed);
    EXPECT_EQ(TotalSaved(result), usedBefore - mount.UsedBytes());
    EXPECT_EQ(ContentsOfSeveralFiles(tree), std::vector<std::string>());
    EXPECT_EQ(tree.List(), names);
    EXPECT_EQ(result.err.find("changed since it was compared"), std::string::npos) << result.err;
  }
}

TEST(SharedTreesCliTest, FilesOfTwoOwnersAreKeptApartAndThoseOfOneAreJoined) {
  if (WindowsTarget()) GTEST_SKIP() << "owners of the POSIX host";
  // Linking mine/y to theirs/x would give the other user a name of mine, and each of us the
  // other's writes.
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
  } cases[] = {
      {"another owner", 1002, 1001},
      {"another group", 1001, 1002},
  };
  const std::string content = Pattern(4096, 43);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    for (const char* name : {"mine/x", "mine/y", "theirs/x"}) tree.Write(name, content);
    for (const char* name : {"mine/x", "mine/y"}) {
      ASSERT_EQ(chown((tree / name).c_str(), 1001, 1001), 0) << std::strerror(errno);
    }
    ASSERT_EQ(chown((tree / "theirs/x").c_str(), c.owner, c.group), 0) << std::strerror(errno);
    const ino_t theirs = tree.Inode("theirs/x");

    CliResult result = RunCli({"/r", "/l", tree.path()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(AfterSearch(result),
              "Hard linking 2 duplicate files\n"
              "Linking " +
                  (tree / "mine/x") + " and " + (tree / "mine/y") +
                  "\n"
                  "Files \"" +
                  (tree / "mine/y") + "\" and \"" + (tree / "theirs/x") +
                  "\" belong to different owners, not linking.\n"
                  "Hard linking done, 4096 bytes saved.\n");
    EXPECT_EQ(tree.Inode("mine/y"), tree.Inode("mine/x"));
    EXPECT_EQ(tree.Inode("theirs/x"), theirs);
    struct stat st {};
    ASSERT_EQ(lstat((tree / "theirs/x").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(tree.Read("theirs/x"), content);

    // Quiet, the pair still kept apart says nothing: it is no error.
    CliResult quiet = RunCli({"/q", "/r", "/l", tree.path()});
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(tree.Inode("theirs/x"), theirs);
  }
}

// The line of `out` that holds `text`, empty when none does.
std::string LineWith(const std::string& out, const std::string& text) {
  const size_t at = out.find(text);
  if (at == std::string::npos) return "";
  const size_t start = out.rfind('\n', at);
  const size_t begin = start == std::string::npos ? 0 : start + 1;
  return out.substr(begin, out.find('\n', at) - begin);
}

// The figure of the analysis's closing line, -1 when there is none.
int64_t TotalPossible(const CliResult& result) {
  const std::string line = "savings of ";
  size_t at = result.out.find(line);
  return at == std::string::npos ? -1 : std::stoll(result.out.substr(at + line.size()));
}

TEST(SharedTreesCliTest, TheReadOnlyRunsTotalIsWhatLinkingThenFreesAndTheFileSystemShows) {
  if (WindowsTarget()) GTEST_SKIP() << "mounts, owners and hard links of the POSIX host";
  ScratchMount mount;
  ASSERT_TRUE(mount.mounted()) << mount.error();
  TempTree tree(mount.path());
  // Copies of two owners, which linking keeps apart.
  const std::string owned = Pattern(8 * 1024, 51);
  tree.Write("own/a", owned);
  tree.Write("own/b", owned);
  ASSERT_EQ(chown((tree / "own/b").c_str(), 1002, 1002), 0) << std::strerror(errno);
  // Three snapshots of one content, f and g: each a file of three names, one in each snapshot.
  // Linking g to f joins all three names of g, and each later pair finds one file already.
  const std::string snapshot = Pattern(64 * 1024, 52);
  tree.Write("s1/f", snapshot);
  tree.Write("s1/g", snapshot);
  for (const char* snap : {"s2", "s3"}) {
    tree.Mkdir(snap);
    for (const char* name : {"f", "g"}) {
      const std::string from = tree / (std::string("s1/") + name);
      const std::string to = tree / (std::string(snap) + "/" + name);
      ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << to;
    }
  }
  // A copy whose file keeps a name outside the tree: replacing it frees nothing.
  const std::string outside = Pattern(32 * 1024, 53);
  tree.Write("s1/e", outside);
  tree.Write("s1/h", outside);
  std::filesystem::create_directories(mount.path() + "/outside");
  ASSERT_EQ(link((tree / "s1/h").c_str(), (mount.path() + "/outside/h").c_str()), 0);
  // An ordinary pair.
  const std::string plain = Pattern(16 * 1024, 54);
  tree.Write("p/x", plain);
  tree.Write("p/y", plain);
  const int64_t expected = 64 * 1024 + 16 * 1024;

  const CliResult listing = RunCli({"/r", "/o", tree.path()});
  EXPECT_EQ(listing.exitCode, 0);
  EXPECT_EQ(listing.err, "");
  // Every pair found is counted as found, and listed, but only what linking frees is possible.
  EXPECT_NE(listing.out.find("Found 8 duplicate files, savings of " + std::to_string(expected) +
                             " bytes possible.\n"),
            std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("8192 bytes: " + (tree / "own/a") + " = " + (tree / "own/b") +
                             "\nFiles \"" + (tree / "own/a") + "\" and \"" + (tree / "own/b") +
                             "\" belong to different owners, not linking.\n"),
            std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("65536 bytes: " + (tree / "s1/f") + " = " + (tree / "s1/g") + "\n"),
            std::string::npos)
      << listing.out;

  // Scripts see which other names linking joins with each pair.
  const CliResult json = RunCli({"/r", "/x", tree.path()});
  EXPECT_EQ(json.exitCode, 0);
  const std::string joined = LineWith(json.out, "\"replace\":\"" + (tree / "s1/g") + "\"");
  const std::string also = "\"also\":[\"" + (tree / "s2/g") + "\",\"" + (tree / "s3/g") + "\"]}";
  EXPECT_TRUE(joined.size() > also.size() &&
              joined.compare(joined.size() - also.size(), also.size(), also) == 0)
      << json.out;
  EXPECT_NE(LineWith(json.out, "\"replace\":\"" + (tree / "p/y") + "\"").find("\"also\":[]}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("{\"totals\":{\"pairs\":8,\"bytes\":" + std::to_string(expected) + ","),
            std::string::npos)
      << json.out;

  const int64_t freeBefore = mount.FreeBytes();
  const int64_t usedBefore = mount.UsedBytes();
  const CliResult linked = RunCli({"/r", "/l", tree.path()});
  const int64_t freed = mount.FreeBytes() - freeBefore;
  EXPECT_EQ(linked.exitCode, 0);
  EXPECT_EQ(linked.err, "");
  EXPECT_EQ(TotalPossible(linked), expected) << linked.out;
  EXPECT_EQ(TotalPossible(listing), TotalSaved(linked)) << linked.out;
  EXPECT_EQ(TotalSaved(linked), freed);
  EXPECT_EQ(TotalSaved(linked), usedBefore - mount.UsedBytes());
  EXPECT_EQ(tree.Inode("s3/g"), tree.Inode("s1/f"));
  EXPECT_NE(tree.Inode("own/b"), tree.Inode("own/a"));
  EXPECT_EQ(tree.Inode("s1/h"), tree.Inode("s1/e"));
}

}  // namespace
}  // namespace ostrabel
