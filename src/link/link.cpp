#include "app/deduplicator.h"
#include "console/console.h"

namespace ostrabel {
namespace {

int32_t LastErrorOf(FileSystem& fileSystem) {
  return static_cast<int32_t>(fileSystem.LastError());
}

// Gives the replaced file its own name back after the link could not be made, so that a failed
// pair leaves the disk as it was and a later pair that keeps this file still finds it.
bool RestoreBackup(FileSystem& fileSystem, const PathBuffer& backupPath,
                   const PathBuffer& replacePath) {
  if (fileSystem.Move(backupPath.str(), replacePath.str())) return true;
  PrintError("Unable to move backup back to \"%s\": %i", replacePath, LastErrorOf(fileSystem));
  return false;
}

// Removes the backup once the link stands, clearing its attributes for one more try when the
// first deletion is refused.
bool DeleteBackup(FileSystem& fileSystem, const PathBuffer& backupPath) {
  if (fileSystem.Delete(backupPath.str())) return true;
  PrintError("Unable to delete file: %i, trying to change attribute...", LastErrorOf(fileSystem));
  if (fileSystem.SetAttributesNormal(backupPath.str()) && fileSystem.Delete(backupPath.str())) {
    return true;
  }
  PrintError("Finally unable to delete file: %i", LastErrorOf(fileSystem));
  return false;
}

}  // namespace

bool Deduplicator::ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath) {
  PrintInfo("Linking %s and %s", keepPath, replacePath);
  PathBuffer backupPath;
  if (!FormatPath(&backupPath, "%s_backup", replacePath)) {
    PrintError("Backup name for \"%s\" is too long", replacePath);
    return false;
  }
  // A file that already bears the backup name is the user's own: the move refuses to replace it.
  if (!fileSystem.Move(replacePath.str(), backupPath.str())) {
    PrintError("Unable to move file to backup: %i", LastErrorOf(fileSystem));
    return false;
  }
  if (!fileSystem.Link(keepPath.str(), replacePath.str())) {
    PrintError("Unable to create hard link: %i", LastErrorOf(fileSystem));
    RestoreBackup(fileSystem, backupPath, replacePath);
    return false;
  }
  return DeleteBackup(fileSystem, backupPath);
}

void Deduplicator::ListDuplicates() {
  PathBuffer keepPath;
  PathBuffer replacePath;
  int64_t size = 0;
  if (!pairList.PeekNext(&keepPath, &replacePath, &size)) {
    PrintInfo("No duplicates to list.");
    return;
  }
  PrintInfo("Result of duplicate analysis:");
  do {
    PrintInfo("%I64i bytes: %s = %s", size, keepPath, replacePath);
  } while (pairList.PeekNext(&keepPath, &replacePath, &size));
}

void Deduplicator::LinkDuplicates() {
  PathBuffer keepPath;
  PathBuffer replacePath;
  int64_t size = 0;
  int64_t total = 0;
  int32_t count = pairList.Count();
  if (count <= 0) {
    PrintInfo("No files found for linking");
    return;
  }
  PrintInfo("Hard linking %i duplicate files", count);
  while (pairList.Pop(&keepPath, &replacePath, &size)) {
    total += size;
    if (!ReplaceWithLink(keepPath, replacePath)) {
      PrintInfo("Unable to process links for \"%s\" and \"%s\"", keepPath, replacePath);
    }
  }
  PrintInfo("Hard linking done, %I64i bytes saved.", total);
}

}  // namespace ostrabel
