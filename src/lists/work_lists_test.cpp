#include "lists/work_lists.h"

#include <gtest/gtest.h>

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

TEST(PathBufferTest, APathThatDoesNotFitIsRefusedWholeNotCut) {
  PathBuffer buffer;
  EXPECT_TRUE(buffer.Assign(PathString(kPathCapacity - 1, 'a')));
  EXPECT_EQ(buffer.length(), kPathCapacity - 1);
  EXPECT_FALSE(buffer.Assign(PathString(kPathCapacity, 'a')));
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace ostrabel
