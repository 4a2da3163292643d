/*
 * These tests check the text that formatting and a TextReporter produce, down to the last line
 * break. Those that report do so while a ConsoleCapture is in place, then compare its two strings
 * with the exact text expected.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "console/text_reporter.h"
#include "run_harness.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }

class ConsoleTest : public ::testing::Test {};

TEST_F(ConsoleTest, FormatsEveryKindOfArgument) {
  // The 64-bit minimum is written as a subtraction because its digits without the sign do not fit
  // a signed 64-bit literal.
  struct Case {
    PathString got;
    const char* expected;
  } cases[] = {
      {Format("%i|%i", int32_t{-5}, int32_t{2147483647}), "-5|2147483647"},
      {Format("%u", uint32_t{4294967295u}), "4294967295"},
      {Format("%I64i bytes", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808 bytes"},
      {Format("[%s] %c", P("path"), kPathSeparator),
       kPathSeparator == '/' ? "[path] /" : "[path] \\"},
      {Format("100%% done"), "100% done"},
      {Format("Same file \"%s\"found", P("a")), "Same file \"a\"found"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, P(c.expected)) << c.expected;
}

TEST_F(ConsoleTest, EachFunctionWritesItsPrefixToItsStreamAtItsLevels) {
  struct Case {
    int32_t level;
    const char* out;
  } cases[] = {
      {Quiet, ""},
      {Normal, "info\n"},
      {Verbose, "info\n  verbose\n"},
      {Debug, "info\n  verbose\n    debug\n"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each level is compared with its own output alone.
    ConsoleCapture capture;
    TextReporter reporter(c.level);
    reporter.Info("info");
    reporter.Verbose("verbose");
    reporter.Debug("debug");
    reporter.Error("error %i", 1);
    EXPECT_EQ(capture.out, P(c.out)) << c.level;
    EXPECT_EQ(capture.err, P("ERROR: error 1\n")) << c.level;
  }
}

TEST_F(ConsoleTest, ALineBreakInsideAMessageGetsNoSecondPrefix) {
  ConsoleCapture capture;
  TextReporter reporter(Debug);
  reporter.Error("first\nsecond");
  reporter.Verbose("one\ntwo");
  reporter.Info("");
  EXPECT_EQ(capture.err, P("ERROR: first\nsecond\n"));
  // Only "one" gets the two-space prefix of Verbose; the second line break at the end is the whole
  // output of the empty Info.
  EXPECT_EQ(capture.out, P("  one\ntwo\n\n"));
}

TEST_F(ConsoleTest, SystemErrorCarriesTheCodeAndTheSystemsText) {
  ConsoleCapture capture;
  TextReporter reporter(Quiet);  // errors are written at every level
  reporter.SystemError(5, "Unable to read folder content.");
  // The expected text comes from SystemErrorText itself, since its wording depends on the system.
  EXPECT_EQ(capture.err,
            P("ERROR: Unable to read folder content. -> [5] ") + SystemErrorText(5) + P("\n"));
  EXPECT_FALSE(SystemErrorText(5).empty());
}

TEST_F(ConsoleTest, ACodeWithoutATextStillGivesOne) {
  PathString text = SystemErrorText(987654);
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace ostrabel
