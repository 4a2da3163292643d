#include "lists/work_lists.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "console/format.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }

TEST(CursorListTest, EveryAppendAndPopRewindsTheCursor) {
  CursorList list;
  int a = 1, b = 2, c = 3;
  list.Append(&a);
  list.Append(&b);
  EXPECT_EQ(list.NextAtCursor(), &a);
  list.Append(&c);  // rewinds to the first node, not to the one just added
  EXPECT_EQ(list.NextAtCursor(), &a);
  EXPECT_EQ(list.NextAtCursor(), &b);
  EXPECT_EQ(list.NextAtCursor(), &c);
  EXPECT_EQ(list.NextAtCursor(), nullptr);
  EXPECT_EQ(list.PopFront(), &a);
  EXPECT_EQ(list.NextAtCursor(), &b);
  EXPECT_EQ(list.count(), 2);
}

TEST(CursorListTest, RemovingTheOnlyNodeLeavesItEmpty) {
  CursorList list;
  int a = 1;
  list.Append(&a);
  EXPECT_EQ(list.PopFront(), &a);
  EXPECT_EQ(list.head(), nullptr);
  EXPECT_EQ(list.tail(), nullptr);
  EXPECT_EQ(list.cursor(), nullptr);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.PopFront(), nullptr);
  list.Append(&a);  // tail was reset, so appending works again
  EXPECT_EQ(list.head(), list.tail());
}

TEST(FolderQueueTest, AFolderQueueFilledWhileEmptiedIsWalkedBreadthFirst) {
  FolderQueue queue;
  queue.Add(P("a"));
  queue.Add(P("b"));
  std::vector<PathString> order;
  PathBuffer folder;
  while (queue.Pop(&folder)) {
    order.push_back(folder.str());
    if (folder.str().size() == 1) {
      queue.Add(folder.str() + P("1"));
      queue.Add(folder.str() + P("2"));
    }
  }
  std::vector<PathString> expected{P("a"), P("b"), P("a1"), P("a2"), P("b1"), P("b2")};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(queue.Count(), 0);
}

TEST(FileListTest, PeekReadsFromTheFirstEntryAndPopCopiesOut) {
  FileList files;
  files.Add(P("x"), 10);
  files.Add(P("y"), 20);
  PathBuffer path;
  int64_t size = 0;
  files.PeekNext(&path, &size);
  EXPECT_EQ(path.str(), P("x"));
  files.PeekNext(&path, &size);
  EXPECT_EQ(path.str(), P("y"));
  EXPECT_EQ(size, 20);
  ASSERT_TRUE(files.Pop(&path, &size));
  EXPECT_EQ(path.str(), P("x"));
  EXPECT_EQ(size, 10);
  files.PeekNext(&path, &size);  // after a Pop the cursor stands at the new first entry
  EXPECT_EQ(path.str(), P("y"));
  ASSERT_TRUE(files.Pop(&path, &size));
  path.Assign(P("untouched"));
  size = 7;
  EXPECT_FALSE(files.Pop(&path, &size));
  EXPECT_EQ(path.str(), P("untouched"));
  EXPECT_EQ(size, 7);
}

// The list packs names in blocks and shares one folder reference among a folder's files, and
// releases both as files are popped: every file must still come out as it went in, whatever blocks
// it spans, when adds follow pops, and while records of later files are held.
TEST(FileListTest, FilesComeOutAsAddedAcrossNameBlocksFoldersAndLaterAdds) {
  FileList files;
  std::vector<FileEntry> added;
  auto folderOf = [](int n) {
    auto place = std::make_shared<FolderPlace>();
    place->path = P("f") + Widen(std::to_string(n).c_str());
    return FolderRef(place);
  };
  FolderRef folder = folderOf(0);
  auto add = [&](FolderRef in, const PathString& name) {
    files.Add(in, name, static_cast<int64_t>(added.size()));
    added.push_back(FileEntry{{in, name}, static_cast<int64_t>(added.size())});
  };
  auto popAndCheck = [&](size_t* next) {
    FileEntry entry;
    ASSERT_TRUE(files.Pop(&entry));
    EXPECT_EQ(entry.Path(), added[*next].Path());
    EXPECT_EQ(entry.size, added[*next].size);
    EXPECT_EQ(entry.folder, added[*next].folder);
    ++*next;
  };
  size_t next = 0;
  add(folder, P("only"));
  popAndCheck(&next);  // the list and its one block are empty now
  for (int i = 0; i < 3000; ++i) {
    if (i % 700 == 0) folder = folderOf(i);
    add(i % 900 == 0 ? nullptr : folder, P("name-") + Widen(std::to_string(i).c_str()));
  }
  add(folder, PathString(40000, 'n'));  // longer than a block
  add(folder, P("after"));
  const FileRecord& last = files.entries().back();
  for (int i = 0; i < 1500; ++i) popAndCheck(&next);
  for (int i = 0; i < 500; ++i) add(folderOf(5), P("late-") + Widen(std::to_string(i).c_str()));
  EXPECT_EQ(last.Path(), P("f2800") + kPathSeparator + P("after"));
  while (next < added.size()) popAndCheck(&next);
  EXPECT_EQ(files.Count(), 0);
}

TEST(PairListTest, CountsNeverFallAndPeekStaysAtTheEndUntilRewound) {
  PairList pairs;
  pairs.Add(P("k1"), P("r1"), 100);
  pairs.Add(P("k2"), P("r2"), 50);
  PathBuffer keep, replace;
  int64_t size = 0;
  ASSERT_TRUE(pairs.PeekNext(&keep, &replace, &size));
  ASSERT_TRUE(pairs.PeekNext(&keep, &replace, &size));
  EXPECT_EQ(replace.str(), P("r2"));
  keep.Assign(P("untouched"));
  EXPECT_FALSE(pairs.PeekNext(&keep, &replace, &size));
  EXPECT_FALSE(pairs.PeekNext(&keep, &replace, &size));
  EXPECT_EQ(keep.str(), P("untouched"));

  ASSERT_TRUE(pairs.Pop(&keep, &replace, &size));
  EXPECT_EQ(keep.str(), P("k1"));
  EXPECT_EQ(replace.str(), P("r1"));
  EXPECT_EQ(size, 100);
  EXPECT_EQ(pairs.Count(), 1);
  EXPECT_EQ(pairs.pairCount, 2);
  EXPECT_EQ(pairs.totalBytes, 150);
  ASSERT_TRUE(pairs.PeekNext(&keep, &replace, &size));  // the Pop rewound the cursor
  EXPECT_EQ(keep.str(), P("k2"));
}

// Everything a pair carries, its folders by address, as one text to compare.
PathString Describe(const PairEntry& pair) {
  auto number = [](auto n) { return Widen(std::to_string(n).c_str()); };
  auto file = [&](const FileName& file) {
    return number(reinterpret_cast<uintptr_t>(file.folder.get())) + P(":") + file.Path() + P(" ");
  };
  auto stamp = [&](const FileStamp& stamp) {
    return number(stamp.identity.volume) + P("/") + number(stamp.identity.index) + P("/") +
           number(stamp.size) + P("/") + number(stamp.lastWriteTime) + P("/") +
           number(stamp.changeTime) + P(" ");
  };
  PathString text = file(pair.keep) + file(pair.replace) + number(pair.size) + P(" ") +
                    stamp(pair.stamps.keep) + stamp(pair.stamps.replace) +
                    (pair.sharesData ? P("shares ") : P("apart ")) +
                    (pair.differentOwners ? P("owners ") : P(""));
  for (const FileName& other : pair.otherNames) text += file(other);
  return text;
}

// The list keeps a pair as a record that points to its names in shared blocks and to its folders
// in runs of pairs, and holds the rare parts apart; all of it is released as pairs are popped.
// The test keeps no reference to a folder it is done with, so that one released early is one
// read after it was freed. Every pair must come out as it went in, through every way out.
TEST(PairListTest, PairsComeOutAsAddedAcrossNameBlocksFolderRunsAndLaterAdds) {
  struct Added {
    PathString described;
    PathString keepPath;
    PathString replacePath;
    int64_t size;
    bool differentOwners;
  };
  PairList pairs;
  std::deque<Added> waiting;
  int64_t totalBytes = 0;
  auto text = [](const char* prefix, int n) {
    return P(prefix) + Widen(std::to_string(n).c_str());
  };
  auto folder = [&](const char* prefix, int n) {
    auto place = std::make_shared<FolderPlace>();
    place->path = text(prefix, n);
    return FolderRef(place);
  };
  FolderRef keepFolder;
  FolderRef replaceFolder;
  auto add = [&](int i) {
    // The kept and the replaced files' folders change at other pairs; a volume that changes
    // within a folder's run, a stamp whose size is not the pair's.
    if (i % 300 == 0) keepFolder = folder("keep", i);
    if (i % 170 == 0) replaceFolder = folder("replace", i);
    const int64_t size = 1000 + i;
    const uint64_t n = static_cast<uint64_t>(i);
    PairEntry pair;
    if (i % 450 == 7) {
      pair = PairEntry{{nullptr, text("kept-path-", i)},
                       {nullptr, text("replaced-path-", i)},
                       size,
                       PairStamps(),
                       {}};
      pairs.Add(pair.keep.name, pair.replace.name, size);
    } else {
      pair.keep = FileName{keepFolder, i == 2500 ? PathString(20000, 'n') : text("k-", i)};
      pair.replace = FileName{i % 211 == 0 ? nullptr : replaceFolder, text("replaced-", i)};
      pair.size = size;
      pair.stamps.keep = FileStamp{{1, 2 * n}, size, 3 * n, 4 * n};
      pair.stamps.replace = FileStamp{
          {i % 250 < 3 ? 9u : 1u, 2 * n + 1}, i % 333 == 5 ? size + 1 : size, 5 * n, 6 * n};
      if (i % 97 == 3) {
        pair.otherNames = {FileName{replaceFolder, text("other-", i)},
                           FileName{nullptr, text("other-path-", i)}};
      }
      pair.sharesData = i % 5 == 0;
      // Among pairs with other names and without, so that each finds its own rare part.
      pair.differentOwners = i % 89 == 3 || (i % 97 == 3 && i % 2 == 0);
      pairs.Add(pair);
    }
    waiting.push_back(
        Added{Describe(pair), pair.keep.Path(), pair.replace.Path(), size, pair.differentOwners});
    totalBytes += size;
  };
  PathBuffer keep;
  PathBuffer replace;
  int64_t size = 0;
  auto peekAndCheck = [&](size_t at) {
    bool differentOwners = !waiting[at].differentOwners;
    ASSERT_TRUE(pairs.PeekNext(&keep, &replace, &size, &differentOwners));
    EXPECT_EQ(keep.str(), waiting[at].keepPath);
    EXPECT_EQ(replace.str(), waiting[at].replacePath);
    EXPECT_EQ(size, waiting[at].size);
    EXPECT_EQ(differentOwners, waiting[at].differentOwners) << at;
  };
  PairEntry popped;  // reused, as the passes do
  auto popAndCheck = [&](int i) {
    if (i % 7 == 0) {
      ASSERT_TRUE(pairs.Pop(&keep, &replace, &size));
      EXPECT_EQ(keep.str(), waiting.front().keepPath) << i;
      EXPECT_EQ(replace.str(), waiting.front().replacePath) << i;
      EXPECT_EQ(size, waiting.front().size) << i;
    } else {
      ASSERT_TRUE(pairs.Pop(&popped));
      EXPECT_EQ(Describe(popped), waiting.front().described) << i;
    }
    waiting.pop_front();
  };

  add(0);
  popAndCheck(0);  // the list and its one block of names are empty now
  for (int i = 1; i < 2000; ++i) add(i);
  for (size_t at = 0; at < 10; ++at) peekAndCheck(at);
  for (int i = 1; i < 1200; ++i) {
    popAndCheck(i);
    if (i % 100 == 0) {
      peekAndCheck(0);  // a Pop rewinds the cursor to the new first pair
      peekAndCheck(1);
    }
  }
  for (int i = 2000; i < 3000; ++i) add(i);
  keepFolder = nullptr;
  replaceFolder = nullptr;
  for (size_t at = 0; at < waiting.size(); ++at) peekAndCheck(at);
  keep.Assign(P("untouched"));
  EXPECT_FALSE(pairs.PeekNext(&keep, &replace, &size));
  EXPECT_EQ(keep.str(), P("untouched"));
  for (int i = 1200; i < 3000; ++i) popAndCheck(i);

  EXPECT_EQ(pairs.Count(), 0);
  EXPECT_EQ(pairs.pairCount, 3000);
  EXPECT_EQ(pairs.totalBytes, totalBytes);
  PairEntry untouched{{nullptr, P("kept")}, {nullptr, P("replaced")}, 7, PairStamps(), {}, true};
  EXPECT_FALSE(pairs.Pop(&untouched));
  EXPECT_EQ(Describe(untouched), P("0:kept 0:replaced 7 0/0/0/0/0 0/0/0/0/0 shares "));
}

TEST(PathBufferTest, APathThatDoesNotFitIsRefusedWholeNotCut) {
  PathBuffer buffer;
  EXPECT_TRUE(buffer.Assign(PathString(kPathCapacity - 1, 'a')));
  EXPECT_EQ(buffer.length(), kPathCapacity - 1);
  EXPECT_FALSE(buffer.Assign(PathString(kPathCapacity, 'a')));
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace ostrabel
