// The name a replacement gives a file for the moment it stands beside the later copy: the copy's
// name with "_backup" appended, extension included. The scan looks for what an interrupted
// replacement left under it; the linking pass makes it.
#ifndef OSTRABEL_LISTS_BACKUP_NAME_H_
#define OSTRABEL_LISTS_BACKUP_NAME_H_

#include "console/format.h"
#include "fs/path.h"

namespace ostrabel {

constexpr char kBackupSuffix[] = "_backup";

// The backup name of `name`.
inline PathString BackupName(const PathString& name) { return name + Widen(kBackupSuffix); }

// Whether `name` is the backup name of another; then fills `original` with that name.
inline bool IsBackupName(const PathString& name, PathString* original) {
  constexpr size_t length = sizeof kBackupSuffix - 1;
  if (name.size() <= length) return false;
  // Asked of every entry the scan meets, so it builds no string for the others.
  const size_t start = name.size() - length;
  for (size_t i = 0; i < length; ++i) {
    if (name[start + i] != static_cast<PathChar>(kBackupSuffix[i])) return false;
  }
  *original = name.substr(0, start);
  return true;
}

}  // namespace ostrabel

#endif  // OSTRABEL_LISTS_BACKUP_NAME_H_
