// The long options, their values and "--", as a user meets them on both platforms: each long name
// does what its switch does, values come after "=" or as the next argument, and every option
// that is not one, or not well formed, ends the run with a line that names it.
#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

const char kIllegal[] = "ERROR: Illegal Command line option! Use /? to see valid options!\n";
const char kNoFolder[] =
    "ERROR: You need to specify at least one folder to process!\nUse /? to see valid options!\n";
const char kVersionLine[] = "Version 1.2a - (c) 2026 the Ostrabel authors\n";
const char kBanner[] = "Ostrabel\nVersion 1.2a - (c) 2026 the Ostrabel authors\n\n";

std::string Missing(const std::string& folder) {
  return "ERROR: Specified directory \"" + folder + "\" does not exist\n";
}

// `text` with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `text` without its lines that tell how long a comparison took, which no two runs share.
std::string Untimed(const std::string& text) {
  std::string kept;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.find("file compare took", at) >= end) kept.append(text, at, end - at);
    at = end;
  }
  return kept;
}

// A small tree with pairs of every kind the switches choose among: big and small, hidden, in a
// subfolder.
void WriteTree(const TempTree& tree) {
  tree.Write("a/one", std::string(3000, 'a'));
  tree.Write("a/two", std::string(3000, 'a'));
  tree.Write("a/small1", "tiny");
  tree.Write("a/small2", "tiny");
  tree.Write("a/.hidden", std::string(3000, 'a'));
  tree.Write("a/sub/three", std::string(3000, 'a'));
}

TEST(LongOptionsTest, EachLongNameDoesWhatItsSwitchDoes) {
  const std::pair<const char*, const char*> switches[] = {
      {"/a", "--attributes"}, {"/c", "--clone"},     {"/d", "--debug"},  {"/h", "--hidden"},
      {"/j", "--junctions"},  {"/l", "--link"},      {"/m", "--small"},  {"/o", "--list"},
      {"/q", "--quiet"},      {"/r", "--recursive"}, {"/s", "--system"}, {"/t", "--times"},
      {"/v", "--verbose"},    {"/x", "--json"},
  };
  for (const auto& [letter, name] : switches) {
    // A tree of its own for each run, since /l changes it; /o and /r show what the scan took.
    CliResult results[2];
    std::vector<std::string> disks[2];
    const char* forms[] = {letter, name};
    for (int form = 0; form < 2; ++form) {
      TempTree tree;
      WriteTree(tree);
      const std::string folder = Native(tree / "a");
      CliResult result = RunCli({"/r", "/o", forms[form], folder});
      // The JSON lines of /x write each backslash of a Windows path twice.
      const std::string inJson = Replaced(folder, "\\", "\\\\");
      result.out = Untimed(Replaced(Replaced(result.out, folder, "<folder>"), inJson, "<folder>"));
      result.err = Replaced(result.err, folder, "<folder>");
      results[form] = result;
      disks[form] = tree.List();
      if (form == 0) {
        EXPECT_NE(result.exitCode, 255) << letter << "\n" << result.err;
      }
    }
    EXPECT_EQ(results[1].exitCode, results[0].exitCode) << name;
    EXPECT_EQ(results[1].out, results[0].out) << name;
    EXPECT_EQ(results[1].err, results[0].err) << name;
    EXPECT_EQ(disks[1], disks[0]) << name;
  }
}

TEST(LongOptionsTest, HelpAndVersionAreRequestsMetOnBothPlatforms) {
  TempTree tree;
  const std::string folder = Native(tree.path());
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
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
      {{"--quiet", "--version"}, ""},
  };
  for (const Case& c : cases) {
    CliResult result = RunCli(c.arguments);
    std::string shown = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.exitCode, 0) << shown;
    EXPECT_EQ(result.out, c.out) << shown;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST(LongOptionsTest, ValuesComeAfterAnEqualsSignOrAsTheNextArgument) {
  TempTree tree;
  WriteTree(tree);
  const std::string folder = Native(tree / "a");
  const std::vector<std::string> cases[] = {
      {"--exclude=*.tmp", folder},
      {"--exclude", "*.tmp", folder},
      {"--exclude", "*.tmp", "--exclude=sub/*", "--exclude", "[ab]?", folder},
      {folder, "--min-size", "0"},
      {folder, "--min-size=1", "--max-size=4K"},
      {"--max-size", "8388607T", folder},
      {"--min-size=1k", "--max-size=1m", "--max-size=2g", "--max-size", "3t", folder},
      {"--min-size=2K", "--max-size=2048", folder},
      // The next argument is the value, whatever it begins with.
      {"--exclude", "-x", folder},
      {"--exclude", "--", folder},
  };
  for (const std::vector<std::string>& arguments : cases) {
    CliResult result = RunCli(arguments);
    std::string shown = ::testing::PrintToString(arguments);
    EXPECT_EQ(result.exitCode, 0) << shown;
    EXPECT_EQ(result.out.rfind(kBanner, 0), 0u) << shown << "\n" << result.out;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST(LongOptionsTest, AValueIsNeverTakenForASwitchOrAFolder) {
  TempTree tree;
  WriteTree(tree);
  const std::string folder = Native(tree / "a");
  // "/r" is the pattern here, so the run does not walk "sub".
  CliResult patternR = RunCli({"--exclude", "/r", "/o", folder});
  CliResult plain = RunCli({"/o", folder});
  EXPECT_EQ(patternR.exitCode, 0) << patternR.err;
  EXPECT_EQ(patternR.out, plain.out);
  EXPECT_EQ(patternR.out.find("three"), std::string::npos) << patternR.out;
  // A folder after a value option is its value: no folder is left.
  CliResult folderAsValue = RunCli({"--exclude", folder});
  EXPECT_EQ(folderAsValue.exitCode, 255);
  EXPECT_EQ(folderAsValue.err, kNoFolder);
}

TEST(LongOptionsTest, AnOptionThatIsNoneOrIsMalformedIsNamed) {
  TempTree tree;
  const std::string folder = Native(tree.path());
  const std::string notAnOption = "\" is not an option.\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string why;  // the line after the illegal-option line
  } cases[] = {
      {{"--recursiv", folder}, "\"--recursiv" + notAnOption},
      {{folder, "--RECURSIVE"}, "\"--RECURSIVE" + notAnOption},
      {{"---recursive", folder}, "\"---recursive" + notAnOption},
      {{"--HELP"}, "\"--HELP" + notAnOption},
      {{"--hel"}, "\"--hel" + notAnOption},
      {{"--helpx"}, "\"--helpx" + notAnOption},
      {{"-help"}, "\"-help" + notAnOption},
      {{"--=x", folder}, "\"--=x" + notAnOption},
      {{"--exclude*", folder}, "\"--exclude*" + notAnOption},
      {{folder, "-V"}, "\"-V" + notAnOption},
      {{folder, "-lv"}, "\"-lv" + notAnOption},
      {{"--version=1"}, "\"--version=1\": --version takes no value.\n"},
      {{"--help="}, "\"--help=\": --help takes no value.\n"},
      {{"--quiet=yes", folder}, "\"--quiet=yes\": --quiet takes no value.\n"},
      {{folder, "--exclude"},
       "\"--exclude\" needs a value: --exclude=PATTERN or --exclude PATTERN.\n"},
      {{folder, "--max-size"},
       "\"--max-size\" needs a value: --max-size=SIZE or --max-size SIZE.\n"},
      {{"--exclude=", folder}, "\"\" is not a valid PATTERN for --exclude.\n"},
      {{"--exclude", "", folder}, "\"\" is not a valid PATTERN for --exclude.\n"},
      {{"--min-size=", folder}, "\"\" is not a valid SIZE for --min-size.\n"},
      {{"--min-size", "12X", folder}, "\"12X\" is not a valid SIZE for --min-size.\n"},
      {{"--min-size", "-1", folder}, "\"-1\" is not a valid SIZE for --min-size.\n"},
      {{"--min-size", "+1", folder}, "\"+1\" is not a valid SIZE for --min-size.\n"},
      {{"--min-size", " 1", folder}, "\" 1\" is not a valid SIZE for --min-size.\n"},
      {{"--min-size", "1.5K", folder}, "\"1.5K\" is not a valid SIZE for --min-size.\n"},
      {{"--max-size=10KB", folder}, "\"10KB\" is not a valid SIZE for --max-size.\n"},
      {{"--max-size=K", folder}, "\"K\" is not a valid SIZE for --max-size.\n"},
      {{"--max-size=8388608T", folder}, "\"8388608T\" is not a valid SIZE for --max-size.\n"},
      {{"--max-size=9223372036854775808", folder},
       "\"9223372036854775808\" is not a valid SIZE for --max-size.\n"},
  };
  for (const Case& c : cases) {
    CliResult result = RunCli(c.arguments);
    std::string shown = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.exitCode, 255) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_EQ(result.err, kIllegal + c.why) << shown;
  }
}

TEST(LongOptionsTest, ASmallestSizeAboveTheLargestIsRefused) {
  TempTree tree;
  CliResult result = RunCli({"--min-size=2K", "--max-size", "2047", Native(tree.path())});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ERROR: --min-size is larger than --max-size: no file could be a candidate (2048 bytes "
            "at least, 2047 at most).\n");
}

TEST(LongOptionsTest, AfterTwoDashesEveryArgumentIsAFolder) {
  TempTree tree;
  tree.Mkdir("-dash");
  tree.Mkdir("--");
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string err;  // the banner is on standard output where it is empty
  } cases[] = {
      {{"--", "-dash"}, 0, ""},
      {{"/q", "--", "--", "-dash"}, 0, ""},
      {{"-dash"}, 255, kIllegal + std::string("\"-dash\" is not an option.\n")},
      {{"--"}, 255, kNoFolder},
      {{"-dash", "--"}, 255, kIllegal + std::string("\"-dash\" is not an option.\n")},
      {{"--", "-x"}, 255, Missing("-x")},
      {{"--", "--help"}, 255, Missing("--help")},
      {{"--", "/q"}, 255, Missing("/q")},
      {{"--", "-dash", "/?"}, 255, Missing("/?")},
  };
  for (const Case& c : cases) {
    CliResult result = RunCli(c.arguments, tree.path());
    std::string shown = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << shown;
    EXPECT_EQ(result.err, c.err) << shown;
    if (c.exitCode == 0 && c.arguments[0] != "/q") {
      EXPECT_EQ(result.out.rfind(kBanner, 0), 0u) << shown << "\n" << result.out;
    }
  }
}

TEST(LongOptionsTest, AnErrorBeforeThemEndsTheRunFirst) {
  TempTree tree;
  const std::string missing = Native(tree / "missing");
  for (const char* option : {"--help", "--version", "--min-size=x"}) {
    CliResult result = RunCli({missing, option});
    EXPECT_EQ(result.exitCode, 255) << option;
    EXPECT_EQ(result.out, "") << option;
    EXPECT_EQ(result.err, Missing(missing)) << option;
  }
}

}  // namespace
}  // namespace ostrabel
