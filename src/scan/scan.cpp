// The folder scan: walks the folder queue (breadth-first, since subfolders join its back) and
// leaves the candidate files with their sizes in the file list.
#include "app/deduplicator.h"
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

}  // namespace

void Deduplicator::ScanFolders() {
  PrintInfo("Parsing Directory Tree...");
  // Everything queued before the walk starts was named on the command line: each is the root of
  // its own walk, and a folder found below it shares its root.
  walkRootLengths_.clear();
  for (int32_t i = 0; i < folderQueue.Count(); ++i) walkRootLengths_.push_back(0);
  PathBuffer folder;
  PathBuffer pattern;
  DirectoryEntry entry;
  int32_t foldersSeen = 0;
  int32_t filesSeen = 0;
  while (folderQueue.Pop(&folder)) {
    ++foldersSeen;
    walkRootLength_ = walkRootLengths_.front();
    walkRootLengths_.pop_front();
    if (walkRootLength_ == 0) walkRootLength_ = folder.length();
    PrintVerbose("Parsing Folder %s", folder);
    bool endsInSeparator = !folder.empty() && folder.str().back() == kPathSeparator;
    if (endsInSeparator) {
      FormatPath(&pattern, "%s*", folder);
    } else {
      FormatPath(&pattern, "%s%c*", folder, kPathSeparator);
    }
    SearchHandle search = fileSystem.FindFirst(pattern.str(), &entry);
    if (search == kInvalidSearch) {
      PrintSystemError(fileSystem.LastError(), "Unable to read folder content.");
      continue;
    }
    do {
      ProcessEntry(folder, entry);
      if (!Has(entry.attributes, kAttributeDirectory)) ++filesSeen;
      ShowProgress("Scanning: %i folders, %i files", foldersSeen, filesSeen);
    } while (fileSystem.FindNext(search, &entry));
    // Read before closing: the run control reports this code, so nothing may change it.
    uint32_t code = fileSystem.LastError();
    fileSystem.FindClose(search);
    if (code != kErrorNoMoreFiles) {
      throw FatalMessage{Format("FindNextFile error. Error is %u\n", code)};
    }
  }
  EndProgress();
  PrintInfo("Found %i Files in folders, comparing relevant files.", fileList.Count());
}

void Deduplicator::ProcessEntry(const PathBuffer& folder, const DirectoryEntry& entry) {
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
    if (!recursive) {
      PrintDebug("skipping folder, not running recursive");
    } else if (!followJunctions && Has(attributes, kAttributeReparsePoint)) {
      PrintDebug("ignoring junction");
    } else if (Has(attributes, kAttributeReparsePoint) && LeadsBackOnWalk(folder, path)) {
      PrintDebug("ignoring junction, it leads back to a parent folder");
    } else {
      folderQueue.Add(path.str());
      walkRootLengths_.push_back(walkRootLength_);
    }
    return;
  }
  const int64_t size = entry.size();
  if (!includeHidden && Has(attributes, kAttributeHidden)) {
    PrintDebug("ignoring file, hidden attribute is set");
  } else if (!includeSmall && entry.sizeHigh == 0 && entry.sizeLow > 0 &&
             entry.sizeLow < kSmallFileSize) {
    PrintDebug("ignoring file, is too small.");
  } else if (!includeSystem && Has(attributes, kAttributeSystem)) {
    PrintDebug("ignoring file, system attribute is set");
  } else if (size != 0) {
    fileList.Add(path.str(), size);
  }
}

void Deduplicator::DumpEntry(const DirectoryEntry& entry) {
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

bool Deduplicator::LeadsBackOnWalk(const PathBuffer& folder, const PathBuffer& junction) {
  FileIdentity target;
  // A junction that cannot be followed is queued: its own search reports why.
  if (!fileSystem.GetFolderIdentity(junction.str(), &target)) return false;
  // The folders above the junction on this walk are the folder being read and each of its
  // prefixes that ends at a separator, up to the walk's root.
  const PathString& path = folder.str();
  for (size_t end = path.size(); end >= walkRootLength_ && end > 0;) {
    FileIdentity ancestor;
    if (fileSystem.GetFolderIdentity(path.substr(0, end), &ancestor) && ancestor == target) {
      return true;
    }
    size_t separator = path.find_last_of(kPathSeparator, end - 1);
    if (separator == PathString::npos || separator < walkRootLength_) break;
    end = separator;
  }
  return false;
}

}  // namespace ostrabel
