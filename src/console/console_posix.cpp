#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/progress.h"

namespace ostrabel {
namespace {

// Returns 0, or the errno of the write that failed.
uint32_t WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A reader that went away ends the run by SIGPIPE, unless the signal is ignored: then
      // only this EPIPE tells of it, and the output is lost as on a full disk.
      return static_cast<uint32_t>(errno);
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

uint32_t WriteToPlatformStream(Stream stream, const PathString& text) {
  // Unbuffered writes of whole messages keep standard output and standard error in the order the
  // program produced them, also when both go to one file.
  return WriteAll(stream == Stream::kOutput ? STDOUT_FILENO : STDERR_FILENO, text.data(),
                  text.size());
}

bool ErrorStreamIsTerminal() { return isatty(STDERR_FILENO) == 1; }

uint32_t ErrorStreamWidth() {
  struct winsize size;
  // A terminal that does not know its size, as a serial line may not, reports 0 columns.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

System RunningSystem() { return System::kPosix; }

PathString SystemErrorText(uint32_t code) {
  char buffer[256];
  // The GNU strerror_r returns its text, possibly not in `buffer`; glibc gives "Unknown error N"
  // for codes it has no text for.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text != nullptr ? PathString(text) : PathString();
}

}  // namespace ostrabel
