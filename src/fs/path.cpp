/*
 * Joins folders and names into paths, with JoinLength alone deciding whether a separator goes
 * between them, and bounds a path's length.
 */
#include "fs/path.h"

#include <cwctype>

namespace ostrabel {

bool PathBuffer::Assign(const PathString& text) {
  // A text of exactly kPathCapacity characters is refused too, and a refusal drops the text held
  // before.
  if (text.size() >= kPathCapacity) {
    text_.clear();
    return false;
  }
  text_ = text;
  return true;
}

size_t JoinLength(const PathString& folder) {
  if (!folder.empty() && IsPathSeparator(folder.back())) return 0;
  // "C:" and "f" give "C:f", in the drive's current folder; a separator would move it to the root.
  const bool bareDrive = kDrivesBeginPaths && folder.size() == 2 && folder[1] == ':' &&
                         std::iswalpha(static_cast<wint_t>(folder[0]));
  return bareDrive ? 0 : 1;
}

void AppendJoined(const PathString& folder, const PathChar* name, PathString* path) {
  *path += folder;
  if (JoinLength(folder) != 0) *path += kPathSeparator;
  *path += name;
}

PathString JoinPath(const PathString& folder, const PathString& name) {
  PathString path;
  path.reserve(folder.size() + 1 + name.size());
  AppendJoined(folder, name.c_str(), &path);
  return path;
}

PathString SearchPattern(const PathString& folder) {
  static const PathChar kAll[] = {'*', 0};
  return JoinPath(folder, kAll);
}

PathChar FoldCase(PathChar c) {
  if (!kNamesIgnoreCase) return c;
  // Maps one character to one, by the C locale in force.
  return static_cast<PathChar>(std::towupper(static_cast<wint_t>(c)));
}

}  // namespace ostrabel
