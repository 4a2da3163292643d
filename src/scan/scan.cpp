#include "scan/scan.h"

#include "console/console.h"
#include "console/progress.h"

namespace ostrabel {
namespace {

// Files below this size are candidates only with /m.
constexpr int64_t kSmallFileSize = 1024;

bool Has(uint32_t attributes, uint32_t bit) { return (attributes & bit) != 0; }

const char* Word(uint32_t attributes, uint32_t bit, const char* text) {
  return Has(attributes, bit) ? text : "";
}

// The search pattern of `folder`: the folder, a separator unless it already ends in one, and "*".
void SearchPattern(const PathBuffer& folder, PathBuffer* pattern) {
  bool endsInSeparator = !folder.empty() && folder.str().back() == kPathSeparator;
  if (endsInSeparator) {
    FormatPath(pattern, "%s*", folder);
  } else {
    FormatPath(pattern, "%s%c*", folder, kPathSeparator);
  }
}

// The suffix of a backup name, which an interrupted replacement may leave beside the name.
const char kBackupSuffix[] = "_backup";
constexpr size_t kBackupSuffixLength = sizeof kBackupSuffix - 1;

bool IsPlainFile(const FileInformation& info) {
  return !Has(info.attributes, kAttributeDirectory | kAttributeReparsePoint | kAttributeSystem);
}

// Whether `backup`, found beside `original`, has the shape that a replacement cut short leaves:
// two files of one size, not one file, and one of them also a name of another: either the
// backup is the kept file's second name while the original still shows the replaced file, or
// the original already shows the kept file while the backup still holds the replaced one.
bool LooksLeftOver(const FileInformation& original, const FileInformation& backup) {
  return IsPlainFile(original) && IsPlainFile(backup) && original.size == backup.size &&
         original.identity != backup.identity &&
         (original.linkCount > 1 || backup.linkCount > 1);
}

}  // namespace

void Deduplicator::ScanFolders() { FolderScan(*this).ScanFolders(); }

void Deduplicator::ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry) {
  FolderScan(*this).ProcessEntry(folder, entry);
}

void Deduplicator::DumpEntry(const DirectoryEntry& entry) { FolderScan(*this).DumpEntry(entry); }

void FolderScan::ScanFolders() {
  PrintInfo("Parsing Directory Tree...");
  FolderPlace place;
  PathBuffer folder;
  PathBuffer pattern;
  DirectoryEntry entry;
  int32_t foldersSeen = 0;
  int32_t filesSeen = 0;
  while (d_.folderQueue.Pop(&place)) {
    ++foldersSeen;
    folder.Assign(place.path);
    PrintVerbose("Parsing Folder %s", folder);
    // A folder of the command line has no listing to give its identity, which the linking pass
    // tells its files' names apart by; one that cannot be read is reported by its search.
    if (!place.listed) d_.fileSystem.GetFolderIdentity(place.path, &place.identity);
    SearchPattern(folder, &pattern);
    SearchHandle search = d_.fileSystem.FindFirstIn(pattern.str(), place, &entry);
    if (search == kInvalidSearch) {
      uint32_t code = d_.fileSystem.LastError();
      if (code == kErrorNotAsListed) {
        PrintError("Folder \"%s\" changed since it was listed, skipping.", folder);
      } else {
        PrintSystemError(code, "Unable to read folder content.");
      }
      continue;
    }
    // Every file found here shares this record of where it was found.
    currentFolder_ = std::make_shared<const FolderPlace>(std::move(place));
    do {
      ProcessEntry(folder, entry);
      if (!Has(entry.attributes, kAttributeDirectory)) ++filesSeen;
      ShowProgress("Scanning: %i folders, %i files", foldersSeen, filesSeen);
    } while (d_.fileSystem.FindNext(search, &entry));
    // Read before closing: the run control reports this code, so nothing may change it.
    uint32_t code = d_.fileSystem.LastError();
    d_.fileSystem.FindClose(search);
    if (code != kErrorNoMoreFiles) {
      throw FatalMessage{Format("FindNextFile error. Error is %u\n", code)};
    }
  }
  currentFolder_.reset();
  EndProgress();
  PrintInfo("Found %i Files in folders, comparing relevant files.", d_.fileList.Count());
}

void FolderScan::ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry) {
  const PathString& name = entry.name;
  if (name.size() <= 2 && name.find_first_not_of('.') == PathString::npos) return;  // "." ".."
  DumpEntry(entry);
  const uint32_t attributes = entry.attributes;
  const bool isFolder = Has(attributes, kAttributeDirectory);
  PathBuffer path;
  // A folder's path must leave room for the separator and "*" of its own search.
  if (!FormatPath(&path, "%s%c%s", folder, kPathSeparator, name) ||
      (isFolder && path.length() + 2 >= kPathCapacity)) {
    PrintError("Path too long, skipping \"%s\" in \"%s\"", name, folder);
    return;
  }
  if (isFolder) {
    if (!d_.recursive) {
      PrintDebug("skipping folder, not running recursive");
    } else if (!d_.followJunctions && Has(attributes, kAttributeReparsePoint)) {
      PrintDebug("ignoring junction");
    } else if (Has(attributes, kAttributeReparsePoint) && LeadsBackOnWalk(folder, path)) {
      PrintDebug("ignoring junction, it leads back to a parent folder");
    } else {
      FolderPlace place;
      place.path = path.str();
      place.rootLength = RootLength(folder);
      place.junction = Has(attributes, kAttributeReparsePoint);
      place.listed = true;
      place.identity = entry.identity;
      // Folders are read in the order they are queued, so reading it ahead saves waiting for it.
      PathBuffer pattern;
      SearchPattern(path, &pattern);
      d_.fileSystem.PrefetchIn(pattern.str(), place);
      d_.folderQueue.Add(place);
    }
    return;
  }
  if (name.size() > kBackupSuffixLength &&
      name.compare(name.size() - kBackupSuffixLength, kBackupSuffixLength,
                   Widen(kBackupSuffix)) == 0) {
    ReportLeftOver(folder, path, name.substr(0, name.size() - kBackupSuffixLength));
  }
  const int64_t size = entry.size();
  if (!d_.includeHidden && Has(attributes, kAttributeHidden)) {
    PrintDebug("ignoring file, hidden attribute is set");
  } else if (!d_.includeSmall && entry.sizeHigh == 0 && entry.sizeLow > 0 &&
             entry.sizeLow < kSmallFileSize) {
    PrintDebug("ignoring file, is too small.");
  } else if (!d_.includeSystem && Has(attributes, kAttributeSystem)) {
    PrintDebug("ignoring file, system attribute is set");
  } else if (size != 0) {
    d_.fileList.Add(path.str(), size, currentFolder_, &entry);
  }
}

size_t FolderScan::RootLength(const PathBuffer& folder) const {
  return currentFolder_ ? currentFolder_->rootLength : folder.length();
}

void FolderScan::ReportLeftOver(const PathBuffer& folder, const PathBuffer& backupPath,
                                  const PathString& originalName) {
  PathBuffer originalPath;
  FileInformation original;
  FileInformation backup;
  if (!FormatPath(&originalPath, "%s%c%s", folder, kPathSeparator, originalName) ||
      !d_.fileSystem.DescribePath(originalPath.str(), &original) ||
      !d_.fileSystem.DescribePath(backupPath.str(), &backup) || !LooksLeftOver(original, backup)) {
    return;
  }
  PrintError("\"%s\" looks like the backup of \"%s\" left by an interrupted run; it is not "
             "touched.",
             backupPath, originalPath);
}

void FolderScan::DumpEntry(const DirectoryEntry& entry) {
  if (verbosity > Debug) return;  // spares building twelve words for every entry
  const uint32_t a = entry.attributes;
  PrintDebug("Found file \"%s\" (Size=%I64i,%s%s%s%s%s%s%s%s%s%s%s%s)", entry.name, entry.size(),
             Widen(Word(a, kAttributeArchive, "ARCHIVE ")),
             Widen(Word(a, kAttributeCompressed, "COMPRESSED ")),
             Widen(Word(a, kAttributeDirectory, "DIRECTORY ")),
             Widen(Word(a, kAttributeEncrypted, "ENCRYPTED ")),
             Widen(Word(a, kAttributeHidden, "HIDDEN ")),
             Widen(Word(a, kAttributeNormal, "NORMAL ")),
             Widen(Word(a, kAttributeOffline, "OFFLINE ")),
             Widen(Word(a, kAttributeReadOnly, "READONLY ")),
             Widen(Word(a, kAttributeReparsePoint, "REPARSE_POINT ")),
             Widen(Word(a, kAttributeSparseFile, "SPARSE ")),
             Widen(Word(a, kAttributeSystem, "SYSTEM ")),
             Widen(Word(a, kAttributeTemporary, "TEMP ")));
}

bool FolderScan::LeadsBackOnWalk(const PathBuffer& folder, const PathBuffer& junction) {
  FileIdentity target;
  // A junction that cannot be followed is queued: its own search reports why.
  if (!d_.fileSystem.GetFolderIdentity(junction.str(), &target)) return false;
  // The folders above the junction on this walk are the folder being read and each of its
  // prefixes that ends at a separator, up to the walk's root.
  const PathString& path = folder.str();
  const size_t rootLength = RootLength(folder);
  for (size_t end = path.size(); end >= rootLength && end > 0;) {
    FileIdentity ancestor;
    if (d_.fileSystem.GetFolderIdentity(path.substr(0, end), &ancestor) && ancestor == target) {
      return true;
    }
    size_t separator = path.find_last_of(kPathSeparator, end - 1);
    if (separator == PathString::npos || separator < rootLength) break;
    end = separator;
  }
  return false;
}

}  // namespace ostrabel
