// The reads ahead over the fake: files that share their data are equal without a read.
#include "detect/file_reads.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/format.h"
#include "fake_file_system.h"
#include "fault_injection.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }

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
    fake.AddFile(P("d") + kPathSeparator + P("a"), content);
    fake.AddFile(P("d") + kPathSeparator + P("b"), c.second);
    auto folder = std::make_shared<FolderPlace>();
    folder->path = P("d");
    folder->rootLength = 1;
    if (c.shared) {
      int64_t shared = 0;
      FolderHandle d = fake.OpenFolder(*folder);
      ASSERT_TRUE(fake.ShareIn(d, P("a"), d, P("b"), 100000, &shared));
      fake.CloseFolder(d);
    }
    FaultInjectingFileSystem faults(fake);
    FileList listed;
    listed.Add(folder, P("a"), 100000);
    listed.Add(folder, P("b"), 100000);
    const FileRecord& a = listed.entries()[0];
    const FileRecord& b = listed.entries()[1];
    FileInformation infoA;
    FileInformation infoB;
    std::vector<uint8_t> scratch(2 * kSameContentChunk);
    EXPECT_EQ(SameContent(faults, a, b, 100000, &infoA, &infoB, scratch.data()), c.match);
    EXPECT_EQ(faults.calls(FsCall::kReadAt) > 0, c.read);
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
  // The second read of "bad": eight files are read in each round until b1 differs, in the third.
  faults.Arm(FsCall::kReadAt, 14, 5);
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
  EXPECT_EQ(faults.calls(FsCall::kOpenReading), static_cast<int>(entries.size()));
  // Once through each file as far as one of its pairs is compared: four reads (three chunks and
  // the rest) of a1, a2, a6, s1; three of b1, a3; two of a5 and bad; none of s2.
  EXPECT_EQ(faults.calls(FsCall::kReadAt), 4 * 4 + 3 * 2 + 2 * 2);
}

}  // namespace
}  // namespace ostrabel
