#include "fs/win32/extended_path.h"

#include <windows.h>

namespace ostrabel {
namespace {

bool StartsWith(const PathString& text, const wchar_t* prefix) {
  return text.compare(0, wcslen(prefix), prefix) == 0;
}

// The full path of `path`, empty when the system cannot make one.
PathString FullPath(const PathString& path) {
  PathString full(MAX_PATH, L'\0');
  for (;;) {
    DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return PathString();
    // A buffer too small is answered with the length it needs, its null included.
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.assign(length, L'\0');
  }
}

}  // namespace

PathString ExtendedPath(const PathString& path) {
  if (StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\??\\") || StartsWith(path, L"\\\\.\\")) {
    return path;
  }
  PathString full = FullPath(path);
  if (full.empty()) return path;
  if (StartsWith(full, L"\\\\?\\") || StartsWith(full, L"\\\\.\\")) return full;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

PathString ExtendedPath(const PathString& path, size_t rootLength) {
  if (rootLength >= path.size()) return ExtendedPath(path);
  const size_t below = path.find_first_not_of(L"\\/", rootLength);
  if (below == PathString::npos) return ExtendedPath(path.substr(0, rootLength));
  return JoinPath(ExtendedPath(path.substr(0, rootLength)), path.substr(below));
}

}  // namespace ostrabel
