/*
 * Expands a printf-like format into path characters. FormatTo copies the plain text between
 * specifiers and hands the arguments, in order, to AppendArg, which prints each by the kind it
 * carries. The specifier serves only to check that kind in debug builds.
 */
#include "console/format.h"

#include <cassert>
#include <cstring>

namespace ostrabel {
namespace {

void AppendAscii(PathString* out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) out->push_back(static_cast<PathChar>(text[i]));
}

// Digits are stored lowest first and copied out back to front: 305 is held as 5, 0, 3. A 64-bit
// magnitude has at most 20 digits, so 24 places are enough.
void AppendInteger(PathString* out, int64_t value, bool isUnsigned) {
  char digits[24];
  size_t length = 0;
  // Work on the magnitude as unsigned so that the most negative value prints correctly.
  uint64_t magnitude =
      isUnsigned ? static_cast<uint64_t>(value) & 0xFFFFFFFFu
                 : (value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
  // The body runs once even for 0, which would otherwise print nothing.
  do {
    digits[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (!isUnsigned && value < 0) out->push_back('-');
  while (length > 0) out->push_back(static_cast<PathChar>(digits[--length]));
}

void AppendArg(PathString* out, const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kInt32:
    case FormatArg::Kind::kInt64: AppendInteger(out, arg.integer(), false); break;
    case FormatArg::Kind::kUInt32: AppendInteger(out, arg.integer(), true); break;
    case FormatArg::Kind::kChar: out->push_back(arg.character()); break;
    case FormatArg::Kind::kString:
      // A null string adds nothing, since append would read through the pointer.
      if (arg.string() != nullptr) out->append(arg.string());
      break;
  }
}

}  // namespace

void FormatTo(PathString* out, const char* format, const FormatArg* args, size_t argCount) {
  size_t next = 0;
  const char* p = format;
  while (*p != '\0') {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      AppendAscii(out, p, std::strlen(p));
      break;
    }
    AppendAscii(out, p, static_cast<size_t>(percent - p));
    p = percent + 1;
    FormatArg::Kind expected;
    if (*p == '%') {
      out->push_back('%');
      ++p;
      continue;
    } else if (*p == 's') {
      expected = FormatArg::Kind::kString;
      ++p;
    } else if (*p == 'i') {
      expected = FormatArg::Kind::kInt32;
      ++p;
    } else if (*p == 'u') {
      expected = FormatArg::Kind::kUInt32;
      ++p;
    } else if (*p == 'c') {
      expected = FormatArg::Kind::kChar;
      ++p;
    } else if (std::strncmp(p, "I64i", 4) == 0) {
      expected = FormatArg::Kind::kInt64;
      p += 4;
    } else {
      assert(false && "unknown format specifier");
      // In release builds an unknown specifier comes out as written: p still stands on the letter
      // after the percent sign, so "%d" gives "%d" and uses up no argument.
      out->push_back('%');
      continue;
    }
    assert(next < argCount && "too few format arguments");
    // In release builds a specifier beyond the last argument prints nothing, and args is not read
    // past its end.
    if (next >= argCount) continue;
    assert(args[next].kind() == expected && "format argument of the wrong kind");
    (void)expected;
    AppendArg(out, args[next++]);
  }
  assert(next == argCount && "too many format arguments");
}

PathString Widen(const char* ascii) {
  PathString out;
  AppendAscii(&out, ascii, std::strlen(ascii));
  return out;
}

}  // namespace ostrabel
