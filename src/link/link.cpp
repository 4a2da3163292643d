#include "link/link.h"

#include <map>
#include <tuple>

#include "console/console.h"
#include "console/interrupt.h"
#include "console/progress.h"

namespace ostrabel {
namespace {

int32_t LastErrorOf(FileSystem& fileSystem) {
  return static_cast<int32_t>(fileSystem.LastError());
}

void PrintChanged(const PathBuffer& path) {
  PrintError("File \"%s\" changed since it was compared, not linking.", path);
}

// The name of the file at `path` in `folder`, which the path begins with, separator included.
PathString NameIn(const FolderPlace& folder, const PathBuffer& path) {
  return path.str().substr(folder.path.size() + 1);
}

// A folder of one replacement, open from the check to the end, whichever way it ends.
class OpenedFolder {
 public:
  OpenedFolder(FileSystem& fileSystem, const FolderPlace& place)
      : fileSystem_(fileSystem), handle_(fileSystem.OpenFolder(place)) {}
  ~OpenedFolder() {
    if (handle_ != kInvalidFolder) fileSystem_.CloseFolder(handle_);
  }
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;

  bool opened() const { return handle_ != kInvalidFolder; }
  FolderHandle handle() const { return handle_; }

 private:
  FileSystem& fileSystem_;
  FolderHandle handle_;
};

// The steps of one replacement in the two open folders. The later file's name is never without
// a file: the kept file first gets a second name beside it, the backup name; then one step puts
// it in place, so that at any instant, crash or power cut included, the name shows either the
// replaced file or the kept one, and the backup name is the only extra name.
class Replacement {
 public:
  // `keepPath` and `path` are the two files' paths, as the lines name them.
  Replacement(FileSystem& fileSystem, FolderHandle keepFolder, PathString keepName,
              const PathBuffer& keepPath, FolderHandle folder, PathString name,
              const PathBuffer& path, const PathBuffer& backupPath)
      : fileSystem_(fileSystem),
        keepFolder_(keepFolder),
        keepName_(std::move(keepName)),
        keepPath_(keepPath),
        folder_(folder),
        name_(std::move(name)),
        backupName_(name_ + Widen("_backup")),
        path_(path),
        backupPath_(backupPath) {}

  // True when the name shows the kept file and the backup name is gone.
  bool Run(const PairStamps& expected) {
    FileInformation keep;
    FileInformation replace;
    // Another program may have written to either file since the comparison: linking would then
    // throw away the replaced file's new content, or give it the kept file's.
    bool keepChanged = !Shows(keepFolder_, keepName_, expected.keep, &keep);
    bool replaceChanged = !Shows(folder_, name_, expected.replace, &replace);
    if (keepChanged) PrintChanged(keepPath_);
    if (replaceChanged) PrintChanged(path_);
    if (keepChanged || replaceChanged) return false;
    // Two names of one file already, as when a folder was given twice: nothing to do.
    if (keep.identity == replace.identity) return true;
    if (!fileSystem_.LinkIn(keepFolder_, keepName_, folder_, backupName_)) {
      int32_t code = LastErrorOf(fileSystem_);
      // A file that already bears the backup name is the user's own, and stays as it is.
      FileInformation existing;
      if (fileSystem_.DescribeIn(folder_, backupName_, &existing)) {
        PrintError("Unable to move file to backup: %i", code);
      } else {
        PrintError("Unable to create hard link: %i", code);
      }
      return false;
    }
    if (fileSystem_.ExchangeIn(folder_, backupName_, name_)) return AfterExchange(expected);
    if (fileSystem_.LastError() != kErrorCannotExchange) {
      PrintError("Unable to create hard link: %i", LastErrorOf(fileSystem_));
      DropBackupName();
      return false;
    }
    return RenameOver(StampOf(replace));
  }

 private:
  // The backup name holds the replaced file now, and is deleted once it shows the file as it was
  // checked: a program that had it open may have written to it meanwhile.
  bool AfterExchange(const PairStamps& expected) {
    FileInformation backup;
    if (!fileSystem_.DescribeIn(folder_, backupName_, &backup) ||
        !StampOf(backup).SameWrites(expected.replace)) {
      PrintChanged(path_);
      if (!fileSystem_.ExchangeIn(folder_, backupName_, name_)) {
        PrintError("Unable to move backup back to \"%s\": %i", path_, LastErrorOf(fileSystem_));
        return false;
      }
      DropBackupName();
      return false;
    }
    if (fileSystem_.DeleteIn(folder_, backupName_)) return true;
    PrintError("Unable to delete file: %i, trying to change attribute...",
               LastErrorOf(fileSystem_));
    if (fileSystem_.SetAttributesNormalIn(folder_, backupName_) &&
        fileSystem_.DeleteIn(folder_, backupName_)) {
      return true;
    }
    PrintError("Finally unable to delete file: %i", LastErrorOf(fileSystem_));
    return false;
  }

  // Where two names cannot be swapped, the backup name replaces the later one in one rename.
  // The replaced file keeps no name to come back to, so the layer checks it just before, while
  // holding other writers off where the platform can.
  bool RenameOver(const FileStamp& checked) {
    if (fileSystem_.RenameOverIn(folder_, backupName_, name_, checked)) return true;
    if (fileSystem_.LastError() == kErrorNotAsListed) {
      PrintChanged(path_);
      DropBackupName();
      return false;
    }
    // A read-only file refuses to be replaced as it would refuse to be deleted.
    PrintError("Unable to delete file: %i, trying to change attribute...",
               LastErrorOf(fileSystem_));
    FileInformation cleared;
    if (fileSystem_.SetAttributesNormalIn(folder_, name_) &&
        fileSystem_.DescribeIn(folder_, name_, &cleared) &&
        StampOf(cleared).SameWrites(checked) &&
        fileSystem_.RenameOverIn(folder_, backupName_, name_, StampOf(cleared))) {
      return true;
    }
    PrintError("Finally unable to delete file: %i", LastErrorOf(fileSystem_));
    DropBackupName();
    return false;
  }

  // Removes the kept file's second name again, after the step that would have put it in place
  // failed or was undone.
  void DropBackupName() {
    if (fileSystem_.DeleteIn(folder_, backupName_)) return;
    PrintError("Unable to remove the new link \"%s\": %i", backupPath_, LastErrorOf(fileSystem_));
  }

  // True when `name` in `folder` shows the file that `stamp` describes; fills `info`.
  bool Shows(FolderHandle folder, const PathString& name, const FileStamp& stamp,
             FileInformation* info) {
    return fileSystem_.DescribeIn(folder, name, info) && StampOf(*info) == stamp;
  }

  FileSystem& fileSystem_;
  FolderHandle keepFolder_;
  PathString keepName_;
  const PathBuffer& keepPath_;
  FolderHandle folder_;
  PathString name_;
  PathString backupName_;
  const PathBuffer& path_;
  const PathBuffer& backupPath_;
};

// Prints why the folder of `path` could not be opened for its replacement; nothing was touched.
void PrintFolderRefused(FileSystem& fileSystem, const PathBuffer& path) {
  if (fileSystem.LastError() == kErrorNotAsListed) {
    PrintChanged(path);
  } else {
    PrintError("Unable to move file to backup: %i", LastErrorOf(fileSystem));
  }
}

// The folder `path` lies in, whatever it names.
FolderRef FolderOfPath(const PathString& path) {
  auto folder = std::make_shared<FolderPlace>();
  size_t separator = path.find_last_of(kPathSeparator);
  folder->path = separator == PathString::npos ? PathString() : path.substr(0, separator);
  folder->rootLength = folder->path.size();
  return folder;
}

}  // namespace

bool Deduplicator::ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath,
                                   const PairEntry& pair, const PairStamps& expected,
                                   PairStamps* after) {
  return LinkPass(*this).ReplaceWithLink(keepPath, replacePath, pair, expected, after);
}

bool Deduplicator::ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath) {
  return LinkPass(*this).ReplaceWithLink(keepPath, replacePath);
}

void Deduplicator::ListDuplicates() { LinkPass(*this).ListDuplicates(); }

void Deduplicator::LinkDuplicates() { LinkPass(*this).LinkDuplicates(); }

bool LinkPass::ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath,
                               const PairEntry& pair, const PairStamps& expected,
                               PairStamps* after) {
  PrintInfo("Linking %s and %s", keepPath, replacePath);
  *after = PairStamps();
  PathBuffer backupPath;
  if (!FormatPath(&backupPath, "%s_backup", replacePath)) {
    PrintError("Backup name for \"%s\" is too long", replacePath);
    return false;
  }
  // From here until the file is linked or back as it was, an interruption waits.
  InterruptHold hold;
  OpenedFolder keepFolder(d_.fileSystem, *pair.keepFolder);
  if (!keepFolder.opened()) {
    PrintFolderRefused(d_.fileSystem, keepPath);
    return false;
  }
  OpenedFolder replaceFolder(d_.fileSystem, *pair.replaceFolder);
  if (!replaceFolder.opened()) {
    PrintFolderRefused(d_.fileSystem, replacePath);
    return false;
  }
  const PathString keepName = NameIn(*pair.keepFolder, keepPath);
  const PathString replaceName = NameIn(*pair.replaceFolder, replacePath);
  Replacement replacement(d_.fileSystem, keepFolder.handle(), keepName, keepPath,
                          replaceFolder.handle(), replaceName, replacePath, backupPath);
  bool linked = replacement.Run(expected);
  // Linking moves the change time of the kept file, and the pairs that follow expect it.
  FileInformation info;
  if (d_.fileSystem.DescribeIn(keepFolder.handle(), keepName, &info)) after->keep = StampOf(info);
  if (d_.fileSystem.DescribeIn(replaceFolder.handle(), replaceName, &info)) {
    after->replace = StampOf(info);
  }
  return linked;
}

bool LinkPass::ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath) {
  PairEntry pair;
  FileInformation info;
  // A name that cannot be described keeps an empty stamp, which no file shows.
  if (d_.fileSystem.DescribePath(keepPath.str(), &info)) pair.stamps.keep = StampOf(info);
  if (d_.fileSystem.DescribePath(replacePath.str(), &info)) pair.stamps.replace = StampOf(info);
  pair.keepFolder = FolderOfPath(keepPath.str());
  pair.replaceFolder = FolderOfPath(replacePath.str());
  PairStamps after;
  return ReplaceWithLink(keepPath, replacePath, pair, pair.stamps, &after);
}

void LinkPass::ListDuplicates() {
  PathBuffer keepPath;
  PathBuffer replacePath;
  int64_t size = 0;
  if (!d_.pairList.PeekNext(&keepPath, &replacePath, &size)) {
    PrintInfo("No duplicates to list.");
    return;
  }
  PrintInfo("Result of duplicate analysis:");
  do {
    PrintInfo("%I64i bytes: %s = %s", size, keepPath, replacePath);
  } while (d_.pairList.PeekNext(&keepPath, &replacePath, &size));
}

namespace {

// What the linking pass itself changed, so that the pairs after a replacement expect the files
// as it left them rather than as they were compared.
class OwnChanges {
 public:
  // What `name` in `folder`, compared as `compared`, should show now.
  FileStamp Expected(const FolderPlace& folder, const PathString& name,
                     const FileStamp& compared) const {
    auto linked = linkedNames_.find(Key(folder, name));
    if (linked != linkedNames_.end()) return changed_.at(linked->second).now;
    auto changed = changed_.find(compared.identity);
    if (changed != changed_.end() && changed->second.before == compared) {
      return changed->second.now;
    }
    return compared;
  }

  // Notes what a replacement left: the kept file as `before` was checked and as it is `now`,
  // and the replaced name, which shows `shown`. Only changes of the change time are taken as
  // the pass's own.
  void Note(const FileStamp& before, const FileStamp& now, const FolderPlace& folder,
            const PathString& name, const FileStamp& shown) {
    // Linking moves only the change time; a file whose size or last-write time moved too was
    // written to by another program meanwhile, and the pairs that follow must see it changed.
    if (!now.SameWrites(before)) return;
    auto known = changed_.find(now.identity);
    if (known == changed_.end()) {
      changed_[now.identity] = Change{before, now};
    } else {
      known->second.now = now;
    }
    // In a chain (F1, F2), (F2, F3), F2 is F1's file by the time the second pair is linked.
    if (shown.identity == now.identity) linkedNames_[Key(folder, name)] = now.identity;
  }

 private:
  struct Change {
    FileStamp before;  // as first checked
    FileStamp now;
  };
  using IdentityKey = std::tuple<uint64_t, uint64_t>;
  // A name by its folder's identity, which two spellings of one folder share.
  using NameKey = std::tuple<uint64_t, uint64_t, PathString>;

  static NameKey Key(const FolderPlace& folder, const PathString& name) {
    return NameKey(folder.identity.volume, folder.identity.index, name);
  }

  struct IdentityLess {
    bool operator()(const FileIdentity& a, const FileIdentity& b) const {
      return IdentityKey(a.volume, a.index) < IdentityKey(b.volume, b.index);
    }
  };

  std::map<FileIdentity, Change, IdentityLess> changed_;
  std::map<NameKey, FileIdentity> linkedNames_;
};

}  // namespace

void LinkPass::LinkDuplicates() {
  PathBuffer keepPath;
  PathBuffer replacePath;
  int64_t total = 0;
  int32_t count = d_.pairList.Count();
  if (count <= 0) {
    PrintInfo("No files found for linking");
    return;
  }
  PrintInfo("Hard linking %i duplicate files", count);
  OwnChanges changes;
  PairEntry pair;
  int32_t done = 0;
  while (d_.pairList.Pop(&pair)) {
    keepPath.Assign(pair.keepPath);
    replacePath.Assign(pair.replacePath);
    const PathString keepName = NameIn(*pair.keepFolder, keepPath);
    const PathString replaceName = NameIn(*pair.replaceFolder, replacePath);
    PairStamps expected{changes.Expected(*pair.keepFolder, keepName, pair.stamps.keep),
                        changes.Expected(*pair.replaceFolder, replaceName, pair.stamps.replace)};
    PairStamps after;
    if (ReplaceWithLink(keepPath, replacePath, pair, expected, &after)) {
      total += pair.size;
    } else {
      PrintInfo("Unable to process links for \"%s\" and \"%s\"", keepPath, replacePath);
    }
    changes.Note(expected.keep, after.keep, *pair.replaceFolder, replaceName, after.replace);
    ShowProgress("Linking: %i of %i pairs done", ++done, count);
  }
  EndProgress();
  PrintInfo("Hard linking done, %I64i bytes saved.", total);
}

}  // namespace ostrabel
