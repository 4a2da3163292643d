// The analysis's total against what the pass after it frees, over the fake file system: for each
// shape of a tree, the "possible" of the search is the pass's closing total.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "fake_file_system.h"
#include "link/share.h"
#include "link_world.h"
#include "run_harness.h"

namespace ostrabel {
namespace {

// The number that follows `before` in `text`, -1 when `before` is not there.
int64_t NumberAfter(const PathString& text, const char* before) {
  const PathString wanted = Widen(before);
  const size_t at = text.find(wanted);
  if (at == PathString::npos) return -1;
  int64_t number = 0;
  // Stops at the first character that is not a digit, so "3000 bytes" gives 3000. A phrase with no
  // digit after it gives 0, not -1.
  for (size_t i = at + wanted.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    number = number * 10 + (text[i] - '0');
  }
  return number;
}

// One tree and the totals both tests expect of it. The two totals differ where linking is held
// back by names or owners but sharing, which leaves the names alone, is not.
struct Shape {
  const char* name;
  // Fills the folder "d" of `fake`.
  std::function<void(FakeFileSystem& fake)> make;
  int64_t linked;  // what linking frees
  int64_t shared;  // what sharing frees; -1 where the fake cannot tell
  // A line the listing holds, or null.
  const char* listed = nullptr;
};

constexpr int64_t kSize = 3000;

// The lambdas hold `bytes` by value because they run after this function has returned. Every file
// gets the same content, so within a shape all files are duplicates and one set of data has to
// stay.
std::vector<Shape> Shapes() {
  const std::string bytes(kSize, 'x');
  return {
      {"two copies",
       [bytes](FakeFileSystem& fake) {
         fake.AddFile(In("a"), bytes);
         fake.AddFile(In("b"), bytes);
       },
       kSize, kSize},
      {"a chain of three copies",
       [bytes](FakeFileSystem& fake) {
         // Three sets of data become one, so two are freed: 6000 bytes.
         for (const char* name : {"a", "b", "c"}) fake.AddFile(In(name), bytes);
       },
       2 * kSize, 2 * kSize},
      {"two files of three names each, all in the run",
       [bytes](FakeFileSystem& fake) {
         fake.AddFile(In("f"), bytes);
         fake.AddFile(In("g"), bytes);
         // Six names, but only two sets of data. One set is freed once all three of its names have
         // moved to the other, so the total is 3000 and not a multiple for each name.
         for (const char* name : {"f2", "f3"}) fake.AddHardLink(In("f"), In(name));
         for (const char* name : {"g2", "g3"}) fake.AddHardLink(In("g"), In(name));
       },
       kSize, kSize},
      {"a copy that keeps a name outside the run",
       [bytes](FakeFileSystem& fake) {
         fake.AddFile(In("a"), bytes);
         fake.AddFile(In("b"), bytes);
         // This name lies outside "d", the only folder queued. Linking "b" away would leave the
         // data held by "outside" and free nothing, while sharing works on the data itself and
         // frees all 3000.
         fake.AddHardLink(In("b"), Widen("outside"));
       },
       0, kSize},
      {"a file of two names between two copies",
       [bytes](FakeFileSystem& fake) {
         fake.AddFile(In("a"), bytes);
         fake.AddFile(In("b"), bytes);
         // The second name adds no data: four names stand for three sets, and two of them go.
         fake.AddHardLink(In("b"), In("b1"));
         fake.AddFile(In("c"), bytes);
       },
       2 * kSize, 2 * kSize},
      {"copies of two owners",
       [bytes](FakeFileSystem& fake) {
         fake.AddFile(In("a"), bytes);
         fake.AddFile(In("b"), bytes);
         // Set after AddFile, so that the two copies differ in nothing but the owner. Linking must
         // refuse the pair and say so, hence the expected line.
         fake.Find(In("b"))->owner = 7;
       },
       0, kSize, "belong to different owners, not linking."},
      {"a sparse copy",
       [bytes](FakeFileSystem& fake) {
         fake.AddFile(In("a"), bytes);
         fake.AddFile(In("b"), bytes);
         // Linking must count the 512 bytes that can be freed, not the length of 3000.
         fake.Find(In("b"))->freeable = 512;
       },
       // The fake's share counts a copy's size, not its blocks: the real file systems' tests
       // hold that case.
       512, -1},
  };
}

TEST(ForecastTest, TheAnalysisCountsWhatTheLinkingPassFrees) {
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    // A new fake for each shape, since linking changes the tree.
    FakeFileSystem fake;
    shape.make(fake);
    LinkWorld world(fake);
    world.scanOptions.includeSmall = true;
    // The forecast depends on this choice: for copies of two owners it must be 0 here and 3000 in
    // the sharing test.
    world.options.savings = SavingsPass::kLinking;
    world.folderQueue.Add(Widen("d"));
    ConsoleCapture capture;
    world.ScanFolders();
    world.FindDuplicates();
    world.ListDuplicates();
    // Linking runs last, so the forecast comes from a tree no pass has touched.
    world.LinkDuplicates();
    // Expected totals are never negative here, so a missing phrase, read as -1, fails even where
    // the total is 0.
    EXPECT_EQ(NumberAfter(capture.out, "savings of "), shape.linked) << capture.out;
    EXPECT_EQ(NumberAfter(capture.out, "Hard linking done, "), shape.linked) << capture.out;
    if (shape.listed != nullptr) {
      EXPECT_NE(capture.out.find(Widen(shape.listed)), PathString::npos) << capture.out;
    }
  }
}

TEST(ForecastTest, TheAnalysisOfASharingRunCountsWhatSharingFrees) {
  std::vector<Shape> shapes = Shapes();
  const std::string bytes(kSize, 'x');
  // Added to this test's own list, so its `linked` value is never read.
  shapes.push_back({"copies that share their data already",
                    [bytes](FakeFileSystem& fake) {
                      fake.AddFile(In("a"), bytes);
                      fake.AddFile(In("b"), bytes);
                      FakeFileSystem::Data* a = fake.Find(In("a"));
                      FakeFileSystem::Data* b = fake.Find(In("b"));
                      // Set on both sides, each naming the other's index, so the relation holds
                      // whichever copy is asked.
                      a->sharesWith.insert(b->index);
                      b->sharesWith.insert(a->index);
                    },
                    0, 0});
  for (const Shape& shape : shapes) {
    // Leaves out the sparse copy, whose -1 would otherwise match a phrase that is not there.
    if (shape.shared < 0) continue;
    SCOPED_TRACE(shape.name);
    FakeFileSystem fake;
    shape.make(fake);
    SearchWorld world(fake);
    world.scanOptions.includeSmall = true;
    world.options.savings = SavingsPass::kSharing;
    world.options.placesFirst = true;
    world.folderQueue.Add(Widen("d"));
    ConsoleCapture capture;
    world.ScanFolders();
    world.FindDuplicates();
    // Built after the search because it takes the pairs from `world.pairList`, and it reports
    // through the same reporter, so both totals land in `capture`.
    SharePass(fake, world.reporter, world.pairList).ShareDuplicates();
    EXPECT_EQ(NumberAfter(capture.out, "savings of "), shape.shared) << capture.out;
    EXPECT_EQ(NumberAfter(capture.out, "Sharing data done, "), shape.shared) << capture.out;
    // Sharing has no owners' rule.
    EXPECT_EQ(capture.out.find(Widen("different owners")), PathString::npos);
  }
}

}  // namespace
}  // namespace ostrabel
