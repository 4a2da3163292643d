// The JSON lines of /x as a script reads them: parsed by a standard JSON parser (Python's), each
// name restored to its bytes, over names that the text output cannot show unambiguously.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// Reads the file of JSON lines given as its argument, refusing anything but pair objects, error
// objects and one closing totals object, one a line, and prints each pair as "SIZE KEEP REPLACE",
// each name as the hex of its restored bytes, with " REPLACED FREED" where the object says so
// and " also NAME..." where it names other names of the replaced file;
// each error as "error MESSAGE"; then "totals NAME=VALUE ..." in the object's order, but for the
// groups, which it checks to be the number of groups the pairs name.
const char kReadBack[] = R"(import json, sys

def restored(name):
    return name.encode('utf-8', 'surrogateescape').hex()

def text_or_null(value):
    return value is None or type(value) is str

data = open(sys.argv[1], 'rb').read()
if not data.endswith(b'\n'):
    sys.exit('the last line has no line break')
objects = [json.loads(line.decode('utf-8')) for line in data[:-1].split(b'\n')]
groups = set()
for record in objects[:-1]:
    members = list(record)
    if members == ['error']:
        error = record['error']
        if list(error) != ['message', 'path', 'code', 'reason'] or \
                type(error['message']) is not str or not text_or_null(error['path']) or \
                not (error['code'] is None or type(error['code']) is int) or \
                not text_or_null(error['reason']) or \
                (error['code'] is None) != (error['reason'] is None):
            sys.exit('error %r' % error)
        print('error ' + error['message'])
        continue
    if members not in (['size', 'keep', 'replace', 'group', 'also'],
                       ['size', 'keep', 'replace', 'group', 'also', 'replaced', 'freed']):
        sys.exit('pair members %r' % members)
    pair = record
    if type(pair['size']) is not int or type(pair['group']) is not int or 'replaced' in pair and (
            type(pair['replaced']) is not bool or type(pair['freed']) is not int) or \
            type(pair['also']) is not list or any(type(name) is not str for name in pair['also']):
        sys.exit('pair values %r' % pair)
    if pair['group'] != 0:
        groups.add(pair['group'])
    line = '%d %s %s' % (pair['size'], restored(pair['keep']), restored(pair['replace']))
    if 'replaced' in pair:
        line += ' %s %d' % (json.dumps(pair['replaced']), pair['freed'])
    if pair['also']:
        line += ' also ' + ' '.join(restored(name) for name in pair['also'])
    print(line)
totals = objects[-1]
if list(totals) != ['totals'] or any(type(v) is not int for v in totals['totals'].values()):
    sys.exit('closing object %r' % totals)
if totals['totals'].pop('groups') != len(groups):
    sys.exit('groups %r of %r' % (totals, sorted(groups)))
print('totals ' + ' '.join('%s=%d' % member for member in totals['totals'].items()))
)";

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// What kReadBack prints for the program's standard output `out`, one entry a line; a parser's
// complaint fails the test.
std::vector<std::string> ReadBack(const std::string& out) { return PythonLines(kReadBack, out); }

// One pair of a tree, by the paths relative to the tree.
struct TreePair {
  std::string keep;
  std::string replace;
};

// A tree of pairs whose names hold what a line of text cannot delimit: line breaks, " = ", tabs,
// quotes, backslashes and bytes that are no part of UTF-8 (where the platform can name them).
// The kept copies are in "k", the replaced ones in a folder that sorts after it, and each pair
// has a size of its own, so the tree gives exactly these pairs.
class JsonCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string later = WindowsTarget() ? "r = folder" : "r\n = \tfolder";
    struct Names {
      const char* keep;
      const char* replace;
      bool posixOnly;
    } names[] = {
        {"line\nbreak", "other\nline\n", true},
        {"a = b", "x = y = z", false},
        {"tab\there", "\t", true},
        {"quote\"back\\slash", "plain", true},
        {"bad\xff-byte", "\x80\xc3", true},                     // a lone byte, a cut sequence
        {"\xed\xa0\x80 surrogate", "\xc0\xaf overlong", true},  // encoded U+D800, overlong "/"
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\xe5\x90\x8d = \xd0\x96", false},
    };
    int64_t size = 100;
    for (const Names& n : names) {
      if (n.posixOnly && WindowsTarget()) continue;
      TreePair pair{"k/" + std::string(n.keep), later + "/" + n.replace};
      const std::string content = Pattern(static_cast<size_t>(size), static_cast<unsigned>(size));
      tree_.Write(pair.keep, content);
      tree_.Write(pair.replace, content);
      pairs_.push_back(pair);
      sizes_.push_back(size);
      bytes_ += size;
      size += 10;
    }
  }

  // A file of the tree as the program names it.
  std::string N(const std::string& relative) const {
    std::string path = Native(tree_.path()) + Sep();
    for (char c : relative) path += c == '/' ? Sep() : c;
    return path;
  }

  // The pair lines kReadBack prints for the tree's pairs, sorted; `linked`, as each says once it
  // was replaced.
  std::vector<std::string> Expected(bool linked) const {
    std::vector<std::string> lines;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      const std::string size = std::to_string(sizes_[i]);
      lines.push_back(size + " " + Hex(N(pairs_[i].keep)) + " " + Hex(N(pairs_[i].replace)) +
                      (linked ? " true " + size : ""));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::string Count() const { return std::to_string(pairs_.size()); }

  TempTree tree_;
  std::vector<TreePair> pairs_;
  std::vector<int64_t> sizes_;
  int64_t bytes_ = 0;
};

TEST_F(JsonCliTest, EveryNameReadsBackToItsBytesAndThePairsAreThoseListed) {
  CliResult json = RunCli({"/r", "/m", "/x", Native(tree_.path())});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.err, "");
  std::vector<std::string> lines = ReadBack(json.out);
  ASSERT_EQ(lines.size(), pairs_.size() + 1) << json.out;
  EXPECT_EQ(lines.back(),
            "totals pairs=" + Count() + " bytes=" + std::to_string(bytes_) + " errors=0");
  lines.pop_back();

  // /o lists the pairs in the order /x gave them: the listing these pairs make is the listing.
  std::string listing = "Result of duplicate analysis:\n";
  for (const std::string& line : lines) {
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (line.rfind(std::to_string(sizes_[i]) + " ", 0) == 0) {
        listing += std::to_string(sizes_[i]) + " bytes: " + N(pairs_[i].keep) + " = " +
                   N(pairs_[i].replace) + "\n";
      }
    }
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, Expected(false));
  CliResult text = RunCli({"/r", "/m", "/o", Native(tree_.path())});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find(listing + "Skipping real linking."), std::string::npos)
      << "expected:\n" + listing + "got:\n" + text.out;
}

TEST_F(JsonCliTest, WithLinkingEachPairSaysItWasReplacedAndTheNamesAreOneFile) {
  CliResult json = RunCli({"/r", "/m", "/x", "/l", Native(tree_.path())});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.err, "");
  std::vector<std::string> lines = ReadBack(json.out);
  ASSERT_EQ(lines.size(), pairs_.size() + 1) << json.out;
  EXPECT_EQ(lines.back(), "totals pairs=" + Count() + " bytes=" + std::to_string(bytes_) +
                              " replaced=" + Count() + " freed=" + std::to_string(bytes_) +
                              " errors=0");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, Expected(true));
  for (const TreePair& pair : pairs_) {
    EXPECT_NE(tree_.Inode(pair.keep), 0u) << Hex(pair.keep);
    EXPECT_EQ(tree_.Inode(pair.replace), tree_.Inode(pair.keep)) << Hex(pair.replace);
  }
  EXPECT_EQ(tree_.List().size(), 2 + 2 * pairs_.size());  // the two folders, no backup
}

TEST(JsonCliLinkTest, AReplacementThatFailsSaysSoAndCountsTheError) {
  TempTree shm("/dev/shm");
  TempTree tree;
  const std::string content = Pattern(4096, 41);
  shm.Write("f1", content);
  tree.Write("f2", content);
  tree.Write("f3", content);
  ino_t f2 = tree.Inode("f2");

  CliResult json = RunCli({"/x", "/l", Native(shm.path()), Native(tree.path())});
  EXPECT_EQ(json.exitCode, 1);
  const std::string message =
      "Unable to create hard link: " + std::to_string(Codes().notSameDevice);
  EXPECT_EQ(json.err.rfind("ERROR: " + message + " -> [", 0), 0u) << json.err;
  const std::string f1Hex = Hex(Native(shm / "f1"));
  const std::string f2Hex = Hex(Native(tree.path()) + Sep() + "f2");
  const std::string f3Hex = Hex(Native(tree.path()) + Sep() + "f3");
  EXPECT_EQ(ReadBack(json.out), (std::vector<std::string>{
                                    "error " + message,
                                    "4096 " + f1Hex + " " + f2Hex + " false 0",
                                    "4096 " + f2Hex + " " + f3Hex + " true 4096",
                                    // The pair of two volumes is no part of what linking frees.
                                    "totals pairs=2 bytes=4096 replaced=1 freed=4096 errors=1",
                                }));
  EXPECT_EQ(tree.Inode("f2"), f2);
  EXPECT_EQ(tree.Inode("f3"), f2);
  EXPECT_NE(shm.Inode("f1"), f2);
}

}  // namespace
}  // namespace ostrabel
