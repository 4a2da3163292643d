// The console on Windows: UTF-16 straight to a console window, UTF-8 with CR LF line ends to a
// redirected stream, and the system's message table for error texts.
#include <windows.h>

#include <string>

#include "console/console.h"
#include "console/progress.h"

namespace ostrabel {
namespace {

// Characters per WriteConsoleW call: older consoles refuse a single write much above 64 KiB.
constexpr size_t kConsoleChunk = 8192;

void WriteToConsole(HANDLE console, const PathString& text) {
  size_t done = 0;
  while (done < text.size()) {
    size_t length = text.size() - done;
    if (length > kConsoleChunk) {
      length = kConsoleChunk;
      // Keep a surrogate pair in one call.
      if (IS_HIGH_SURROGATE(text[done + length - 1])) --length;
    }
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(length), &written,
                       nullptr) ||
        written == 0) {
      return;  // Nothing sensible is left to report a broken console on.
    }
    done += written;
  }
}

// The text as UTF-8, each line break that stands alone written as CR LF, as Windows programs
// read text files. System texts bring their own CR LF, which stays as it is.
std::string ToRedirectedText(const PathString& text) {
  std::wstring lines;
  lines.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) lines.push_back(L'\r');
    lines.push_back(text[i]);
  }
  if (lines.empty()) return std::string();
  // A lone surrogate, which a file name may hold, becomes U+FFFD.
  int length = WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string bytes(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, lines.data(), static_cast<int>(lines.size()), bytes.data(),
                      length, nullptr, nullptr);
  return bytes;
}

// Returns 0, or the code of the write that failed.
uint32_t WriteToFile(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr)) {
      DWORD error = GetLastError();
      // A pipe whose reader went away ends the run's output, not the run's work.
      return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE ? 0 : error;
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    done += written;
  }
  return 0;
}

// The text of `code` in `language`, empty when the system has none.
PathString MessageText(uint32_t code, DWORD language) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return PathString();
  PathString result(text, length);
  LocalFree(text);
  return result;
}

}  // namespace

uint32_t WriteToPlatformStream(Stream stream, const PathString& text) {
  // Unbuffered writes of whole messages keep standard output and standard error in the order the
  // program produced them, also when both go to one file.
  HANDLE handle = GetStdHandle(stream == Stream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A program started without the stream has nowhere to write, and was not expected to.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    WriteToConsole(handle, text);
    return 0;
  }
  return WriteToFile(handle, ToRedirectedText(text));
}

bool ErrorStreamIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

uint32_t ErrorStreamWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
  // The window, which is never wider than the buffer whose width the console wraps at.
  int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<uint32_t>(columns) : 80;
}

System RunningSystem() { return System::kWindows; }

PathString SystemErrorText(uint32_t code) {
  PathString text = MessageText(code, GetSystemDefaultLangID());
  // The system language may have no message table installed; then the system picks one.
  if (text.empty()) text = MessageText(code, 0);
  if (text.empty()) text = Format("Unknown error %u\r\n", code);
  return text;
}

}  // namespace ostrabel
