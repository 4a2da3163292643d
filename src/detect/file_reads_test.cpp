// The reads ahead over the fake: files that share their data are equal without a read.
#include "detect/file_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "console/format.h"
#include "fake_file_system.h"
#include "fault_injection.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }

// Puts the files "a" and "b" with these contents in the folder "d" of `fake`, where with
// `shared` they share their data, and lists both with 100000 bytes.
void ListTwoFiles(FakeFileSystem& fake, const std::string& a, const std::string& b, bool shared,
                  FileList* listed) {
  fake.AddFile(P("d") + kPathSeparator + P("a"), a);
  fake.AddFile(P("d") + kPathSeparator + P("b"), b);
  auto folder = std::make_shared<FolderPlace>();
  folder->path = P("d");
  folder->rootLength = 1;
  if (shared) {
    int64_t bytes = 0;
    FolderHandle d = fake.OpenFolder(*folder);
    ASSERT_TRUE(fake.ShareIn(d, P("a"), d, P("b"), 100000, &bytes));
    fake.CloseFolder(d);
  }
  listed->Add(folder, P("a"), 100000);
  listed->Add(folder, P("b"), 100000);
}

TEST(SameContentTest, FilesThatShareTheirDataAreEqualWithoutARead) {
  const std::string content(100000, 'x');
  struct Case {
    const char* name;
    bool shared;
    std::string second;
    ContentMatch match;
    bool read;
  } cases[] = {
      {"sharing their data", true, content, ContentMatch::kShared, false},
      {"equal, each with data of its own", false, content, ContentMatch::kEqual, true},
      {"different", false, std::string(100000, 'y'), ContentMatch::kDifferent, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fake;
    FileList listed;
    ListTwoFiles(fake, content, c.second, c.shared, &listed);
    FaultInjectingFileSystem faults(fake);
    const FileRecord& a = listed.entries()[0];
    const FileRecord& b = listed.entries()[1];
    FileInformation infoA;
    FileInformation infoB;
    std::vector<uint8_t> scratch(2 * kSameContentChunk);
    EXPECT_EQ(SameContent(faults, a, b, 100000, &infoA, &infoB, scratch.data()), c.match);
    EXPECT_EQ(faults.calls(FsCall::kBatchRead) > 0, c.read);
  }
}

// Each file of a run is compared with the one before it and read once, whatever its neighbours
// are: equal, different, missing, of another size, unreadable part way, or sharing their data.
TEST(SameContentAlongTest, EachFileIsComparedWithTheOneBeforeItAndReadOnce) {
  const std::string a(100000, 'a');
  std::string b = a;
  b[70000] = 'b';
  FakeFileSystem fake;
  auto folder = std::make_shared<FolderPlace>();
  folder->path = P("d");
  folder->rootLength = 1;
  const char* names[] = {"a1",    "a2", "b1",  "a3", "missing", "a4",
                         "short", "a5", "bad", "a6", "s1",      "s2"};
  for (const char* name : names) {
    const std::string n = name;
    if (n == "missing") continue;
    fake.AddFile(P("d") + kPathSeparator + P(name), n == "b1"      ? b
                                                    : n == "short" ? a.substr(0, 99999)
                                                                   : a);
  }
  {
    int64_t shared = 0;
    FolderHandle d = fake.OpenFolder(*folder);
    ASSERT_TRUE(fake.ShareIn(d, P("s1"), d, P("s2"), 100000, &shared));
    fake.CloseFolder(d);
  }
  FaultInjectingFileSystem faults(fake);
  // The second read of "bad": eight files are read in each round until b1 differs, in the
  // second.
  faults.Arm(FsCall::kBatchRead, 14, 5);
  FileList listed;
  for (const char* name : names) listed.Add(folder, P(name), 100000);
  std::vector<const FileRecord*> entries;
  for (const FileRecord& entry : listed.entries()) entries.push_back(&entry);
  std::vector<FileInformation> infos(entries.size());
  std::vector<ContentMatch> matches(entries.size() - 1);
  std::vector<uint8_t> scratch(2 * kSameContentChunk);
  SameContentAlong(faults, entries.data(), entries.size(), 100000, infos.data(), matches.data(),
                   scratch.data());
  using M = ContentMatch;
  const std::vector<M> expected = {M::kEqual,   M::kDifferent, M::kDifferent, M::kUnknown,
                                   M::kUnknown, M::kUnknown,   M::kUnknown,   M::kUnknown,
                                   M::kUnknown, M::kEqual,     M::kShared};
  EXPECT_EQ(matches, expected);
  EXPECT_EQ(faults.calls(FsCall::kBatchOpen), static_cast<int>(entries.size()));
  // Once through each file as far as one of its pairs is compared, each read twice as long as
  // the one before: three reads (32 KiB, 64 KiB and the rest) of a1, a2, a6, s1; two of b1, a3,
  // a5 and bad; none of s2.
  EXPECT_EQ(faults.calls(FsCall::kBatchRead), 3 * 4 + 2 * 4);
}

// A part of a comparison reads and judges its own bytes alone: a difference elsewhere is for the
// other parts to find, and the files' sharing for the part at the start.
TEST(SameContentPartTest, APartComparesItsOwnBytesUntilItIsStopped) {
  const std::string a(100000, 'a');
  auto changedAt = [&a](size_t at) {
    std::string changed = a;
    changed[at] = 'b';
    return changed;
  };
  using M = ContentMatch;
  struct Case {
    const char* name;
    std::string second;
    bool shared;
    int64_t begin;
    int64_t end;
    bool stop;
    M match;
    int reads;
  } cases[] = {
      {"a difference before the part", changedAt(10), false, 40000, 80000, false, M::kEqual, 4},
      {"a difference in the part", changedAt(50000), false, 40000, 80000, false, M::kDifferent, 2},
      {"a difference after the part", changedAt(90000), false, 40000, 80000, false, M::kEqual, 4},
      {"of another size", a + "x", false, 40000, 80000, false, M::kUnknown, 0},
      {"the last part", changedAt(99999), false, 40000, 100000, false, M::kDifferent, 4},
      {"sharing their data, the first part", a, true, 0, 40000, false, M::kShared, 0},
      {"sharing their data, a later part", a, true, 40000, 80000, false, M::kEqual, 4},
      {"stopped", a, false, 40000, 80000, true, M::kUnknown, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fake;
    FileList listed;
    ListTwoFiles(fake, a, c.second, c.shared, &listed);
    FaultInjectingFileSystem faults(fake);
    FileInformation infoA;
    FileInformation infoB;
    std::vector<uint8_t> scratch(2 * kSameContentChunk);
    const std::atomic<bool> stop{c.stop};
    EXPECT_EQ(SameContentPart(faults, listed.entries()[0], listed.entries()[1], 100000, c.begin,
                              c.end, stop, &infoA, &infoB, scratch.data()),
              c.match);
    EXPECT_EQ(faults.calls(FsCall::kBatchRead), c.reads);
  }
}

}  // namespace
}  // namespace ostrabel
