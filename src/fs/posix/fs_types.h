// Character and separator of paths on POSIX: the file system's own bytes, never converted.
#ifndef OSTRABEL_FS_POSIX_FS_TYPES_H_
#define OSTRABEL_FS_POSIX_FS_TYPES_H_

namespace ostrabel {

using PathChar = char;
constexpr PathChar kPathSeparator = '/';

// Absolute paths begin with "/", the switch character: only a two-character "/x" is a switch.
constexpr bool kSlashBeginsPaths = true;

// Names of one folder differ by case: "A" and "a" are two files.
constexpr bool kNamesIgnoreCase = false;

// No path begins with a drive: "Z:" is a folder like any other.
constexpr bool kDrivesBeginPaths = false;

// "--help" and "--version" are understood, as programs of this platform understand them.
constexpr bool kLongHelpAndVersion = true;

}  // namespace ostrabel

#endif  // OSTRABEL_FS_POSIX_FS_TYPES_H_
