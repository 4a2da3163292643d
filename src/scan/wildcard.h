// A wildcard pattern of names or of paths, as --exclude takes it.
#ifndef OSTRABEL_SCAN_WILDCARD_H_
#define OSTRABEL_SCAN_WILDCARD_H_

#include <vector>

#include "fs/path.h"

namespace ostrabel {

// "*" stands for any run of characters and "?" for any one character, neither of them a
// separator; "[...]" for one character of a set of characters and ranges ("[a-z0-9_]"), or of
// all but those after a first "!" or "^"; a "]" first in the set, or a "-" first or last, stands
// for itself, and a "[" without its "]" too. Any other character stands for itself, or for
// either case of it where names ignore case. A separator ("/", and the platform's) matches
// either.
//
// A pattern with a separator matches paths: all of a path, name by name. One with a leading
// separator or "./" matches the same paths as without it, which it only marks as paths; one with
// a trailing separator matches folders only, as the pattern without it would.
class WildcardPattern {
 public:
  explicit WildcardPattern(const PathString& pattern);

  // Whether the pattern is matched against paths rather than names.
  bool MatchesPaths() const { return names_.size() > 1 || anchored_; }
  // Whether the pattern matches only folders.
  bool FoldersOnly() const { return foldersOnly_; }
  // Whether `text`, a name or a path whose names are split by separators, matches.
  bool Matches(const PathString& text) const;
  // The pattern as it was given.
  const PathString& text() const { return text_; }

 private:
  PathString text_;
  std::vector<PathString> names_;  // the pattern of each name, split at the separators
  bool anchored_ = false;
  bool foldersOnly_ = false;
};

}  // namespace ostrabel

#endif  // OSTRABEL_SCAN_WILDCARD_H_
