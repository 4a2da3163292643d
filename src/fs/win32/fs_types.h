// Character and separator of paths on Windows: UTF-16, as the system's wide calls take them.
#ifndef OSTRABEL_FS_WIN32_FS_TYPES_H_
#define OSTRABEL_FS_WIN32_FS_TYPES_H_

namespace ostrabel {

using PathChar = wchar_t;
constexpr PathChar kPathSeparator = L'\\';

// "/" never begins a path: every argument that begins with it is a switch.
constexpr bool kSlashBeginsPaths = false;

// Names that differ only by case name one file.
constexpr bool kNamesIgnoreCase = true;

// A path may begin with a drive, and a bare drive ("Z:") names the current folder of that drive.
constexpr bool kDrivesBeginPaths = true;

// "--help" and "--version" are understood, as programs of this platform understand them.
constexpr bool kLongHelpAndVersion = false;

}  // namespace ostrabel

#endif  // OSTRABEL_FS_WIN32_FS_TYPES_H_
