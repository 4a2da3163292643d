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
      {"sharing their data", true, content, ContentMatch::kEqual, false},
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

}  // namespace
}  // namespace ostrabel
