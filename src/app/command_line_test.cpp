// What the command line leaves in the options: the values of --exclude, --min-size and
// --max-size as the scan gets them, and each long name's effect the same as its switch's.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/switches.h"
#include "fake_file_system.h"

namespace ostrabel {
namespace {

// Feeds argument lists to ParseCommandLine inside the test process, over a fake file system whose
// one added folder is "root", and inspects the Options it fills. The fixture's Parse starts from
// fresh options at each call, so a test can parse many command lines in turn and read options_
// after each. Refused sizes are given straight to ParseSize, and the switch table itself drives
// the comparison of letters with long names.
PathString P(const char* text) { return Widen(text); }

// Parse overwrites options_, so a result that is needed after the next call has to be copied
// first.
class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest() { fake_.AddFolder(P("root")); }

  // Parses "ostrabel" and `arguments` into options_, on a console whose lines err_ gets.
  ParseOutcome Parse(std::vector<PathString> arguments) {
    // The program name goes in before any pointer is taken, because an insertion can move the
    // strings and leave earlier pointers dangling. The list is a by-value parameter, so the
    // strings can be written to and live until the parse returns.
    arguments.insert(arguments.begin(), P("ostrabel"));
    std::vector<PathChar*> argv;
    for (PathString& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    Console console;
    console.Capture(&out_, &err_);
    options_ = Options();
    // The count comes from `arguments`, not from `argv`, whose closing null pointer is not an
    // argument.
    return ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), fake_, console,
                            &options_);
  }

  FakeFileSystem fake_;
  Options options_;
  PathString out_;
  PathString err_;
};

// The limit is the largest int64_t, 2^63 - 1. 8388607T is 2^63 - 2^40 and still fits; 8388608T is
// 2^23 * 2^40 = 2^63, one too many, and is refused.
TEST_F(CommandLineTest, SizesAreCountsOfBytesWithPowersOf1024) {
  struct Case {
    const char* text;
    int64_t size;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"1023", 1023},
      {"1K", 1024},
      {"1k", 1024},
      {"3M", 3 * 1048576LL},
      {"2G", 2 * 1073741824LL},
      {"5T", 5 * 1099511627776LL},
      {"0T", 0},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"8388607T", 8388607LL << 40},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Parse({P("--min-size"), P(c.text), P("root")}), ParseOutcome::kRun) << c.text;
    EXPECT_EQ(options_.scan.minSize, c.size) << c.text;
    // -1 means that no limit was given, which keeps it apart from a limit of 0, a valid size.
    EXPECT_EQ(options_.scan.maxSize, -1) << c.text;
    // The two options also cover both spellings, the value as the next argument and after "=",
    // with the folder once last and once first.
    ASSERT_EQ(Parse({P("root"), Widen("--max-size=") + P(c.text)}), ParseOutcome::kRun) << c.text;
    EXPECT_EQ(options_.scan.maxSize, c.size) << c.text;
    EXPECT_EQ(options_.scan.minSize, -1) << c.text;
  }
  const char* refused[] = {"",         "K",
                           "-1",       "+1",
                           "1 ",       " 1",
                           "1.0",      "1KB",
                           "1KK",      "1e3",
                           "0x10",     "9223372036854775808",
                           "8388608T", "99999999999999999999"};
  for (const char* text : refused) {
    int64_t size = 42;
    EXPECT_FALSE(ParseSize(P(text), &size)) << text;
    // The value set beforehand must survive: a refused text leaves the result untouched.
    EXPECT_EQ(size, 42) << text;
  }
}

TEST_F(CommandLineTest, ExclusionsAreKeptInTheirOrderAndTheLastSizeWins) {
  // The "-x" after "--exclude" is taken as its value, though by itself it would be read as a
  // switch. The minimum is given as 1K and then 2K, so 2048 remains.
  ASSERT_EQ(Parse({P("--exclude"), P("*.tmp"), P("root"), P("--exclude=a/b"), P("--min-size=1K"),
                   P("--exclude"), P("-x"), P("--min-size"), P("2K"), P("--max-size=1M")}),
            ParseOutcome::kRun)
      << err_;
  EXPECT_EQ(options_.scan.excludes, (std::vector<PathString>{P("*.tmp"), P("a/b"), P("-x")}));
  EXPECT_EQ(options_.scan.minSize, 2048);
  EXPECT_EQ(options_.scan.maxSize, 1048576);
  EXPECT_EQ(options_.folders, std::vector<PathString>{P("root")});
  EXPECT_EQ(err_, P(""));
  // Without them the scan keeps its own rule.
  ASSERT_EQ(Parse({P("/m"), P("root")}), ParseOutcome::kRun);
  EXPECT_TRUE(options_.scan.excludes.empty());
  EXPECT_EQ(options_.scan.minSize, -1);
  EXPECT_EQ(options_.scan.maxSize, -1);
  EXPECT_TRUE(options_.scan.includeSmall);
}

TEST_F(CommandLineTest, EachLongNameSetsWhatItsLetterSets) {
  for (const Switch& each : Switches()) {
    // A switch without a letter has nothing to compare with, and requests other than kOption are
    // left out because the parse is expected to end in kRun.
    if (each.letter == 0 || each.request != SwitchRequest::kOption) continue;
    const PathString letter = {static_cast<PathChar>('/'), static_cast<PathChar>(each.letter)};
    ASSERT_EQ(Parse({letter, P("root")}), ParseOutcome::kRun) << each.letter;
    // A copy, since the next Parse resets options_; byName below can be a reference because
    // nothing is parsed while it is in use.
    const Options byLetter = options_;
    ASSERT_EQ(Parse({P("--") + P(each.longName), P("root")}), ParseOutcome::kRun) << each.letter;
    const Options& byName = options_;
    // The fields are compared one by one, so a field added to Options for a switch is covered only
    // once it has a line here.
    EXPECT_EQ(byName.scan.recursive, byLetter.scan.recursive) << each.longName;
    EXPECT_EQ(byName.scan.followJunctions, byLetter.scan.followJunctions) << each.longName;
    EXPECT_EQ(byName.scan.includeHidden, byLetter.scan.includeHidden) << each.longName;
    EXPECT_EQ(byName.scan.includeSmall, byLetter.scan.includeSmall) << each.longName;
    EXPECT_EQ(byName.scan.includeSystem, byLetter.scan.includeSystem) << each.longName;
    EXPECT_EQ(byName.search.compare.matchAttributes, byLetter.search.compare.matchAttributes)
        << each.longName;
    EXPECT_EQ(byName.search.compare.matchTimes, byLetter.search.compare.matchTimes)
        << each.longName;
    EXPECT_EQ(byName.verbosity, byLetter.verbosity) << each.longName;
    EXPECT_EQ(byName.listPairs, byLetter.listPairs) << each.longName;
    EXPECT_EQ(byName.action, byLetter.action) << each.longName;
    EXPECT_EQ(byName.output, byLetter.output) << each.longName;
  }
  // Every switch of the table does something, and no two letters or long names are one.
  for (const Switch& each : Switches()) {
    for (const Switch& other : Switches()) {
      // A switch is told from its equals by address, which relies on Switches() giving the same
      // table at both calls.
      if (&each == &other) continue;
      // Letter 0 stands for no letter and may occur more than once.
      EXPECT_TRUE(each.letter == 0 || each.letter != other.letter) << each.longName;
      EXPECT_STRNE(each.longName, other.longName);
    }
  }
}

}  // namespace
}  // namespace ostrabel
