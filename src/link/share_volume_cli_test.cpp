// Sharing data where the file system cannot: the temporary folder of these tests (ext4 on Linux,
// the host's file system under Wine, NTFS on Windows) clones no blocks.
#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

TEST(ShareVolumeCliTest, AVolumeThatCannotShareIsNamedOnceAndItsFilesStayAsTheyWere) {
  TempTree tree;
  const std::string a = std::string(3000, 'a');
  const std::string b = std::string(3000, 'b');
  tree.Write("a1", a);
  tree.Write("a2", a);
  tree.Write("b1", b);
  tree.Write("b2", b);
  CliResult result = RunCli({"/c", Native(tree.path())});
  EXPECT_EQ(result.err, "ERROR: The file system of \"" + Native(tree.path()) +
                            "\" cannot share data between files; its pairs are left as they "
                            "are.\n");
  EXPECT_NE(result.out.find("Sharing data of 2 duplicate files\n"), std::string::npos);
  EXPECT_NE(result.out.find("Sharing data done, 0 bytes freed.\n"), std::string::npos);
  // One pair met the volume's refusal; the other was not tried.
  size_t sharing = 0;
  for (size_t at = result.out.find("\nSharing " + Native(tree.path())); at != std::string::npos;
       at = result.out.find("\nSharing " + Native(tree.path()), at + 1)) {
    ++sharing;
  }
  EXPECT_EQ(sharing, 1u) << result.out;
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(tree.Inode("a1"), tree.Inode("a2"));
  EXPECT_NE(tree.Inode("b1"), tree.Inode("b2"));
}

}  // namespace
}  // namespace ostrabel
