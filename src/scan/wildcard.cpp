#include "scan/wildcard.h"

namespace ostrabel {
namespace {

using Iterator = PathString::const_iterator;

bool Same(PathChar a, PathChar b) { return a == b || FoldCase(a) == FoldCase(b); }

bool InRange(PathChar c, PathChar low, PathChar high) {
  if (low <= c && c <= high) return true;
  const PathChar folded = FoldCase(c);
  return FoldCase(low) <= folded && folded <= FoldCase(high);
}

// Whether `c` is in the set that begins at `set`, just after its "[", and ends at `end`, its "]".
bool InSet(PathChar c, Iterator set, Iterator end) {
  bool negated = *set == '!' || *set == '^';
  if (negated) ++set;
  bool found = false;
  for (Iterator at = set; at != end; ++at) {
    const bool range = at + 1 != end && at[1] == '-' && at + 2 != end;
    if (range) {
      found = found || InRange(c, at[0], at[2]);
      at += 2;
    } else {
      found = found || Same(c, *at);
    }
  }
  return found != negated;
}

// The "]" that ends the set whose "[" is at `open`, or `end` when none does.
Iterator SetEnd(Iterator open, Iterator end) {
  Iterator at = open + 1;
  if (at != end && (*at == '!' || *at == '^')) ++at;
  if (at != end && *at == ']') ++at;  // a "]" first in the set stands for itself
  while (at != end && *at != ']') ++at;
  return at;
}

// Whether the pattern of one name [p, pEnd) matches all of the name [t, tEnd).
bool MatchName(Iterator p, Iterator pEnd, Iterator t, Iterator tEnd) {
  // Where the last "*" was, and the name it matched up to: a mismatch after it lets that "*"
  // take one more character. A later "*" makes every earlier one's choices final.
  bool starred = false;
  Iterator starPattern = pEnd;
  Iterator starText = tEnd;
  while (t != tEnd) {
    if (p != pEnd && *p == '*') {
      starred = true;
      starPattern = ++p;
      starText = t;
      continue;
    }
    if (p != pEnd) {
      if (*p == '?') {
        ++p, ++t;
        continue;
      }
      if (*p == '[') {
        Iterator close = SetEnd(p, pEnd);
        if (close != pEnd) {
          if (InSet(*t, p + 1, close)) {
            p = close + 1, ++t;
            continue;
          }
        } else if (Same(*p, *t)) {  // a "[" without its "]" stands for itself
          ++p, ++t;
          continue;
        }
      } else if (Same(*p, *t)) {
        ++p, ++t;
        continue;
      }
    }
    if (!starred) return false;
    p = starPattern;
    t = ++starText;
  }
  while (p != pEnd && *p == '*') ++p;
  return p == pEnd;
}

// The names of `text`, split at its separators.
std::vector<PathString> Names(const PathString& text) {
  std::vector<PathString> names;
  size_t begin = 0;
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || IsPathSeparator(text[at])) {
      names.push_back(text.substr(begin, at - begin));
      begin = at + 1;
    }
  }
  return names;
}

}  // namespace

WildcardPattern::WildcardPattern(const PathString& pattern) : text_(pattern) {
  PathString rest = pattern;
  while (!rest.empty() && IsPathSeparator(rest.back())) {
    foldersOnly_ = true;
    rest.pop_back();
  }
  for (;;) {
    if (!rest.empty() && IsPathSeparator(rest.front())) {
      rest.erase(0, 1);
    } else if (rest.size() >= 2 && rest[0] == '.' && IsPathSeparator(rest[1])) {
      rest.erase(0, 2);
    } else {
      break;
    }
    anchored_ = true;
  }
  names_ = Names(rest);
}

bool WildcardPattern::Matches(const PathString& text) const {
  size_t begin = 0;
  for (size_t i = 0; i < names_.size(); ++i) {
    size_t end = begin;
    while (end < text.size() && !IsPathSeparator(text[end])) ++end;
    // The text must have as many names as the pattern.
    if ((i + 1 == names_.size()) != (end == text.size())) return false;
    const PathString& pattern = names_[i];
    if (!MatchName(pattern.begin(), pattern.end(), text.begin() + begin, text.begin() + end)) {
      return false;
    }
    begin = end + 1;
  }
  return true;
}

}  // namespace ostrabel
