/*
 * Messages are formatted here and go through one path, which erases the progress line before the
 * text reaches either a capture string or the platform's stream.
 */
#include "console/console.h"

#include "console/progress.h"

namespace ostrabel {

namespace {

PathString* capturedOutput = nullptr;
PathString* capturedError = nullptr;
uint32_t outputFailure = 0;

}  // namespace

void CaptureConsole(PathString* output, PathString* error) {
  capturedOutput = output;
  capturedError = error;
}

void WriteToStream(Stream stream, const PathString& text) {
  PathString* capture = stream == Stream::kOutput ? capturedOutput : capturedError;
  if (capture != nullptr) {
    capture->append(text);
    return;
  }
  uint32_t failure = WriteToPlatformStream(stream, text);
  // The first failure is kept, so a later write cannot replace its code; a failed write to
  // standard error is dropped, and captured text never gets here.
  if (stream == Stream::kOutput && outputFailure == 0) outputFailure = failure;
}

uint32_t TakeOutputFailure() {
  uint32_t failure = outputFailure;
  outputFailure = 0;
  return failure;
}

void WriteMessage(Stream stream, const char* prefix, const char* format, const FormatArg* args,
                  size_t argCount) {
  PathString text = Widen(prefix);
  FormatTo(&text, format, args, argCount);
  text.push_back('\n');
  WriteLine(stream, text);
}

void WriteLine(Stream stream, const PathString& text) {
  EraseProgress();
  WriteToStream(stream, text);
}

}  // namespace ostrabel
