// The form in which the Windows layer hands a path to the system, so that every path works up to
// the length of a PathBuffer and not only up to the 260 characters of MAX_PATH.
#ifndef OSTRABEL_FS_WIN32_EXTENDED_PATH_H_
#define OSTRABEL_FS_WIN32_EXTENDED_PATH_H_

#include "fs/path.h"

namespace ostrabel {

// `path` in the extended form: its full path as GetFullPathNameW makes it (relative to the
// current folder and drive, "." and ".." resolved, "/" read as "\", a trailing separator kept,
// trailing dots and blanks of the last name dropped), then "\\?\" before a drive path and
// "\\?\UNC\" in place of the "\\" of a share. So the system is handed the very file it would
// have found under the plain path, without the plain path's length limit.
//
// A path already in the extended or the NT form ("\\?\", "\??\"), or one that names a device
// ("\\.\", which GetFullPathNameW also makes of a device name such as "nul"), is returned as it
// is; so is a path that GetFullPathNameW refuses, for the call it is handed to to report. The
// result is for the system only: what the program prints keeps the path as it was given.
PathString ExtendedPath(const PathString& path);

// The extended form of `path`, a folder of the scan whose first `rootLength` characters are the
// folder of the command line it lies below: that folder in its extended form, as ExtendedPath
// makes it, and the names below it as they stand, since a listing gave them. So "Z:\t \sub" with
// the root "Z:\t " reaches the folder "sub" of "Z:\t", and "Z:" with "Z:sub" the folder "sub" of
// the current folder of "Z:".
PathString ExtendedPath(const PathString& path, size_t rootLength);

}  // namespace ostrabel

#endif  // OSTRABEL_FS_WIN32_EXTENDED_PATH_H_
