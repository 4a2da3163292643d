// A small type-safe formatter for the program's messages.
//
// Formats are narrow ASCII literals in the C runtime's printf notation as the program's messages
// are written: %s (a path string), %i (signed 32-bit), %u (unsigned 32-bit), %I64i (signed 64-bit),
// %c (one path character) and %%. The result is text of the platform's path character.
//
// Every argument is checked by the compiler to be one of those kinds; an argument of any other type
// (a size_t, a bool, a double, a pointer) does not compile. A specifier that does not match its
// argument's kind is a programming error: debug builds stop on it, release builds print the
// argument by its own kind.
#ifndef OSTRABEL_CONSOLE_FORMAT_H_
#define OSTRABEL_CONSOLE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "fs/path.h"

namespace ostrabel {

class FormatArg {
 public:
  enum class Kind { kInt32, kUInt32, kInt64, kChar, kString };

  template <typename T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
  FormatArg(T value) {  // NOLINT(google-explicit-constructor): built from call arguments
    static_assert(!std::is_same<T, bool>::value, "bool is not a format argument");
    if constexpr (std::is_same<T, PathChar>::value) {
      kind_ = Kind::kChar;
      char_ = value;
    } else if constexpr (sizeof(T) == 4 && std::is_signed<T>::value) {
      kind_ = Kind::kInt32;
      integer_ = value;
    } else if constexpr (sizeof(T) == 4) {
      kind_ = Kind::kUInt32;
      integer_ = value;
    } else {
      static_assert(sizeof(T) == 8 && std::is_signed<T>::value,
                    "integers are formatted as signed 32-bit, unsigned 32-bit or signed 64-bit");
      kind_ = Kind::kInt64;
      integer_ = value;
    }
  }
  FormatArg(const PathChar* value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kString), string_(value) {}
  FormatArg(const PathString& value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kString), string_(value.c_str()) {}
  FormatArg(const PathBuffer& value)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kString), string_(value.c_str()) {}

  Kind kind() const { return kind_; }
  int64_t integer() const { return integer_; }
  PathChar character() const { return char_; }
  const PathChar* string() const { return string_; }

 private:
  Kind kind_;
  int64_t integer_ = 0;
  PathChar char_ = 0;
  const PathChar* string_ = nullptr;
};

// Appends the formatted text to `out`. The arguments must stay alive for the call.
void FormatTo(PathString* out, const char* format, const FormatArg* args, size_t argCount);

// Returns the formatted text.
template <typename... Args>
PathString Format(const char* format, const Args&... args) {
  PathString out;
  if constexpr (sizeof...(Args) == 0) {
    FormatTo(&out, format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    FormatTo(&out, format, list, sizeof...(Args));
  }
  return out;
}

// Formats into `buffer` when the whole text fits its capacity and returns true; otherwise leaves
// the buffer empty and returns false. A path is never cut short.
template <typename... Args>
bool FormatPath(PathBuffer* buffer, const char* format, const Args&... args) {
  return buffer->Assign(Format(format, args...));
}

// Widens an ASCII text to the path character type.
PathString Widen(const char* ascii);

}  // namespace ostrabel

#endif  // OSTRABEL_CONSOLE_FORMAT_H_
