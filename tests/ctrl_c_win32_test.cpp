// The Windows program interrupted while it links: started in a process group of its own, with
// a console of this test's own, and sent Ctrl-C or Ctrl-Break (GenerateConsoleCtrlEvent) at
// each of many moments of the run. Its standard output is a pipe of one page, so the program is
// never far ahead of the lines this test has read. After each run every name holds its content
// and no name is left under its backup name.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "win32_scratch_folder.h"

namespace ostrabel {
namespace {

constexpr DWORD kPipeSize = 4096;

// The program under test, which the build names by its path on the build machine: Wine shows
// that on drive Z:.
std::wstring ProgramFile() {
  std::string host = OSTRABEL_PROGRAM_FILE;
  std::wstring path = host.rfind('/', 0) == 0 ? L"Z:" : L"";
  for (char c : host) path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return path;
}

// The program running in a process group of its own, its standard output on a pipe of one
// page, its standard error in a file.
class Child {
 public:
  Child(const std::wstring& arguments, const std::wstring& errorFile) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE write = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(CreatePipe(&out_, &write, &inherited, kPipeSize));
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE error = CreateFileW(errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                               CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = write;
    startup.hStdError = error;
    std::wstring program = ProgramFile();
    std::wstring command = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    EXPECT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                               CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(write);
    CloseHandle(input);
    CloseHandle(error);
    process_ = process.hProcess;
    id_ = process.dwProcessId;
    if (process.hThread != nullptr) CloseHandle(process.hThread);
  }
  ~Child() {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
    CloseHandle(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output, without its line break; false at its end.
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t end = out.find('\n', lineStart_);
      if (end != std::string::npos) {
        *line = out.substr(lineStart_, end - lineStart_);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        lineStart_ = end + 1;
        return true;
      }
      if (!ReadSome()) return false;
    }
  }

  // Sends `event` (CTRL_C_EVENT, CTRL_BREAK_EVENT) to the program's process group; false when
  // the system refuses.
  bool Send(DWORD event) { return GenerateConsoleCtrlEvent(event, id_) != 0; }

  // Reads standard output to its end and fills `code` with the exit code. False, with the
  // program ended by force, when it has not ended within `limit` milliseconds.
  bool Finish(DWORD limit, DWORD* code) {
    const DWORD start = GetTickCount();
    for (;;) {
      DWORD available = 0;
      if (PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        ReadSome();
        continue;
      }
      if (WaitForSingleObject(process_, 10) == WAIT_OBJECT_0) break;
      if (GetTickCount() - start > limit) {
        TerminateProcess(process_, 1);
        WaitForSingleObject(process_, INFINITE);
        return false;
      }
    }
    while (ReadSome()) {
    }
    GetExitCodeProcess(process_, code);
    return true;
  }

  std::string out;

 private:
  bool ReadSome() {
    char buffer[8192];
    DWORD got = 0;
    if (!ReadFile(out_, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
    out.append(buffer, got);
    return true;
  }

  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  size_t lineStart_ = 0;
};

int CountLines(const std::string& text, const std::string& start) {
  int count = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, start.size(), start) == 0) ++count;
    at = end + 1;
  }
  return count;
}

// A name of the tree by its first folder and its own name: B\...\g16.
std::string Shown(const std::wstring& name) {
  std::wstring text =
      name.substr(0, name.find(L'\\')) + L"\\...\\" + name.substr(name.rfind(L'\\') + 1);
  return std::string(text.begin(), text.end());
}

// The names that are in `names` but not in `files`, and those missing from it:
// "+ B\...\g16_backup - B\...\g16".
std::string Strays(std::vector<std::wstring> names,
                   const std::map<std::wstring, std::string>& files) {
  std::sort(names.begin(), names.end());
  std::vector<std::wstring> expected;
  for (const auto& file : files) expected.push_back(file.first);
  std::string strays;
  for (const std::wstring& name : names) {
    if (!std::binary_search(expected.begin(), expected.end(), name)) {
      strays += "+ " + Shown(name) + " ";
    }
  }
  for (const std::wstring& name : expected) {
    if (!std::binary_search(names.begin(), names.end(), name)) strays += "- " + Shown(name) + " ";
  }
  return strays;
}

class CtrlCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A console of this test's own, so that its events reach only this test's programs, which
    // ctest may run beside others. This process itself lets Ctrl-C pass.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SetConsoleCtrlHandler(nullptr, TRUE);
  }
};

// Links a tree again and again, sending `event` to the program after 0, 1, 2, … of its
// "Linking" lines, and checks after each run that it ended with `exitCode` (or at its end) and
// left every name with its content and no backup. False, with nothing more checked and the
// system's code in `refused`, when the system cannot send `event`.
bool InterruptAtEachMoment(DWORD event, DWORD exitCode, DWORD* refused) {
  // Paths past 260 characters, long enough that the pipe holds only a few "Linking" lines: the
  // program is never far ahead of the test's reading.
  const std::wstring deep = std::wstring(240, L'p') + L"\\" + std::wstring(240, L'q') + L"\\";
  std::map<std::wstring, std::string> files;
  for (int group = 0; group < 20; ++group) {
    for (const wchar_t* copy : {L"A\\", L"B\\", L"C\\"}) {
      files[copy + deep + L"g" + std::to_wstring(group)] =
          Pattern(static_cast<size_t>(1100 + group), static_cast<unsigned>(group));
    }
  }
  const int pairs = 40;
  ScratchFolder scratch(TempBase(), L"ostrabel-ctrl-c-");
  EXPECT_TRUE(scratch.ok()) << "no temporary folder";

  // Milliseconds a run is given to end after the event; it takes well under one.
  const DWORD kLimit = 30000;
  std::map<int, int> hangs;
  int interrupted = 0;
  for (int n = 0; n <= pairs; ++n) {
    SCOPED_TRACE("the event after " + std::to_string(n) + " \"Linking\" lines");
    ScratchFolder tree(TempBase(), L"ostrabel-ctrl-c-");
    for (const auto& file : files) tree.Write(file.first, file.second);
    const std::wstring errors = L"stderr" + std::to_wstring(n);
    Child child(L"/r /l \"" + tree.path() + L"\"", scratch / errors);
    std::string line;
    for (int seen = 0; seen < n && child.ReadLine(&line);) {
      if (line.rfind("Linking ", 0) == 0) ++seen;
    }
    if (!child.Send(event)) {
      *refused = GetLastError();
      return false;
    }
    DWORD code = 0;
    if (!child.Finish(kLimit, &code)) {
      // Wine can deadlock delivering the event: it starts the handler's thread from a signal
      // handler, which waits for the allocator's lock when the signal met the program inside
      // the allocator (docs/windows.md). A run that hangs again at the same moment is a fault.
      EXPECT_EQ(++hangs[n], 1) << "the program hung twice after the event";
      if (hangs[n] == 1) --n;
      continue;
    }
    bool finished = child.out.find("Hard linking done") != std::string::npos;
    // The event may still meet a run that has printed its last line, before it has ended.
    EXPECT_TRUE(code == exitCode || (finished && code == 0)) << code;
    if (!finished) ++interrupted;
    EXPECT_EQ(scratch.Read(errors), "");

    EXPECT_EQ(Strays(tree.Files(), files), "") << "a name is missing, or a backup is left";
    int linked = 0;
    for (const auto& file : files) {
      EXPECT_TRUE(tree.Read(file.first) == file.second) << Shown(file.first) << " lost its content";
      const std::wstring first = L"A" + file.first.substr(1);
      if (file.first != first && tree.Index(file.first) == tree.Index(first)) ++linked;
    }
    // Every replacement that began was finished, except perhaps the last, which the event may
    // have met right after its line, before it touched the file.
    int lines = CountLines(child.out, "Linking ");
    EXPECT_GE(lines, n);
    EXPECT_TRUE(linked == lines || linked == lines - 1) << linked << " of " << lines;
  }
  // The event must land inside the linking for most of the range.
  EXPECT_GT(interrupted, pairs / 2);
  return true;
}

TEST_F(CtrlCTest, CtrlCAtAnyMomentOfTheLinkingLeavesEveryNameWithItsContent) {
  DWORD refused = 0;
  EXPECT_TRUE(InterruptAtEachMoment(CTRL_C_EVENT, 130, &refused)) << "no Ctrl-C sent: " << refused;
}

TEST_F(CtrlCTest, CtrlBreakAtAnyMomentOfTheLinkingLeavesEveryNameWithItsContent) {
  DWORD refused = 0;
  if (!InterruptAtEachMoment(CTRL_BREAK_EVENT, 149, &refused)) {
    // Wine 8 sends only Ctrl-C: GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group) fails with 6.
    GTEST_SKIP() << "this system sends no Ctrl-Break to a process group: "
                    "GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group) fails with error "
                 << refused;
  }
}

}  // namespace
}  // namespace ostrabel
