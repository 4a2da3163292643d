// The command line as a user meets it: exact output, streams and exit codes of the real program.
#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// Starts the program through RunCli with a list of arguments and holds its two streams and its
// exit code against texts spelled out here. Each test builds its own TempTree, so no state passes
// from one to the next. Paths inside a tree go through Native before they serve as arguments or
// appear in an expected error line. The expected errors come from kNoFolder, Illegal and Missing,
// so a change of wording in the program is matched in one place.
const char kNoFolder[] =
    "ERROR: You need to specify at least one folder to process!\nUse /? to see valid options!\n";
// The illegal-option error, naming `argument`.
std::string Illegal(const std::string& argument) {
  // The argument is quoted whole, with its switch character: for "-lv" the second line reads "-lv"
  // in quotes, not the first letter that was refused.
  return "ERROR: Illegal Command line option! Use /? to see valid options!\n\"" + argument +
         "\" is not an option.\n";
}
const char kBanner[] = "Ostrabel\nVersion 1.2a - (c) 2026 the Ostrabel authors\n\n";

// The same line is expected for a file, a wildcard and an empty argument: whatever cannot be
// searched as a folder counts as not existing.
std::string Missing(const std::string& folder) {
  return "ERROR: Specified directory \"" + folder + "\" does not exist\n";
}

struct ErrorCase {
  std::vector<std::string> arguments;
  std::string err;
};

// Standard output must stay empty, which shows that the arguments are read to the end before the
// banner is printed. The cases also fix that switch letters are case-sensitive, that switches
// without a folder are an error, and that the first error wins: a missing folder before "/?" gives
// the error, not the help.
TEST(CommandLineTest, CommandLineErrorsEndTheRunBeforeTheBanner) {
  TempTree tree;
  tree.Write("file.txt", "x");
  const std::string folder = Native(tree.path());
  const std::string missing = Native(tree / "missing");
  const std::string file = Native(tree / "file.txt");
  const std::string wildcard = Native(tree / "*");
  const ErrorCase cases[] = {
      {{}, kNoFolder},
      {{"/r", "/m", "-v"}, kNoFolder},
      {{"/L", folder}, Illegal("/L")},
      {{"/V", folder}, Illegal("/V")},
      {{folder, "-lv"}, Illegal("-lv")},
      {{folder, "-"}, Illegal("-")},
      {{folder, "/y"}, Illegal("/y")},
      {{"/r", folder, "/-"}, Illegal("/-")},
      {{folder, missing}, Missing(missing)},
      {{missing, "/?"}, Missing(missing)},
      {{file}, Missing(file)},
      {{wildcard}, Missing(wildcard)},
      {{""}, Missing("")},
      {{folder, ""}, Missing("")},
  };
  for (const ErrorCase& c : cases) {
    CliResult result = RunCli(c.arguments);
    std::string shown = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.exitCode, 255) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, c.err) << shown;
  }
}

// Help ends with 255, as an error does, but leaves standard error empty. Order decides the rest:
// "/q" before "/?" silences the screen, "/q" after it comes too late.
TEST(CommandLineTest, HelpScreenIsPrintedWhenReachedAndEndsTheRun) {
  TempTree tree;
  struct Case {
    std::vector<std::string> arguments;
    bool helpShown;
  } cases[] = {
      {{"/?"}, true},        {{"-?"}, true},
      {{"/?", "/q"}, true},  // /q is never reached
      {{"/q", "/?"}, false}, {{Native(tree.path()), "/?", "/nonsense-never-read"}, true},
  };
  for (const Case& c : cases) {
    CliResult result = RunCli(c.arguments);
    std::string shown = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.exitCode, 255) << shown;
    EXPECT_EQ(result.out, c.helpShown ? HelpScreen() : "") << shown;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST(CommandLineTest, AnAcceptedCommandLinePrintsTheBannerAndEndsWithZero) {
  TempTree tree;
  CliResult result = RunCli({Native(tree.path())});
  EXPECT_EQ(result.exitCode, 0);
  // A search with rfind from position 0 can match only at the very start, so this tests that the
  // output begins with the banner.
  EXPECT_EQ(result.out.rfind(kBanner, 0), 0u) << result.out;
  EXPECT_NE(result.out.find("Skipping real linking. To really create hard links, use the /l "
                            "switch.\n"),
            std::string::npos);
  EXPECT_EQ(result.err, "");
}

TEST(CommandLineTest, TheLastOfQuietVerboseAndDebugWins) {
  TempTree tree;
  // Both orders are run, so neither switch can win by rank: "/d" then "/q" prints nothing, "/q"
  // then "/d" brings the banner back.
  CliResult quiet = RunCli({"/d", "/q", Native(tree.path())});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  CliResult debug = RunCli({"/q", "/d", Native(tree.path())});
  EXPECT_EQ(debug.out.rfind(kBanner, 0), 0u) << debug.out;
}

TEST(CommandLineTest, SlashArgumentsLongerThanTwoCharactersAreFoldersWhereSlashBeginsPaths) {
  // On POSIX absolute paths begin with the switch character: "/" and "/tmp/x" are folders. On
  // Windows every argument that begins with "/" is a switch.
  TempTree tree;
  CliResult absolute = RunCli({"/q", Native(tree.path())});
  EXPECT_EQ(absolute.exitCode, 0);
  EXPECT_EQ(absolute.err, "");
  CliResult notThere = RunCli({"/lv"});
  EXPECT_EQ(notThere.exitCode, 255);
  // The same argument fails on both systems for different reasons: an unknown switch on Windows, a
  // folder that is not there on POSIX.
  EXPECT_EQ(notThere.err, WindowsTarget() ? Illegal("/lv") : Missing("/lv"));
}

TEST(CommandLineTest, AFolderGivenWithATrailingSeparatorIsAccepted) {
  TempTree tree;
  CliResult result = RunCli({"/q", Native(tree.path()) + Sep()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
}

TEST(CommandLineTest, AFolderNamedOutsideTheAnsiCodePageIsFound) {
  // Greek, Cyrillic and CJK letters: no single Windows code page holds them all.
  TempTree tree;
  const std::string name = "\xce\xa9mega-\xd0\x96-\xe5\x90\x8d\xe5\x89\x8d";
  tree.Mkdir(name);
  CliResult result = RunCli({Native(tree / name)});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.rfind(kBanner, 0), 0u) << result.out;
  // The name reaches the error line as it was given, in UTF-8 when the stream is a file.
  const std::string missing = Native(tree / (name + "-\xe2\x80\x94missing"));
  CliResult notThere = RunCli({missing});
  EXPECT_EQ(notThere.exitCode, 255);
  EXPECT_EQ(notThere.err, Missing(missing));
}

}  // namespace
}  // namespace ostrabel
