// The error objects of /x as a script reads them: each names the file or folder it concerns, and
// the system's code and text where the error line ends with them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_harness.h"

namespace ostrabel {
namespace {

// Prints each error object of the JSON lines in the file given as its argument as
// "MESSAGE|PATH|CODE|REASON", null members as "-" and the reason without its line ends.
const char kErrors[] = R"(import json, sys
for line in open(sys.argv[1], 'rb').read().decode('utf-8').splitlines():
    record = json.loads(line)
    if list(record) != ['error']:
        continue
    e = record['error']
    show = lambda v: '-' if v is None else str(v).rstrip('\r\n')
    print('|'.join(show(e[k]) for k in ('message', 'path', 'code', 'reason')))
)";

std::vector<std::string> ErrorObjects(const std::string& out) { return PythonLines(kErrors, out); }

// A file of `content` at `path` that only its owner, another user, may read or enter.
void WriteOwnersOnly(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  ASSERT_EQ(chown(path.c_str(), 1002, 1002), 0) << path;
}

struct ErrorCase {
  const char* name;
  // Without the rights to read what other users keep to themselves.
  bool withoutReadRights;
  // Makes the tree in `tree` and `other` (on another file system); gives the program's
  // arguments, and the error object expected, as kErrors prints it, but for the system's text.
  void (*make)(const TempTree& tree, const TempTree& other, std::vector<std::string>* arguments,
               std::string* expected);
};

const ErrorCase kCases[] = {
    {"a link across two file systems", false,
     [](const TempTree& tree, const TempTree& other, std::vector<std::string>* arguments,
        std::string* expected) {
       const std::string content = Pattern(4096, 61);
       other.Write("f1", content);
       tree.Write("f2", content);
       *arguments = {"/x", "/l", Native(other.path()), Native(tree.path())};
       *expected = "Unable to create hard link: " + std::to_string(Codes().notSameDevice) + "|" +
                   Native(tree.path()) + Sep() + "f2|" + std::to_string(Codes().notSameDevice);
     }},
    {"a file that cannot be opened", true,
     [](const TempTree& tree, const TempTree&, std::vector<std::string>* arguments,
        std::string* expected) {
       const std::string content = Pattern(4096, 62);
       tree.Write("d/a", content);
       WriteOwnersOnly(tree / "d/b", content);
       *arguments = {"/x", tree / "d"};
       *expected = "Unable to open file \"" + tree / "d/b" + "\"|" + tree / "d/b" + "|" +
                   std::to_string(Codes().accessDenied);
     }},
    {"a folder that cannot be read", true,
     [](const TempTree& tree, const TempTree&, std::vector<std::string>* arguments,
        std::string* expected) {
       tree.Write("d/a", Pattern(4096, 63));
       ASSERT_EQ(mkdir((tree / "d/closed").c_str(), 0700), 0);
       ASSERT_EQ(chown((tree / "d/closed").c_str(), 1002, 1002), 0);
       *arguments = {"/x", "/r", tree / "d"};
       *expected = "Unable to read folder content. Skipping \"" + tree / "d/closed" + "\"|" +
                   tree / "d/closed" + "|" + std::to_string(Codes().accessDenied);
     }},
};

TEST(JsonErrorsCliTest, EachErrorObjectNamesItsPathCodeAndTheSystemsText) {
  for (const ErrorCase& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.withoutReadRights && (WindowsTarget() || geteuid() != 0)) continue;
    TempTree other("/dev/shm");
    TempTree tree;
    std::vector<std::string> arguments;
    std::string expected;
    c.make(tree, other, &arguments, &expected);
    CliResult result;
    if (c.withoutReadRights) {
      // Root without the rights that let it read every file is any other user to them.
      std::string command =
          "setpriv --inh-caps=-dac_override,-dac_read_search "
          "--bounding-set=-dac_override,-dac_read_search '" +
          ProgramPath() + "'";
      for (const std::string& argument : arguments) command += " '" + argument + "'";
      command += " > '" + tree / "out" + "' 2> '" + tree / "err" + "'";
      const int status = std::system(command.c_str());
      ASSERT_TRUE(WIFEXITED(status)) << command;
      result.exitCode = WEXITSTATUS(status);
      result.out = tree.Read("out");
      result.err = tree.Read("err");
    } else {
      result = RunCli(arguments);
    }
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::vector<std::string> errors = ErrorObjects(result.out);
    ASSERT_EQ(errors.size(), 1u) << result.out;
    // The reason is the system's text, as the error line on standard error shows it after the
    // code; the line itself is the message, the code and that text.
    const std::string& error = errors[0];
    ASSERT_EQ(error.rfind(expected + "|", 0), 0u) << error;
    const std::string reason = error.substr(expected.size() + 1);
    EXPECT_NE(reason, "-");
    const std::string message = expected.substr(0, expected.find('|'));
    const std::string code = expected.substr(expected.rfind('|') + 1);
    EXPECT_EQ(result.err.rfind("ERROR: " + message + " -> [" + code + "] " + reason, 0), 0u)
        << result.err;
  }
}

}  // namespace
}  // namespace ostrabel
