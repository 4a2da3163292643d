#include "lists/work_lists.h"

#include <gtest/gtest.h>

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
