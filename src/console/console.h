// The console's streams: standard output and standard error, written unbuffered in whole
// messages, and the two error functions that write to standard error whatever the level of
// output. Each call writes one message and ends it with a line break; the prefix is written once,
// before the whole message, even when the message holds line breaks of its own. What the phases
// say goes through a Reporter (console/reporter.h), which decides what reaches the streams.
#ifndef OSTRABEL_CONSOLE_CONSOLE_H_
#define OSTRABEL_CONSOLE_CONSOLE_H_

#include <cstdint>

#include "console/format.h"
#include "fs/path.h"

namespace ostrabel {

enum class Stream { kOutput, kError };

// Writes `prefix`, the formatted message and a line break to `stream`, unfiltered.
void WriteMessage(Stream stream, const char* prefix, const char* format, const FormatArg* args,
                  size_t argCount);

// Writes already formatted text to `stream`, after erasing the progress line if one is shown.
void WriteLine(Stream stream, const PathString& text);

// The system's message text for `code`, exactly as the system gives it (on Windows with its own
// line break). Never fails: a code without a text gives the system's text for unknown codes.
PathString SystemErrorText(uint32_t code);

// Writes already formatted text to `stream` as it stands, or to the capture a test has set.
void WriteToStream(Stream stream, const PathString& text);

// Writes already formatted text to the stream itself. The platform's part of the console.
// Returns 0, or the system's code when the stream would not take the text (a full disk, a
// closed stream); a reader that went away is not reported, since it ends the run by its signal.
uint32_t WriteToPlatformStream(Stream stream, const PathString& text);

// The code of the first write to standard output that failed since the last call, or 0; the
// next call starts afresh.
uint32_t TakeOutputFailure();

// Test seam: while set, text for standard output and standard error is appended to these strings
// instead of reaching the streams. Pass nullptrs to write to the streams again.
void CaptureConsole(PathString* output, PathString* error);

template <typename... Args>
void PrintError(const char* format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  WriteMessage(Stream::kError, "ERROR: ", format, list, sizeof...(Args));
}

// "ERROR: ", the message, then " -> [code] " and the system's text for the code.
template <typename... Args>
void PrintSystemError(uint32_t code, const char* format, const Args&... args) {
  PathString text = Widen("ERROR: ");
  text += Format(format, args...);
  text += Format(" -> [%i] %s\n", static_cast<int32_t>(code), SystemErrorText(code));
  WriteLine(Stream::kError, text);
}

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_CONSOLE_H_
