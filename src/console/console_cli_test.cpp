// The console as a user meets it: a terminal shows the lines a redirected run writes, names
// outside ASCII included.
#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

TEST(ConsoleCliTest, ATerminalShowsWhatARedirectedRunWrites) {
  // Greek, Cyrillic and CJK letters, which no single Windows code page holds.
  TempTree tree;
  const std::string folder = "\xce\xa9-\xd0\x96-\xe5\x90\x8d";
  tree.Write(folder + "/\xd1\x84.bin", Pattern(1500, 1));
  tree.Write(folder + "/\xd0\xba.bin", Pattern(1500, 1));
  const std::vector<std::string> arguments{"/d", Native(tree / folder)};

  CliResult redirected = RunCli(arguments);
  ASSERT_EQ(redirected.exitCode, 0);
  ASSERT_EQ(redirected.err, "");
  ASSERT_NE(redirected.out.find("Found file \"\xd1\x84.bin\""), std::string::npos)
      << redirected.out;
  CliResult terminal = RunCliOnTerminal(arguments);
  EXPECT_EQ(terminal.exitCode, 0);
  // Only the compare time can differ between two runs.
  auto withoutTimes = [](std::string text) {
    size_t at = text.find("    file compare took ");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at);
    return text;
  };
  EXPECT_EQ(withoutTimes(terminal.out), withoutTimes(redirected.out));
}

}  // namespace
}  // namespace ostrabel
