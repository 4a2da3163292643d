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

}  // namespace ostrabel

#endif  // OSTRABEL_FS_PATH_H_
