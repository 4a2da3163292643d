// The translation of the layers' codes to kinds, shared by both platforms: each gives its table of
// the system's codes, and the layer's own codes read alike on every platform. Used by
// fs_posix.cpp and fs_win32.cpp only.
#ifndef OSTRABEL_FS_ERROR_TABLE_H_
#define OSTRABEL_FS_ERROR_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "fs/fs.h"

namespace ostrabel {

struct ErrorKindRow {
  uint32_t code;
  FsError kind;
};

// The kind of `code`: by the layer's own codes, then by the platform's `rows`; kOther for any
// other code.
FsError KindByTable(uint32_t code, const ErrorKindRow* rows, size_t count);

// A code that KindByTable reads as `kind`: the layer's own, or the first of the platform's rows
// with that kind, or `other`.
uint32_t CodeByTable(FsError kind, const ErrorKindRow* rows, size_t count, uint32_t other);

}  // namespace ostrabel

#endif  // OSTRABEL_FS_ERROR_TABLE_H_
