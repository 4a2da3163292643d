#include <unordered_map>

#include "app/deduplicator.h"
#include "console/console.h"
#include "console/interrupt.h"
#include "console/progress.h"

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

// True when the name `path` still shows the file that `stamp` describes, not written to since.
// The change time is left out: the replacement's own rename and link move it, and a chain links
// one file again and again.
bool ShowsStamped(FileSystem& fileSystem, const PathBuffer& path, const FileStamp& stamp) {
  FileInformation info;
  return fileSystem.DescribePath(path.str(), &info) && StampOf(info).SameWrites(stamp);
}

void PrintChanged(const PathBuffer& path) {
  PrintError("File \"%s\" changed since it was compared, not linking.", path);
}

// Takes the new link away again and gives the replaced file its name back, for a file that was
// written to while it was being replaced: deleting its backup would lose what was written.
void PutBack(FileSystem& fileSystem, const PathBuffer& backupPath, const PathBuffer& replacePath) {
  if (!fileSystem.Delete(replacePath.str())) {
    PrintError("Unable to remove the new link \"%s\": %i", replacePath, LastErrorOf(fileSystem));
    return;
  }
  RestoreBackup(fileSystem, backupPath, replacePath);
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

bool Deduplicator::ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath,
                                   const PairStamps& compared) {
  PrintInfo("Linking %s and %s", keepPath, replacePath);
  PathBuffer backupPath;
  if (!FormatPath(&backupPath, "%s_backup", replacePath)) {
    PrintError("Backup name for \"%s\" is too long", replacePath);
    return false;
  }
  // From here until the file is linked or back under its own name, an interruption waits.
  InterruptHold hold;
  // Another program may have written to either file since the comparison: linking would then
  // throw away the replaced file's new content, or give it the kept file's.
  bool keepChanged = !ShowsStamped(fileSystem, keepPath, compared.keep);
  bool replaceChanged = !ShowsStamped(fileSystem, replacePath, compared.replace);
  if (keepChanged) PrintChanged(keepPath);
  if (replaceChanged) PrintChanged(replacePath);
  if (keepChanged || replaceChanged) return false;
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
  // A program that had the file open may have written to it under its backup name meanwhile.
  if (!ShowsStamped(fileSystem, backupPath, compared.replace)) {
    PrintChanged(replacePath);
    PutBack(fileSystem, backupPath, replacePath);
    return false;
  }
  return DeleteBackup(fileSystem, backupPath);
}

bool Deduplicator::ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath) {
  PairStamps now;
  FileInformation info;
  // A name that cannot be described keeps an empty stamp, which no file shows.
  if (fileSystem.DescribePath(keepPath.str(), &info)) now.keep = StampOf(info);
  if (fileSystem.DescribePath(replacePath.str(), &info)) now.replace = StampOf(info);
  return ReplaceWithLink(keepPath, replacePath, now);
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
  // Names replaced so far, with the stamp of the file each now shows: the kept file, which the
  // comparison found equal to the one it replaced. In a chain (F1, F2), (F2, F3), F2 is F1's file
  // by the time the second pair is linked.
  std::unordered_map<PathString, FileStamp> linkedNames;
  PairStamps stamps;
  int32_t done = 0;
  while (pairList.Pop(&keepPath, &replacePath, &size, &stamps)) {
    total += size;
    auto keepLinked = linkedNames.find(keepPath.str());
    if (keepLinked != linkedNames.end()) stamps.keep = keepLinked->second;
    auto replaceLinked = linkedNames.find(replacePath.str());
    if (replaceLinked != linkedNames.end()) stamps.replace = replaceLinked->second;
    bool linked = ReplaceWithLink(keepPath, replacePath, stamps);
    if (!linked) {
      PrintInfo("Unable to process links for \"%s\" and \"%s\"", keepPath, replacePath);
      // Only the backup may have stayed behind, with the link in place.
      FileInformation info;
      linked = fileSystem.DescribePath(replacePath.str(), &info) &&
               info.identity == stamps.keep.identity;
    }
    if (linked) linkedNames[replacePath.str()] = stamps.keep;
    ShowProgress("Linking: %i of %i pairs done", ++done, count);
  }
  EndProgress();
  PrintInfo("Hard linking done, %I64i bytes saved.", total);
}

}  // namespace ostrabel
