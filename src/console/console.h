// The console: standard output and standard error, written unbuffered in whole messages, with the
// live progress line and the failure of the first write to standard output that did not take.
// Each message ends with a line break; an error's prefix is written once, before the whole
// message, even when the message holds line breaks of its own. What the phases say goes through a
// Reporter (console/reporter.h), which decides what reaches the console.
#ifndef OSTRABEL_CONSOLE_CONSOLE_H_
#define OSTRABEL_CONSOLE_CONSOLE_H_

#include <cstdint>

#include "console/format.h"
#include "console/progress.h"
#include "fs/path.h"

namespace ostrabel {

enum class Stream { kOutput, kError };

class Console {
 public:
  // A console on the process's own streams.
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Writes already formatted text to `stream`, after erasing the progress line if one is shown.
  void WriteLine(Stream stream, const PathString& text);

  // "ERROR: ", the message and a line break on standard error, whatever the level of output.
  template <typename... Args>
  void PrintError(const char* format, const Args&... args) {
    WriteError(Format(format, args...), false, 0);
  }

  // As PrintError, then " -> [code] " and the system's text for the code.
  template <typename... Args>
  void PrintSystemError(uint32_t code, const char* format, const Args&... args) {
    WriteError(Format(format, args...), true, code);
  }

  // The error line of `text`, with the system's code and text after it where `withCode`.
  void WriteError(const PathString& text, bool withCode, uint32_t code);

  // The live progress line on standard error.
  bool ProgressDue() { return progress_.Due(); }
  void DrawProgress(const PathString& text) { WriteToStream(Stream::kError, progress_.Draw(text)); }
  void EndProgress();

  // The code of the first write to standard output that failed since the last call, or 0; the
  // next call starts afresh.
  uint32_t TakeOutputFailure();

  // Test seam: while set, text for standard output and standard error is appended to these
  // strings instead of reaching the streams. Pass nullptrs to write to the streams again.
  void Capture(PathString* output, PathString* error);

  // Test seam: the progress line's own, such as whether standard error counts as a terminal.
  ProgressLine& progressForTesting() { return progress_; }

 private:
  // Writes text to `stream` as it stands, or to the capture a test has set.
  void WriteToStream(Stream stream, const PathString& text);

  PathString* capturedOutput_ = nullptr;
  PathString* capturedError_ = nullptr;
  uint32_t outputFailure_ = 0;
  ProgressLine progress_;
};

// The system's message text for `code`, exactly as the system gives it (on Windows with its own
// line break). Never fails: a code without a text gives the system's text for unknown codes.
PathString SystemErrorText(uint32_t code);

// The system's text for `code` without the line break it may end with: the reason as one line.
PathString SystemReason(uint32_t code);

// The system the program runs on, for the texts that say what a switch does there.
enum class System { kPosix, kWindows };
System RunningSystem();

// Writes already formatted text to the stream itself. The platform's part of the console.
// Returns 0, or the system's code when the stream would not take the text (a full disk, a
// closed stream); a reader that went away is not reported, since it ends the run by its signal.
uint32_t WriteToPlatformStream(Stream stream, const PathString& text);

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_CONSOLE_H_
