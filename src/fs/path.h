// Path strings and the fixed-capacity path buffer every built or copied path goes through.
#ifndef OSTRABEL_FS_PATH_H_
#define OSTRABEL_FS_PATH_H_

#include <cstddef>
#include <string>

#include "fs_types.h"

namespace ostrabel {

using PathString = std::basic_string<PathChar>;

// Characters a PathBuffer holds, its terminating null included.
constexpr size_t kPathCapacity = 32768;

// One path of at most kPathCapacity - 1 characters. Assigning a longer text fails and leaves the
// buffer empty: a path is never cut short.
class PathBuffer {
 public:
  PathBuffer() = default;

  // Returns false, and leaves the buffer empty, when `text` does not fit.
  bool Assign(const PathString& text);
  bool Assign(const PathChar* text) { return Assign(PathString(text)); }

  const PathChar* c_str() const { return text_.c_str(); }
  const PathString& str() const { return text_; }
  size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  PathString text_;
};

// Whether `c` separates two names of a path: the platform's separator, or "/", which every
// platform reads as one.
constexpr bool IsPathSeparator(PathChar c) {
  return c == kPathSeparator || c == static_cast<PathChar>('/');
}

// The characters JoinPath puts between `folder` and a name: none after a folder that ends in a
// separator, or that is a bare drive ("Z:", the current folder of that drive, where paths begin
// with drives); one separator after any other folder, the empty one included.
size_t JoinLength(const PathString& folder);

// The path of `name` in `folder`: the folder as it is written, JoinLength(folder) separators and
// the name.
PathString JoinPath(const PathString& folder, const PathString& name);

// Appends the path of `name` in `folder` to `path`, as JoinPath builds it.
void AppendJoined(const PathString& folder, const PathChar* name, PathString* path);

// The pattern that searches `folder`: its path joined to "*".
PathString SearchPattern(const PathString& folder);

// `c` as names are compared on this platform: itself where names differ by case, its upper-case
// form where they do not.
PathChar FoldCase(PathChar c);

}  // namespace ostrabel

#endif  // OSTRABEL_FS_PATH_H_
