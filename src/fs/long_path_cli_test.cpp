// Paths far beyond the 260 characters of MAX_PATH, through the real program: a deep tree is
// listed, compared and linked as a shallow one is, and the Windows program hands every path to
// the system in its extended form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// `levels` folders of a hundred characters each, joined by "/".
std::string Chain(int levels) {
  std::string chain;
  for (int level = 0; level < levels; ++level) {
    chain += (chain.empty() ? "" : "/") + std::string(100, static_cast<char>('p' + level % 10));
  }
  return chain;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string NativeRelative(const std::string& relative) {
  std::string path;
  for (char c : relative) path += c == '/' ? Sep() : c;
  return path;
}

// The same files, each top folder's files put below `chains` of folders in the deep tree: a
// pair in "a" and one of its copies, another pair between "b" and "c", a file of its own.
struct TreeShape {
  std::string a;
  std::string b;
  std::string c;
};

void WriteTree(const TempTree& tree, const TreeShape& shape) {
  const std::string x = Pattern(3000, 31);
  const std::string y = Pattern(2000, 32);
  tree.Write(shape.a + "/x.bin", x);
  tree.Write(shape.b + "/x.bin", x);
  tree.Write(shape.c + "/x.bin", x);
  tree.Write(shape.b + "/y.bin", y);
  tree.Write(shape.c + "/y.bin", y);
  tree.Write(shape.c + "/z.bin", Pattern(2000, 33));
}

TEST(LongPathCliTest, ATreePast260And1000CharactersIsListedComparedAndLinkedAsAShallowOne) {
  // Files in "a" lie more than 300 characters deep, those in "b" and "c" more than 1,000.
  const TreeShape shallow{"a", "b", "c"};
  const TreeShape deep{"a/" + Chain(3), "b/" + Chain(10), "c/" + Chain(10)};
  TempTree shallowTree;
  TempTree deepTree;
  WriteTree(shallowTree, shallow);
  WriteTree(deepTree, deep);
  ASSERT_GT(Native(deepTree / deep.a).size(), 300u);
  ASSERT_GT(Native(deepTree / deep.b).size(), 1000u);

  CliResult shallowRun = RunCli({"/r", "/o", "/l", Native(shallowTree.path())});
  CliResult deepRun = RunCli({"/r", "/o", "/l", Native(deepTree.path())});
  EXPECT_EQ(deepRun.exitCode, 0);
  EXPECT_EQ(deepRun.err, "");
  ASSERT_NE(shallowRun.out.find("Hard linking done, 8000 bytes saved."), std::string::npos)
      << shallowRun.out;
  // The deep run's lines, with its chains of folders taken out, are the shallow run's.
  std::string lines = Replaced(deepRun.out, Native(deepTree.path()), "<tree>");
  lines = Replaced(lines, Sep() + NativeRelative(Chain(10)), "");
  lines = Replaced(lines, Sep() + NativeRelative(Chain(3)), "");
  EXPECT_EQ(lines, Replaced(shallowRun.out, Native(shallowTree.path()), "<tree>"));

  EXPECT_EQ(deepTree.Inode(deep.b + "/x.bin"), deepTree.Inode(deep.a + "/x.bin"));
  EXPECT_EQ(deepTree.Inode(deep.c + "/x.bin"), deepTree.Inode(deep.a + "/x.bin"));
  EXPECT_EQ(deepTree.Inode(deep.c + "/y.bin"), deepTree.Inode(deep.b + "/y.bin"));
  EXPECT_EQ(deepTree.List().size(), shallowTree.List().size() + 2 * 10 + 3) << "no backup left";
}

// The lines of a Wine trace that name `tree`, a folder of the tree's own name.
std::vector<std::string> TraceLinesNaming(const std::string& trace, const std::string& tree) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(at, end - at);
    if (line.find(tree) != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

TEST(LongPathCliTest, TheWindowsProgramHandsEveryPathToTheSystemInItsExtendedForm) {
  if (!WindowsTarget()) GTEST_SKIP() << "what the Windows program hands to the system";
  const TreeShape deep{"a/" + Chain(3), "b/" + Chain(10), "c/" + Chain(10)};
  TempTree tree;
  WriteTree(tree, deep);
  CliResult run = RunCliTracingWine({"/r", "/l", Native(tree.path())}, "trace+file");
  EXPECT_EQ(run.exitCode, 0);
  ASSERT_NE(run.out.find("Hard linking done, 8000 bytes saved."), std::string::npos) << run.out;

  // Wine shows each path a call was handed, its backslashes doubled. GetFullPathNameW, which
  // makes the extended form, takes the path as the program built it; every call that reaches
  // the disk must be handed the extended form. Links, renames and deletions name files in
  // folders held open, by their names alone, so they take no path at all.
  const std::string name = tree.path().substr(tree.path().rfind('/') + 1);
  const char* reaching[] = {"RtlDosPathNameToNtPathName_U_WithStatus", "CreateFileW"};
  for (const char* call : reaching) {
    SCOPED_TRACE(call);
    int seen = 0;
    for (const std::string& line : TraceLinesNaming(run.err, name)) {
      size_t at = line.find(std::string(":") + call + " ");
      if (at == std::string::npos) continue;
      ++seen;
      // The names the call was handed: L"\\\\?\\Z:\\..." as Wine writes \\?\Z:\...
      std::string handed = line.substr(at + strlen(call) + 2);
      if (handed.rfind("(", 0) == 0) handed.erase(0, 1);
      EXPECT_EQ(handed.rfind("L\"\\\\\\\\?\\\\Z:", 0), 0u) << line.substr(0, 200);
      EXPECT_EQ(handed.find("L\"Z:"), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_GT(seen, 0) << "no call seen";
  }
}

TEST(LongPathCliTest, ANamePastThePathBufferIsSkippedWithItsLineAndTheRestIsLinked) {
  if (!WindowsTarget()) {
    GTEST_SKIP() << "the POSIX layer hands Linux whole paths, which it takes up to 4,096 bytes";
  }
  // A folder named in 32,600 characters: its own files fit a path buffer of 32,767, a name of
  // 200 characters does not.
  TempTree tree;
  const std::string x = Pattern(3000, 34);
  const std::string longName(200, 'n');
  tree.Write("f1", x);
  tree.Write("f2", x);
  tree.Write(longName, x);
  std::string folder = Native(tree.path());
  while (folder.size() < 32600) folder += Sep() + std::string(".");

  CliResult run = RunCli({"/l", folder});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "ERROR: Path too long, skipping \"" + longName + "\" in \"" + folder + "\"\n");
  const std::string linking = "Linking " + folder + Sep() + "f1 and " + folder + Sep() + "f2\n";
  EXPECT_NE(run.out.find(linking), std::string::npos);
  EXPECT_NE(run.out.find("Hard linking done, 3000 bytes saved.\n"), std::string::npos);
  EXPECT_EQ(tree.Inode("f2"), tree.Inode("f1"));
  EXPECT_NE(tree.Inode(longName), tree.Inode("f1"));
  EXPECT_EQ(tree.List(), (std::vector<std::string>{"f1", "f2", longName}));
}

}  // namespace
}  // namespace ostrabel
