// The cache store on the real file system: a folder of the user's alone, files replaced in one
// step and readable by their owner alone, and no link followed where a file or the folder is
// opened, so that a link planted in the folder cannot make a run read or write elsewhere.
#include "fs/cache_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrabel {
namespace {

// A scratch folder, removed with what it holds.
class TempTree {
 public:
  TempTree() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/cache-store-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempTree() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void Mkdir(const std::string& name) const { EXPECT_EQ(mkdir((*this / name).c_str(), 0700), 0); }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(*this / name) << text;
  }
  std::string Read(const std::string& name) const {
    std::stringstream text;
    text << std::ifstream(*this / name).rdbuf();
    return text.str();
  }
  bool Exists(const std::string& name) const {
    struct stat status;
    return lstat((*this / name).c_str(), &status) == 0;
  }
  static std::vector<std::string> List(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

mode_t ModeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

std::unique_ptr<CacheStore> Open(const std::string& folder, CacheFolderFault* fault,
                                 uint32_t* error, const std::string* parent = nullptr) {
  const PathString parentPath = parent != nullptr ? *parent : std::string();
  return OpenCacheStore(folder, parent != nullptr ? &parentPath : nullptr, fault, error);
}

TEST(CacheStorePosixTest, MakesAFolderOfItsOwnAndFilesOnlyItsOwnerReads) {
  TempTree tree;
  CacheFolderFault fault = CacheFolderFault::kSystem;
  uint32_t error = 0;
  const std::string parent = tree / "cache";
  const std::string folder = parent + "/ostrabel";
  const mode_t mask = umask(0);
  auto store = Open(folder, &fault, &error, &parent);
  umask(mask);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_EQ(fault, CacheFolderFault::kNone);
  EXPECT_EQ(ModeOf(parent) & 07777, 0700u);
  EXPECT_EQ(ModeOf(folder) & 07777, 0700u);
  ASSERT_TRUE(store->Write("volume", Bytes("first"), &error)) << error;
  ASSERT_TRUE(store->Write("volume", Bytes("second, longer"), &error)) << error;
  EXPECT_EQ(ModeOf(folder + "/volume") & 07777, 0600u);
  std::vector<uint8_t> read;
  EXPECT_EQ(store->Read("volume", 100, &read, &error), CacheRead::kRead);
  EXPECT_EQ(read, Bytes("second, longer"));
  EXPECT_EQ(store->Read("volume", 13, &read, &error), CacheRead::kTooLarge);
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(store->Read("other", 100, &read, &error), CacheRead::kMissing);
  // No temporary file is left beside it.
  EXPECT_EQ(TempTree::List(folder), std::vector<std::string>{"volume"});
  // A folder that was there already is taken as it is.
  EXPECT_NE(Open(folder, &fault, &error), nullptr);
}

TEST(CacheStorePosixTest, FollowsNoLinkAtAFileOrTheFolder) {
  TempTree tree;
  tree.Write("elsewhere", "not the cache's");
  tree.Mkdir("cache");
  CacheFolderFault fault;
  uint32_t error = 0;
  auto store = Open(tree / "cache", &fault, &error);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(symlink((tree / "elsewhere").c_str(), (tree / "cache/volume").c_str()), 0);
  std::vector<uint8_t> read;
  EXPECT_EQ(store->Read("volume", 100, &read, &error), CacheRead::kFailed);
  EXPECT_EQ(error, static_cast<uint32_t>(ELOOP));
  EXPECT_TRUE(read.empty());
  // Written, the link itself is replaced and its target left as it was.
  ASSERT_TRUE(store->Write("volume", Bytes("cache"), &error)) << error;
  EXPECT_EQ(tree.Read("elsewhere"), "not the cache's");
  EXPECT_TRUE(S_ISREG(ModeOf(tree / "cache/volume")));
  // A FIFO at the name neither holds the run nor is read.
  ASSERT_EQ(mkfifo((tree / "cache/fifo").c_str(), 0600), 0);
  EXPECT_EQ(store->Read("fifo", 100, &read, &error), CacheRead::kFailed);
  // A link in place of the folder is not opened, nor made into a folder.
  ASSERT_EQ(symlink((tree / "cache").c_str(), (tree / "linked").c_str()), 0);
  EXPECT_EQ(Open(tree / "linked", &fault, &error), nullptr);
  EXPECT_EQ(fault, CacheFolderFault::kSystem);
  EXPECT_EQ(Open(tree / "linked/", &fault, &error), nullptr);
  // A dangling link where the folder is to be made is not followed to make it.
  ASSERT_EQ(symlink((tree / "made-there").c_str(), (tree / "dangling").c_str()), 0);
  EXPECT_EQ(Open(tree / "dangling", &fault, &error), nullptr);
  EXPECT_FALSE(tree.Exists("made-there"));
}

TEST(CacheStorePosixTest, RefusesAFolderOfAnotherUser) {
  // Its owner could read what it holds of this user's files, or swap it.
  TempTree tree;
  tree.Mkdir("theirs");
  ASSERT_EQ(chown((tree / "theirs").c_str(), 65534, 65534), 0);
  CacheFolderFault fault;
  uint32_t error = 0;
  EXPECT_EQ(Open(tree / "theirs", &fault, &error), nullptr);
  EXPECT_EQ(fault, CacheFolderFault::kNotPrivate);
}

TEST(CacheStorePosixTest, MakesTheUsersFolderOnlyInFoldersOfTheirOwn) {
  // As when root runs with another user's $HOME, as sudo may leave it.
  TempTree tree;
  tree.Mkdir("home");
  ASSERT_EQ(chown((tree / "home").c_str(), 65534, 65534), 0);
  CacheFolderFault fault;
  uint32_t error = 0;
  const std::string missing = tree / "home/.cache";
  EXPECT_EQ(Open(missing + "/ostrabel", &fault, &error, &missing), nullptr);
  EXPECT_EQ(fault, CacheFolderFault::kNotPrivate);
  EXPECT_FALSE(tree.Exists("home/.cache"));
  tree.Mkdir("home/.cache");
  ASSERT_EQ(chown((tree / "home/.cache").c_str(), 65534, 65534), 0);
  EXPECT_EQ(Open(missing + "/ostrabel", &fault, &error, &missing), nullptr);
  EXPECT_EQ(fault, CacheFolderFault::kNotPrivate);
  EXPECT_FALSE(tree.Exists("home/.cache/ostrabel"));
  // A cache folder that is a link to a folder of the user's own is followed, as named.
  tree.Mkdir("mine");
  ASSERT_EQ(symlink((tree / "mine").c_str(), (tree / "linked-cache").c_str()), 0);
  const std::string linked = tree / "linked-cache";
  EXPECT_NE(Open(linked + "/ostrabel", &fault, &error, &linked), nullptr);
  EXPECT_TRUE(tree.Exists("mine/ostrabel"));
}

TEST(CacheStorePosixTest, ReadersFindOneWholeFileWhileTwoRunsWrite) {
  TempTree tree;
  CacheFolderFault fault;
  uint32_t error = 0;
  auto first = Open(tree.path(), &fault, &error);
  auto second = Open(tree.path(), &fault, &error);
  auto reader = Open(tree.path(), &fault, &error);
  ASSERT_TRUE(first && second && reader);
  const std::vector<uint8_t> a(300000, 'a');
  const std::vector<uint8_t> b(200000, 'b');
  ASSERT_TRUE(first->Write("volume", a, &error));
  std::atomic<bool> done{false};
  auto write = [&done](CacheStore* store, const std::vector<uint8_t>* bytes) {
    uint32_t code = 0;
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(store->Write("volume", *bytes, &code)) << code;
    done = true;
  };
  std::thread one(write, first.get(), &a);
  std::thread two(write, second.get(), &b);
  int reads = 0;
  while (!done || reads == 0) {
    std::vector<uint8_t> read;
    ASSERT_EQ(reader->Read("volume", 1000000, &read, &error), CacheRead::kRead);
    EXPECT_TRUE(read == a || read == b) << read.size() << " bytes";
    ++reads;
  }
  one.join();
  two.join();
  EXPECT_EQ(TempTree::List(tree.path()).size(), 1u);
}

TEST(CacheStorePosixTest, FindsTheUsersCacheFolderInTheEnvironment) {
  const char* savedHome = getenv("HOME");
  const char* savedCache = getenv("XDG_CACHE_HOME");
  const std::string home = savedHome != nullptr ? savedHome : "";
  const std::string cache = savedCache != nullptr ? savedCache : "";
  const struct {
    const char* home;
    const char* cacheHome;
    const char* folder;
    const char* parent;
  } rows[] = {
      {"/home/u", "/var/cache/u", "/var/cache/u/ostrabel", "/var/cache/u"},
      {"/home/u", "/var/cache/u//", "/var/cache/u/ostrabel", "/var/cache/u"},
      {"/home/u", "relative", "/home/u/.cache/ostrabel", "/home/u/.cache"},
      {"/home/u", "", "/home/u/.cache/ostrabel", "/home/u/.cache"},
      {"/home/u", nullptr, "/home/u/.cache/ostrabel", "/home/u/.cache"},
      {"/", nullptr, "/.cache/ostrabel", "/.cache"},
      {"relative", nullptr, "", ""},
      {nullptr, nullptr, "", ""},
  };
  for (const auto& row : rows) {
    if (row.home != nullptr) {
      setenv("HOME", row.home, 1);
    } else {
      unsetenv("HOME");
    }
    if (row.cacheHome != nullptr) {
      setenv("XDG_CACHE_HOME", row.cacheHome, 1);
    } else {
      unsetenv("XDG_CACHE_HOME");
    }
    PathString parent;
    EXPECT_EQ(DefaultCacheFolder(&parent), row.folder) << row.home << " " << row.cacheHome;
    if (row.folder[0] != 0) {
      EXPECT_EQ(parent, row.parent) << row.home << " " << row.cacheHome;
    }
  }
  if (savedHome != nullptr) setenv("HOME", home.c_str(), 1);
  if (savedCache != nullptr) {
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  } else {
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace
}  // namespace ostrabel
