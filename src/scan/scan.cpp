#include "scan/scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "console/fatal_message.h"
#include "fs/handles.h"
#include "lists/backup_name.h"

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

bool IsPlainFile(const FileInformation& info) {
  return !Has(info.attributes, kAttributeDirectory | kAttributeReparsePoint | kAttributeSystem);
}

// Whether `backup`, found beside `original`, has the shape that a replacement cut short leaves:
// two files of one size, not one file, and one of them also a name of another: either the
// backup is the kept file's second name while the original still shows the replaced file, or
// the original already shows the kept file while the backup still holds the replaced one.
bool LooksLeftOver(const FileInformation& original, const FileInformation& backup) {
  return IsPlainFile(original) && IsPlainFile(backup) && original.size == backup.size &&
         original.identity != backup.identity && (original.linkCount > 1 || backup.linkCount > 1);
}

// Whether the files `a` and `b` of `folder` both hold the same `size` bytes, read to their ends.
bool SameBytes(FileSystem& fileSystem, const FolderPlace& folder, const PathString& a,
               const PathString& b, int64_t size) {
  constexpr uint32_t kChunk = 65536;
  ReadingFile fileA(fileSystem, &folder, a, ReadPattern::kThrough, nullptr);
  ReadingFile fileB(fileSystem, &folder, b, ReadPattern::kThrough, nullptr);
  if (!fileA.opened() || !fileB.opened()) return false;
  std::vector<uint8_t> bufferA(kChunk);
  std::vector<uint8_t> bufferB(kChunk);
  // One byte past the size: a file that grew meanwhile is no longer the one described.
  for (int64_t offset = 0; offset <= size; offset += kChunk) {
    int64_t countA = fileA.ReadAt(offset, bufferA.data(), kChunk);
    int64_t countB = fileB.ReadAt(offset, bufferB.data(), kChunk);
    if (countA < 0 || countA != countB || countA != std::min<int64_t>(kChunk, size - offset) ||
        std::memcmp(bufferA.data(), bufferB.data(), static_cast<size_t>(countA)) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

void FolderScan::ScanFolders() {
  reporter_.Info("Parsing Directory Tree...");
  FolderPlace place;
  PathBuffer folder;
  PathBuffer pattern;
  int32_t foldersSeen = 0;
  int32_t filesSeen = 0;
  while (folderQueue_.Pop(&place)) {
    ++foldersSeen;
    folder.Assign(place.path);
    reporter_.Verbose("Parsing Folder %s", folder);
    // A folder of the command line has no listing to give its identity, which the linking pass
    // tells its files' names apart by; one that cannot be read is reported by its search.
    if (!place.listed) fileSystem_.GetFolderIdentity(place.path, &place.identity);
    SearchPattern(folder, &pattern);
    FolderSearch search(fileSystem_, pattern.str(), place);
    if (!search.opened()) {
      if (search.failure().kind() == FsError::kNotAsListed) {
        reporter_.Error("Folder \"%s\" changed since it was listed, skipping.", folder);
      } else {
        reporter_.SystemError(search.failure().code(), "Unable to read folder content.");
      }
      continue;
    }
    // Every file found here shares this record of where it was found.
    currentFolder_ = std::make_shared<const FolderPlace>(std::move(place));
    do {
      ProcessEntry(folder, search.entry());
      if (!Has(search.entry().attributes, kAttributeDirectory)) ++filesSeen;
      reporter_.Progress("Scanning: %i folders, %i files", foldersSeen, filesSeen);
    } while (search.Next());
    if (!search.ended()) {
      const uint32_t code = search.failure().code();
      throw FatalMessage{Format("FindNextFile error. Error is %u\n", code), code};
    }
  }
  currentFolder_.reset();
  reporter_.EndProgress();
  reporter_.Info("Found %i Files in folders, comparing relevant files.", fileList_.Count());
}

void FolderScan::ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry) {
  const PathString& name = entry.name;
  if (name.size() <= 2 && name.find_first_not_of('.') == PathString::npos) return;  // "." ".."
  DumpEntry(entry);
  const uint32_t attributes = entry.attributes;
  const bool isFolder = Has(attributes, kAttributeDirectory);
  // The folder, a separator and the name, as a PathBuffer would hold it; a folder's path must
  // leave room for the separator and "*" of its own search.
  const size_t pathLength = folder.length() + 1 + name.size();
  if (pathLength >= kPathCapacity || (isFolder && pathLength + 2 >= kPathCapacity)) {
    reporter_.Error("Path too long, skipping \"%s\" in \"%s\"", name, folder);
    return;
  }
  if (isFolder) {
    PathBuffer path;
    FormatPath(&path, "%s%c%s", folder, kPathSeparator, name);
    if (!options_.recursive) {
      reporter_.Debug("skipping folder, not running recursive");
    } else if (!options_.followJunctions && Has(attributes, kAttributeReparsePoint)) {
      reporter_.Debug("ignoring junction");
    } else if (Has(attributes, kAttributeReparsePoint) && LeadsBackOnWalk(folder, path)) {
      reporter_.Debug("ignoring junction, it leads back to a parent folder");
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
      fileSystem_.PrefetchIn(pattern.str(), place);
      folderQueue_.Add(place);
    }
    return;
  }
  PathString original;
  if (IsBackupName(name, &original) && ReportLeftOver(folder, name, original)) {
    // As its line says: no pair takes it.
    reporter_.Debug("ignoring file, left by an interrupted run");
    return;
  }
  const int64_t size = entry.size();
  if (!options_.includeHidden && Has(attributes, kAttributeHidden)) {
    reporter_.Debug("ignoring file, hidden attribute is set");
  } else if (!options_.includeSmall && entry.sizeHigh == 0 && entry.sizeLow > 0 &&
             entry.sizeLow < kSmallFileSize) {
    reporter_.Debug("ignoring file, is too small.");
  } else if (!options_.includeSystem && Has(attributes, kAttributeSystem)) {
    reporter_.Debug("ignoring file, system attribute is set");
  } else if (size != 0) {
    fileList_.Add(FolderOf(folder), name, size, &entry);
  }
}

FolderRef FolderScan::FolderOf(const PathBuffer& folder) const {
  if (currentFolder_) return currentFolder_;
  auto place = std::make_shared<FolderPlace>();
  place->path = folder.str();
  place->rootLength = folder.length();
  return place;
}

size_t FolderScan::RootLength(const PathBuffer& folder) const {
  return currentFolder_ ? currentFolder_->rootLength : folder.length();
}

bool FolderScan::ReportLeftOver(const PathBuffer& folder, const PathString& backupName,
                                const PathString& originalName) {
  const FolderRef place = FolderOf(folder);
  FileInformation original;
  FileInformation backup;
  {
    OpenedFolder open(fileSystem_, *place);
    if (!open.opened() || !open.Describe(originalName, &original).ok() ||
        !open.Describe(backupName, &backup).ok() || !LooksLeftOver(original, backup)) {
      return false;
    }
  }
  // Only the same bytes under both names make the shape an interrupted replacement leaves: a
  // user's own copy of other content is no leftover, whatever its name.
  if (!SameBytes(fileSystem_, *place, originalName, backupName, original.size)) return false;
  reporter_.Error(
      "\"%s\" looks like the backup of \"%s\" left by an interrupted run; it is not "
      "touched.",
      FileName{place, backupName}.Path(), FileName{place, originalName}.Path());
  return true;
}

void FolderScan::DumpEntry(const DirectoryEntry& entry) {
  if (!reporter_.Shows(Detail::kDebug)) return;  // spares building twelve words for every entry
  const uint32_t a = entry.attributes;
  reporter_.Debug(
      "Found file \"%s\" (Size=%I64i,%s%s%s%s%s%s%s%s%s%s%s%s)", entry.name, entry.size(),
      Widen(Word(a, kAttributeArchive, "ARCHIVE ")),
      Widen(Word(a, kAttributeCompressed, "COMPRESSED ")),
      Widen(Word(a, kAttributeDirectory, "DIRECTORY ")),
      Widen(Word(a, kAttributeEncrypted, "ENCRYPTED ")),
      Widen(Word(a, kAttributeHidden, "HIDDEN ")), Widen(Word(a, kAttributeNormal, "NORMAL ")),
      Widen(Word(a, kAttributeOffline, "OFFLINE ")),
      Widen(Word(a, kAttributeReadOnly, "READONLY ")),
      Widen(Word(a, kAttributeReparsePoint, "REPARSE_POINT ")),
      Widen(Word(a, kAttributeSparseFile, "SPARSE ")), Widen(Word(a, kAttributeSystem, "SYSTEM ")),
      Widen(Word(a, kAttributeTemporary, "TEMP ")));
}

bool FolderScan::LeadsBackOnWalk(const PathBuffer& folder, const PathBuffer& junction) {
  FileIdentity target;
  // A junction that cannot be followed is queued: its own search reports why.
  if (!fileSystem_.GetFolderIdentity(junction.str(), &target)) return false;
  // The folders above the junction on this walk are the folder being read and each of its
  // prefixes that ends at a separator, up to the walk's root.
  const PathString& path = folder.str();
  const size_t rootLength = RootLength(folder);
  for (size_t end = path.size(); end >= rootLength && end > 0;) {
    FileIdentity ancestor;
    if (fileSystem_.GetFolderIdentity(path.substr(0, end), &ancestor) && ancestor == target) {
      return true;
    }
    size_t separator = path.find_last_of(kPathSeparator, end - 1);
    if (separator == PathString::npos || separator < rootLength) break;
    end = separator;
  }
  return false;
}

}  // namespace ostrabel
