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
  ReadingBatch batch;
  batch.Open(&folder, a, nullptr, true);
  batch.Open(&folder, b, nullptr, true);
  batch.Make(fileSystem);
  const ReadingHandle fileA = batch[0].file;
  const ReadingHandle fileB = batch[1].file;
  bool same = fileA != kInvalidReading && fileB != kInvalidReading;
  std::vector<uint8_t> bufferA(kChunk);
  std::vector<uint8_t> bufferB(kChunk);
  // One byte past the size: a file that grew meanwhile is no longer the one described.
  for (int64_t offset = 0; same && offset <= size; offset += kChunk) {
    batch.Clear();
    batch.Read(offset, bufferA.data(), kChunk, fileA);
    batch.Read(offset, bufferB.data(), kChunk, fileB);
    batch.Make(fileSystem);
    const int64_t countA = batch[0].error == 0 ? batch[0].count : -1;
    const int64_t countB = batch[1].error == 0 ? batch[1].count : -1;
    same = countA >= 0 && countA == countB && countA == std::min<int64_t>(kChunk, size - offset) &&
           std::memcmp(bufferA.data(), bufferB.data(), static_cast<size_t>(countA)) == 0;
  }
  batch.Clear();
  if (fileA != kInvalidReading) batch.Close(fileA);
  if (fileB != kInvalidReading) batch.Close(fileB);
  if (!batch.empty()) batch.Make(fileSystem);
  return same;
}

}  // namespace

FolderScan::FolderScan(FileSystem& fileSystem, const ScanOptions& options, Reporter& reporter,
                       FolderQueue& folderQueue, FileList& fileList)
    : fileSystem_(fileSystem),
      options_(options),
      reporter_(reporter),
      folderQueue_(folderQueue),
      fileList_(fileList),
      minSize_(options.minSize >= 0   ? options.minSize
               : options.includeSmall ? 1
                                      : kSmallFileSize) {
  for (const PathString& exclude : options.excludes) {
    excludes_.emplace_back(exclude);
    excludesPaths_ = excludesPaths_ || excludes_.back().MatchesPaths();
  }
}

void FolderScan::ScanFolders() {
  reporter_.Info("Parsing Directory Tree...");
  // The folders of the command line are read before any folder found below them, so each of
  // them counts as reached first there, and a walk that meets it again leaves it to them.
  std::vector<FolderPlace> given;
  FolderPlace place;
  while (folderQueue_.Pop(&place)) given.push_back(std::move(place));
  std::vector<bool> first;
  for (FolderPlace& folder : given) {
    // A folder of the command line has no listing to give its identity, which the linking pass
    // tells its files' names apart by; one that cannot be read is reported by its search.
    if (!folder.listed) fileSystem_.GetFolderIdentity(folder.path, &folder.identity);
    first.push_back(!ReachedBefore(folder.identity));
  }
  for (size_t i = 0; i < given.size(); ++i) {
    if (first[i]) {
      ReadFolder(std::move(given[i]));
    } else {
      reporter_.Verbose("Skipping folder %s, it was reached before", given[i].path);
    }
  }
  while (folderQueue_.Pop(&place)) ReadFolder(std::move(place));
  currentFolder_.reset();
  reporter_.EndProgress();
  reporter_.Info("Found %i Files in folders, comparing relevant files.", fileList_.Count());
}

bool FolderScan::ReachedBefore(const FileIdentity& identity) {
  if (identity == FileIdentity()) return false;
  return !reached_.insert(identity).second;
}

void FolderScan::ReadFolder(FolderPlace place) {
  ++foldersSeen_;
  PathBuffer folder;
  folder.Assign(place.path);
  reporter_.Verbose("Parsing Folder %s", folder);
  FolderSearch search(fileSystem_, SearchPattern(place.path), place);
  if (!search.opened()) {
    if (search.failure().kind() == FsError::kNotAsListed) {
      reporter_.PathError(folder.str(), "Folder \"%s\" changed since it was listed, skipping.",
                          folder);
    } else {
      reporter_.PathSystemError(search.failure().code(), folder.str(),
                                "Unable to read folder content. Skipping \"%s\"", folder);
    }
    return;
  }
  // Every file found here shares this record of where it was found.
  currentFolder_ = std::make_shared<const FolderPlace>(std::move(place));
  do {
    ProcessEntry(folder, search.entry());
    if (!Has(search.entry().attributes, kAttributeDirectory)) ++filesSeen_;
    reporter_.Progress("Scanning: %i folders, %i files", foldersSeen_, filesSeen_);
  } while (search.Next());
  if (!search.ended()) {
    const uint32_t code = search.failure().code();
    throw FatalMessage{
        Format("FindNextFile error. Error is %u while reading \"%s\"\n", code, folder), code};
  }
}

const WildcardPattern* FolderScan::ExclusionOf(const PathBuffer& folder, const PathString& name,
                                               bool isFolder) const {
  PathString relative;
  if (excludesPaths_) {
    // The folder's path below the command line's folder, which it begins with.
    const size_t rootLength = RootLength(folder);
    const size_t below =
        std::min(folder.length(), rootLength + JoinLength(folder.str().substr(0, rootLength)));
    relative = rootLength >= folder.length() ? name : JoinPath(folder.str().substr(below), name);
  }
  for (const WildcardPattern& exclude : excludes_) {
    if (exclude.FoldersOnly() && !isFolder) continue;
    if (exclude.Matches(exclude.MatchesPaths() ? relative : name)) return &exclude;
  }
  return nullptr;
}

void FolderScan::ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry) {
  const PathString& name = entry.name;
  if (name.size() <= 2 && name.find_first_not_of('.') == PathString::npos) return;  // "." ".."
  DumpEntry(entry);
  const uint32_t attributes = entry.attributes;
  const bool isFolder = Has(attributes, kAttributeDirectory);
  if (!excludes_.empty()) {
    const WildcardPattern* exclusion = ExclusionOf(folder, name, isFolder);
    if (exclusion != nullptr) {
      reporter_.Debug(
          isFolder ? "ignoring folder, excluded by \"%s\"" : "ignoring file, excluded by \"%s\"",
          exclusion->text());
      return;
    }
  }
  // The folder, a separator and the name, as a PathBuffer would hold it; a folder's path must
  // leave room for the separator and "*" of its own search.
  const size_t pathLength = folder.length() + JoinLength(folder.str()) + name.size();
  if (pathLength >= kPathCapacity || (isFolder && pathLength + 2 >= kPathCapacity)) {
    reporter_.PathError(folder.str(), "Path too long, skipping \"%s\" in \"%s\"", name, folder);
    return;
  }
  if (isFolder) {
    FolderPlace place;
    place.path = JoinPath(folder.str(), name);
    if (!options_.recursive) {
      reporter_.Debug("skipping folder, not running recursive");
    } else if (!options_.followJunctions && Has(attributes, kAttributeReparsePoint)) {
      reporter_.Debug("ignoring junction");
    } else if (ReachedBefore(entry.identity)) {
      // Also what keeps a junction that leads back above itself from being walked forever.
      reporter_.Verbose("Skipping folder %s, it was reached before", place.path);
    } else {
      place.rootLength = RootLength(folder);
      place.junction = Has(attributes, kAttributeReparsePoint);
      place.listed = true;
      place.identity = entry.identity;
      // Folders are read in the order they are queued, so reading it ahead saves waiting for it.
      fileSystem_.PrefetchIn(SearchPattern(place.path), place);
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
  } else if (size > 0 && size < minSize_) {
    reporter_.Debug("ignoring file, is too small.");
  } else if (options_.maxSize >= 0 && size > options_.maxSize) {
    reporter_.Debug("ignoring file, is too large.");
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
  const PathString backupPath = FileName{place, backupName}.Path();
  reporter_.PathError(
      backupPath,
      "\"%s\" looks like the backup of \"%s\" left by an interrupted run; it is not touched.",
      backupPath, FileName{place, originalName}.Path());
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

}  // namespace ostrabel
