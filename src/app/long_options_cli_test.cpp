// "--help" and "--version", which programs of the POSIX platform understand and Windows programs
// do not: a request met (exit code 0) on POSIX, an illegal option (-1) on Windows.
#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

const char kIllegal[] = "ERROR: Illegal Command line option! Use /? to see valid options!\n";
const char kVersionLine[] = "Version 1.2a - (c) 2026 the Ostrabel authors\n";

TEST(LongOptionsTest, HelpAndVersionAreRequestsMetOnPosixAndIllegalOnWindows) {
  TempTree tree;
  const std::string folder = Native(tree.path());
  struct Case {
    std::vector<std::string> arguments;
    std::string posixOut;  // with exit code 0; Windows gives the illegal-option error instead
  } cases[] = {
      {{"--help"}, HelpScreen()},
      {{"--version"}, kVersionLine},
      // Read in command-line order like every switch: the first ends the run.
      {{"--help", "--version"}, HelpScreen()},
      {{"--version", "--help"}, kVersionLine},
      {{"/r", folder, "--help"}, HelpScreen()},
      {{"--version", "/nonsense-never-read"}, kVersionLine},
      // At the level the switches before it set, as the help switch is.
      {{"/q", "--help"}, ""},
      {{"/q", "--version"}, ""},
  };
  for (const Case& c : cases) {
    CliResult result = RunCli(c.arguments);
    std::string shown = ::testing::PrintToString(c.arguments);
    if (WindowsTarget()) {
      EXPECT_EQ(result.exitCode, 255) << shown;
      EXPECT_EQ(result.out, "") << shown;
      EXPECT_EQ(result.err, kIllegal) << shown;
    } else {
      EXPECT_EQ(result.exitCode, 0) << shown;
      EXPECT_EQ(result.out, c.posixOut) << shown;
      EXPECT_EQ(result.err, "") << shown;
    }
  }
}

TEST(LongOptionsTest, OnlyTheExactWordsAreUnderstood) {
  TempTree tree;
  const std::string folder = Native(tree.path());
  const std::vector<std::string> cases[] = {
      {"--HELP"}, {"--Version"}, {"--hel"},       {"--helpx"},
      {"--"},     {"-help"},     {"--version=1"}, {folder, "--verbose"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    CliResult result = RunCli(arguments);
    std::string shown = ::testing::PrintToString(arguments);
    EXPECT_EQ(result.exitCode, 255) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, kIllegal) << shown;
  }
}

TEST(LongOptionsTest, AnErrorBeforeThemEndsTheRunFirst) {
  TempTree tree;
  const std::string missing = Native(tree / "missing");
  for (const char* option : {"--help", "--version"}) {
    CliResult result = RunCli({missing, option});
    EXPECT_EQ(result.exitCode, 255) << option;
    EXPECT_EQ(result.out, "") << option;
    EXPECT_EQ(result.err, "ERROR: Specified directory \"" + missing + "\" does not exist\n")
        << option;
  }
}

}  // namespace
}  // namespace ostrabel
