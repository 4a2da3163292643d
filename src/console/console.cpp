/*
 * Sends finished text to a capture string or to the platform's stream, and keeps the progress line
 * from mixing with messages. Everything written here passes through WriteToStream, which also
 * remembers a failed write to standard output until TakeOutputFailure collects and clears it.
 */
#include "console/console.h"

namespace ostrabel {

void Console::Capture(PathString* output, PathString* error) {
  capturedOutput_ = output;
  capturedError_ = error;
}

void Console::WriteToStream(Stream stream, const PathString& text) {
  if (text.empty()) return;
  PathString* capture = stream == Stream::kOutput ? capturedOutput_ : capturedError_;
  if (capture != nullptr) {
    capture->append(text);
    return;
  }
  uint32_t failure = WriteToPlatformStream(stream, text);
  // A later success or a different error does not replace the first code.
  if (stream == Stream::kOutput && outputFailure_ == 0) outputFailure_ = failure;
}

uint32_t Console::TakeOutputFailure() {
  uint32_t failure = outputFailure_;
  outputFailure_ = 0;
  return failure;
}

void Console::WriteLine(Stream stream, const PathString& text) {
  // Erased on standard error even when the message goes to standard output, since both may share
  // one terminal.
  WriteToStream(Stream::kError, progress_.Erase());
  WriteToStream(stream, text);
}

void Console::WriteError(const PathString& text, bool withCode, uint32_t code) {
  PathString line = Widen("ERROR: ");
  line += text;
  if (withCode) {
    line += Format(" -> [%i] %s\n", static_cast<int32_t>(code), SystemErrorText(code));
  } else {
    line.push_back('\n');
  }
  WriteLine(Stream::kError, line);
}

void Console::EndProgress() { WriteToStream(Stream::kError, progress_.End()); }

PathString SystemReason(uint32_t code) {
  PathString text = SystemErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace ostrabel
