/*
 * Stores a path whole or refuses it, dropping the path held before.
 */
#include "fs/path.h"

namespace ostrabel {

bool PathBuffer::Assign(const PathString& text) {
  // The terminating null needs a place too: 32767 characters fit, 32768 do not.
  if (text.size() >= kPathCapacity) {
    text_.clear();
    return false;
  }
  text_ = text;
  return true;
}

}  // namespace ostrabel
