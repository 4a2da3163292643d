/*
 * Checks the JSON output against exact expected text. Two tables give JsonQuoted names as bytes
 * and as UTF-16 units with the string each must become. The other tests drive a JsonReporter
 * through the calls of a run, in the order a run makes them, on a console whose two streams are
 * captured, and then compare what arrived. Comparing the whole of standard output also fixes the
 * order of the members and shows that nothing else was written.
 */
#include "console/json_reporter.h"

#include <gtest/gtest.h>

#include "run_harness.h"

namespace ostrabel {
namespace {

PathString P(const char* text) { return Widen(text); }

// Shows a string's bytes so that a failing row can be read whatever it holds.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string shown;
  for (unsigned char byte : bytes) {
    shown += kDigits[byte >> 4];
    shown += kDigits[byte & 0xF];
    shown += ' ';
  }
  return shown;
}

// Shows the low 16 bits of each unit as four digits, so 0xD83D reads "d83d" even where wchar_t is
// wider.
std::string Hex(const std::wstring& units) {
  static const char kDigits[] = "0123456789abcdef";
  std::string shown;
  for (wchar_t unit : units) {
    const uint32_t value = static_cast<uint32_t>(unit);
    for (int shift = 12; shift >= 0; shift -= 4) shown += kDigits[(value >> shift) & 0xF];
    shown += ' ';
  }
  return shown;
}

TEST(JsonQuotedTest, BytesOfANameBecomeTheStringThatReadsBackToThem) {
  struct Case {
    // A std::string and not a pointer, so that the row with a single zero byte can give its
    // length; taken from a plain literal the name would be empty.
    std::string name;
    std::string json;
  } cases[] = {
      {"", "\"\""},
      {"plain name.txt", "\"plain name.txt\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a/b = c", "\"a/b = c\""},
      {"a\tb", "\"a\\u0009b\""},
      {"a\nb", "\"a\\u000ab\""},
      {"\r", "\"\\u000d\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"\x7f", "\"\\u007f\""},
      {" ~", "\" ~\""},
      // Valid UTF-8 stands as it is, the shortest and longest of each length included.
      {"\xc2\x80", "\"\xc2\x80\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xdf\xbf", "\"\xdf\xbf\""},
      {"\xe0\xa0\x80", "\"\xe0\xa0\x80\""},
      {"\xe5\x90\x8d", "\"\xe5\x90\x8d\""},
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},  // U+D7FF, just below the surrogates
      {"\xee\x80\x80", "\"\xee\x80\x80\""},  // U+E000, just above them
      {"\xef\xbf\xbf", "\"\xef\xbf\xbf\""},
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      // Every byte that is no part of valid UTF-8 becomes U+DC00 plus the byte.
      {"\x80", "\"\\udc80\""},
      {"\xff", "\"\\udcff\""},
      {"a\xffz", "\"a\\udcffz\""},
      {"\xbf\x80", "\"\\udcbf\\udc80\""},
      {"\xc0\xaf", "\"\\udcc0\\udcaf\""},                        // overlong "/"
      {"\xc1\xbf", "\"\\udcc1\\udcbf\""},                        // overlong U+007F
      {"\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},             // overlong "/" in three bytes
      {"\xe0\x9f\xbf", "\"\\udce0\\udc9f\\udcbf\""},             // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", "\"\\udcf0\\udc8f\\udcbf\\udcbf\""},  // overlong U+FFFF
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},             // U+D800 encoded
      {"\xed\xbf\xbf", "\"\\udced\\udcbf\\udcbf\""},             // U+DFFF encoded
      {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},  // past U+10FFFF
      {"\xf5\x80\x80\x80", "\"\\udcf5\\udc80\\udc80\\udc80\""},
      // A sequence cut short: its bytes are escaped and the next character stands.
      {"\xc3", "\"\\udcc3\""},
      {"\xe5\x90", "\"\\udce5\\udc90\""},
      {"\xf0\x9f\x98", "\"\\udcf0\\udc9f\\udc98\""},
      {"\xe5\x90z", "\"\\udce5\\udc90z\""},
      {"\xc3\xc3\xa9", "\"\\udcc3\xc3\xa9\""},
      {"\xe5\x90\n", "\"\\udce5\\udc90\\u000a\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonQuoted(c.name), c.json) << Hex(c.name);
  }
}

// The wide overload exists on every platform, so these rows run where names are bytes as well. In
// DBFF DBFF DFFF the first unit is followed by another high surrogate and is escaped, while the
// second finds its low half and stands. A line break between two halves leaves both of them alone.
TEST(JsonQuotedTest, UnitsOfAWideNameBecomeTheStringThatReadsBackToThem) {
  // UTF-16 units, written as hex escapes so that the table means the same wherever wchar_t is
  // wider.
  struct Case {
    // As in the table of bytes, the row with a zero unit needs a string that carries its own
    // length.
    std::wstring name;
    std::wstring json;
  } cases[] = {
      {L"", L"\"\""},
      {L"plain name.txt", L"\"plain name.txt\""},
      {L"a\"b\\c", L"\"a\\\"b\\\\c\""},
      {L"a\tb\nc", L"\"a\\u0009b\\u000ac\""},
      {std::wstring(1, L'\0'), L"\"\\u0000\""},
      {L"\x001f\x007f", L"\"\\u001f\\u007f\""},
      {L"caf\x00e9", L"\"caf\x00e9\""},
      {L"\x540d\xffff", L"\"\x540d\xffff\""},
      {L"\xd7ff\xe000", L"\"\xd7ff\xe000\""},
      // A pair stands as it is; a lone surrogate becomes its own escape.
      {L"\xd83d\xde00", L"\"\xd83d\xde00\""},
      {L"\xd800\xdc00z\xdbff\xdfff", L"\"\xd800\xdc00z\xdbff\xdfff\""},
      {L"\xd83d", L"\"\\ud83d\""},
      {L"\xd83dz", L"\"\\ud83dz\""},
      {L"\xdbff\xdbff\xdfff", L"\"\\udbff\xdbff\xdfff\""},
      {L"\xde00", L"\"\\ude00\""},
      {L"a\xdc00", L"\"a\\udc00\""},
      {L"\xde00\xd83d", L"\"\\ude00\\ud83d\""},
      {L"\xd83d\n\xde00", L"\"\\ud83d\\u000a\\ude00\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonQuoted(c.name), c.json) << Hex(c.name);
  }
}

// A JSON reporter on a console of its own, whose streams the test reads.
struct CapturedJson {
  // The reporter keeps a reference to the console, so the console is declared above it and is
  // there first and gone last. A copy of this struct would have a reporter still writing to the
  // console it was copied from.
  explicit CapturedJson(ReportedAction action) : reporter(console, action) {
    console.Capture(&out, &err);
  }
  Console console;
  PathString out;
  PathString err;
  JsonReporter reporter;
};

// With no action each pair is written at once, so the error reported between two pairs appears
// between their lines.
TEST(JsonReporterTest, WritesEachPairAsFoundEachErrorAndTheTotalsLast) {
  CapturedJson json(ReportedAction::kNone);
  JsonReporter& reporter = json.reporter;
  EXPECT_FALSE(reporter.Shows(Detail::kInfo));
  // Narration must leave no trace: neither of the comparisons at the end has a place for this
  // text.
  reporter.Info("Ostrabel");
  reporter.PairFound({2000, P("/t/a \"1\""), P("/t/b"), 1, {}});
  reporter.Error("Unable to open file %s", P("/t/c"));
  reporter.PairFound({5, P("/t/b"), P("/t/d\\e"), 2, {P("/t/f"), P("/t/g\"h")}});
  // A warning gives a line on standard error but no object, and it is not counted: two error lines
  // are expected below, yet "errors" is 1.
  reporter.Warning("Same file \"%s\"found as duplicate, ignoring!", P("/t/e"));
  // Two pairs of 2000 and 5 bytes in two groups. The reporter writes these totals as it is given
  // them and does not add up the pairs itself.
  reporter.AnalysisDone({2, 2005, 2});
  reporter.RunDone();
  EXPECT_EQ(
      json.out,
      P("{\"size\":2000,\"keep\":\"/t/a \\\"1\\\"\",\"replace\":\"/t/b\",\"group\":1,\"also\":[]}\n"
        "{\"error\":{\"message\":\"Unable to open file /t/c\",\"path\":null,\"code\":null,"
        "\"reason\":null}}\n"
        "{\"size\":5,\"keep\":\"/t/b\",\"replace\":\"/t/d\\\\e\",\"group\":2,"
        "\"also\":[\"/t/f\",\"/t/g\\\"h\"]}\n"
        "{\"totals\":{\"pairs\":2,\"bytes\":2005,\"groups\":2,\"errors\":1}}\n"));
  EXPECT_EQ(json.err, P("ERROR: Unable to open file /t/c\n"
                        "ERROR: Same file \"/t/e\"found as duplicate, ignoring!\n"));
}

TEST(JsonReporterTest, AnErrorObjectCarriesThePathTheCodeAndTheSystemsReason) {
  CapturedJson json(ReportedAction::kNone);
  // The path is passed twice: the first becomes the "path" member, the second fills the message.
  // Its line break is escaped in both members but stands as it is on standard error.
  json.reporter.PathSystemError(2, P("/t/x\ny"), "Unable to open file \"%s\"", P("/t/x\ny"));
  json.reporter.PathError(P("/t/z"), "Not a folder: \"%s\"", P("/t/z"));
  // The system's text differs between platforms, so the expected output is built from it.
  const PathString reason = SystemReason(2);
  // Must stop the test when it fails, since back() on an empty string is undefined.
  ASSERT_FALSE(reason.empty());
  EXPECT_NE(reason.back(), '\n');
  EXPECT_EQ(json.out, P("{\"error\":{\"message\":\"Unable to open file \\\"/t/x\\u000ay\\\"\","
                        "\"path\":\"/t/x\\u000ay\",\"code\":2,\"reason\":") +
                          JsonQuoted(reason) +
                          P("}}\n"
                            "{\"error\":{\"message\":\"Not a folder: \\\"/t/z\\\"\",\"path\":"
                            "\"/t/z\",\"code\":null,\"reason\":null}}\n"));
  // The error lines are the text reporter's, the system's text as it stands.
  EXPECT_EQ(json.err, P("ERROR: Unable to open file \"/t/x\ny\" -> [2] ") + SystemErrorText(2) +
                          P("\nERROR: Not a folder: \"/t/z\"\n"));
  // Errors with and without a system code both count.
  EXPECT_EQ(json.reporter.errors(), 2);
}

// Follows three pairs through linking, of which the second fails, to show when each is written and
// what the totals then hold.
TEST(JsonReporterTest, WhenLinkingWritesEachPairOnceItsReplacementEnded) {
  CapturedJson json(ReportedAction::kLink);
  JsonReporter& reporter = json.reporter;
  const ReportedPair first{4096, P("/t/a"), P("/t/b"), 1, {}};
  // A size beyond 32 bits, which would come out changed if a number were cut short on its way to
  // the output.
  const ReportedPair second{4096000000000, P("/t/b"), P("/t/c"), 1, {}};
  const ReportedPair third{7, P("/t/x"), P("/t/y"), 2, {}};
  reporter.PairFound(first);
  reporter.PairFound(second);
  reporter.PairFound(third);
  EXPECT_EQ(json.out, P("")) << "nothing before a replacement ends";
  // 4096 + 4096000000000 + 7 = 4096000004103, the bytes of all three pairs, the one that will fail
  // included.
  reporter.AnalysisDone({3, 4096000004103, 2});
  reporter.PairReplaced(first, PairOutcome::kReplaced, 4096);
  // Reported before the outcome of its pair, so the error object stands ahead of the pair's own
  // line.
  reporter.PathSystemError(18, P("/t/c"), "Unable to create hard link: %i", int32_t{18});
  // A failed pair is written with "replaced" false and 0 freed, and leaves the count at 2 of 3.
  reporter.PairReplaced(second, PairOutcome::kFailed, 0);
  reporter.PairReplaced(third, PairOutcome::kReplaced, 7);
  // The "freed" of the totals is this number, here 4096 + 7; the bytes given with each pair go
  // only into that pair's line.
  reporter.LinkingDone(4103);
  reporter.RunDone();
  EXPECT_EQ(json.out,
            P("{\"size\":4096,\"keep\":\"/t/a\",\"replace\":\"/t/b\",\"group\":1,\"also\":[],"
              "\"replaced\":true,\"freed\":4096}\n"
              "{\"error\":{\"message\":\"Unable to create hard link: 18\",\"path\":\"/t/c\","
              "\"code\":18,\"reason\":") +
                JsonQuoted(SystemReason(18)) +
                P("}}\n"
                  "{\"size\":4096000000000,\"keep\":\"/t/b\",\"replace\":\"/t/c\",\"group\":1,"
                  "\"also\":[],\"replaced\":false,\"freed\":0}\n"
                  "{\"size\":7,\"keep\":\"/t/x\",\"replace\":\"/t/y\",\"group\":2,"
                  "\"also\":[],\"replaced\":true,\"freed\":7}\n"
                  "{\"totals\":{\"pairs\":3,\"bytes\":4096000004103,\"groups\":2,\"replaced\":2,"
                  "\"freed\":4103,\"errors\":1}}\n"));
  // Only the start is compared, as the system's text for the code follows it.
  EXPECT_EQ(json.err.rfind(P("ERROR: Unable to create hard link: 18 -> [18] "), 0), 0u) << json.err;
  // The failed outcome adds no error of its own; the one counted is the system error reported
  // before it.
  EXPECT_EQ(reporter.errors(), 1);
}

}  // namespace
}  // namespace ostrabel
