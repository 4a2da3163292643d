#include "link/link.h"

#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "console/interrupt.h"
#include "fs/handles.h"
#include "lists/backup_name.h"

namespace ostrabel {
namespace {

void PrintChanged(Reporter& reporter, const PathString& path) {
  reporter.PathError(path, "File \"%s\" changed since it was compared, not linking.", path);
}

void PrintWrittenNameless(Reporter& reporter, const PathString& path) {
  reporter.PathError(
      path,
      "File \"%s\" was opened for writing as it was replaced; what that program writes to it "
      "now is in a file without a name.",
      path);
}

// Replaced files that stay held after their replacement, the latest ones: a program whose open
// looked a name up before the swap may reach the file only some time later, and waits for it
// while it is held, so that asking then still sees it.
constexpr size_t kStillHeld = 16;

// Characters of the listing written at once, about: a few hundred lines.
constexpr size_t kListingBatch = 32768;

int32_t CodeOf(const FsResult& result) { return static_cast<int32_t>(result.code()); }

// An error line about `path` that ends with the code of `result`, followed by the system's text
// for it.
void PrintFailure(Reporter& reporter, const PathString& path, const char* format,
                  const FsResult& result) {
  reporter.PathSystemError(result.code(), path, format, CodeOf(result));
}

// One file under both names would give one owner both names, and each the other's writes.
bool SameOwners(const FileInformation& a, const FileInformation& b) {
  return a.owner == b.owner && a.group == b.group;
}

// The steps of one replacement in the two open folders. The later file's name is never without
// a file: the kept file first gets a second name beside it, the backup name; then one step puts
// it in place, so that at any instant, crash or power cut included, the name shows either the
// replaced file or the kept one, and the backup name is the only extra name.
class Replacement {
 public:
  // `keepPath` and `path` are the two files' paths, as the lines name them; `size` is the size
  // both were compared at.
  Replacement(FileSystem& fileSystem, Reporter& reporter, OpenedFolder& keepFolder,
              const PathString& keepName, const PathString& keepPath, OpenedFolder& folder,
              const PathString& name, const PathString& path, const PathString& backupPath,
              const PathString& folderPath, int64_t size, UnguardedVolumes* unguarded)
      : fileSystem_(fileSystem),
        reporter_(reporter),
        unguarded_(*unguarded),
        keepFolder_(keepFolder),
        keepName_(keepName),
        keepPath_(keepPath),
        folder_(folder),
        name_(name),
        backupName_(BackupName(name_)),
        path_(path),
        backupPath_(backupPath),
        folderPath_(folderPath),
        size_(size) {}

  // How it ended; on kReplaced the name shows the kept file and the backup name is gone.
  // `keepNow` and `replaceNow` describe the two names as they are now, or are null where they
  // could not be described; files of two owners were kept apart before.
  // On kReplaced, `*held` is the replaced file still held against writers when a writer could
  // yet reach it unseen, for the caller to ask once more later; otherwise null.
  LinkResult Run(const PairStamps& expected, const FileInformation* keepNow,
                 const FileInformation* replaceNow, std::unique_ptr<WriterGuard>* held) {
    held->reset();
    LinkResult result = Steps(expected, keepNow, replaceNow);
    if (result.outcome == LinkOutcome::kReplaced && guard_ != nullptr && guard_->held() &&
        !reported_) {
      *held = std::move(guard_);
    }
    guard_.reset();
    return result;
  }

 private:
  LinkResult Steps(const PairStamps& expected, const FileInformation* keepNow,
                   const FileInformation* replaceNow) {
    // Another program may have written to either file since the comparison: linking would then
    // throw away the replaced file's new content, or give it the kept file's.
    bool keepChanged = keepNow == nullptr || StampOf(*keepNow) != expected.keep;
    bool replaceChanged = replaceNow == nullptr || StampOf(*replaceNow) != expected.replace;
    if (keepChanged) PrintChanged(reporter_, keepPath_);
    if (replaceChanged) PrintChanged(reporter_, path_);
    if (keepChanged || replaceChanged) return Failed();
    const FileInformation& keep = *keepNow;
    const FileInformation& replace = *replaceNow;
    // Two names of one file already, as when a folder was given twice: nothing to do.
    if (keep.identity == replace.identity) return LinkResult{LinkOutcome::kAlreadyOne, 0};
    // A program that writes to the replaced file during the steps would write to a file about
    // to be deleted: it is held, and one that has it open for writing is not replaced.
    FileInformation held;
    guard_ = std::make_unique<WriterGuard>(fileSystem_, folder_, name_, &held);
    WriterGuard& guard = *guard_;
    if (!guard.held()) {
      switch (guard.failure().kind()) {
        case FsError::kCannotGuard:
        case FsError::kGuardBlind:
          // Unheld, a writer that reopens the name during the steps writes to the kept file,
          // and an undo would leave that edit there: no guard, no link.
          Unguarded(guard.failure().kind(), replace.identity.volume);
          return LinkResult{LinkOutcome::kKeptApart, 0};
        case FsError::kInUse:
          reporter_.PathError(
              path_, "File \"%s\" is open for writing by another program, not linking.", path_);
          return Failed();
        default: PrintChanged(reporter_, path_); return Failed();
      }
    }
    if (StampOf(held) != StampOf(replace)) {
      PrintChanged(reporter_, path_);
      return Failed();
    }
    kept_ = keep.identity;
    // The new name is made for the kept file as it was checked, not for whatever bears its name
    // by then.
    FsResult linked = keepFolder_.Link(keepName_, folder_, backupName_, StampOf(keep));
    if (!linked.ok()) {
      if (linked.kind() == FsError::kNotAsListed) {
        PrintChanged(reporter_, keepPath_);
        return Failed();
      }
      // A file that already bears the backup name is the user's own, and stays as it is.
      FileInformation existing;
      if (folder_.Describe(backupName_, &existing).ok()) {
        PrintFailure(reporter_, path_, "Unable to move file to backup: %i", linked);
      } else {
        PrintFailure(reporter_, path_, "Unable to create hard link: %i", linked);
      }
      return Failed();
    }
    // A writer that reached the replaced file while the kept one got its second name is seen
    // now, before the name shows the kept file: once it does, that writer's next open would
    // write to the kept file, and an undo would leave that edit there.
    if (guard.Broken()) {
      PrintChanged(reporter_, path_);
      DropBackupName();
      return Failed();
    }
    FsResult exchanged = folder_.Exchange(backupName_, name_);
    if (exchanged.ok()) return AfterExchange(expected);
    if (exchanged.kind() != FsError::kCannotExchange) {
      PrintFailure(reporter_, path_, "Unable to create hard link: %i", exchanged);
      DropBackupName();
      return Failed();
    }
    return RenameOver(replace);
  }

  // The backup name holds the replaced file now, and is deleted once it shows the file as it was
  // checked: a program that had it open may have written to it meanwhile.
  LinkResult AfterExchange(const PairStamps& expected) {
    FileInformation backup;
    FileInformation shown;
    const bool backupAsChecked =
        folder_.Describe(backupName_, &backup).ok() && StampOf(backup).SameWrites(expected.replace);
    if (backupAsChecked && (!folder_.Describe(name_, &shown).ok() || shown.identity != kept_)) {
      // Another program gave the name to another file just after the swap: swapped back, the
      // name shows the replaced file again, and whatever that program put there keeps the
      // backup name, which is its only one perhaps.
      PrintChanged(reporter_, path_);
      SwapBack();
      return Failed();
    }
    if (!backupAsChecked || guard_->Broken()) {
      PrintChanged(reporter_, path_);
      if (SwapBack()) DropBackupName();
      return Failed();
    }
    // The last name of the replaced file gives back what the file system frees with it; one of
    // several, nothing.
    const LinkResult replaced{LinkOutcome::kReplaced,
                              backup.linkCount == 1 ? guard_->Freeable(size_) : 0};
    FsResult deleted = folder_.Delete(backupName_);
    if (deleted.ok()) {
      // A program whose open had looked up the name before the check reaches the guard only
      // now, and waits for it: its writes go to a file without a name, which no step can give
      // one again. It is rare; it is said.
      if (guard_->Broken()) {
        PrintWrittenNameless(reporter_, path_);
        reported_ = true;
      }
      return replaced;
    }
    PrintRetry(deleted);
    FsResult retried = folder_.ClearAttributes(backupName_);
    if (retried.ok()) retried = folder_.Delete(backupName_);
    if (retried.ok()) return replaced;
    PrintFailure(reporter_, backupPath_, "Finally unable to delete file: %i", retried);
    return Failed();
  }

  // Where two names cannot be swapped, the backup name replaces the later one in one rename.
  // The replaced file keeps no name to come back to, so the layer checks it just before, while
  // holding other writers off where the platform can.
  LinkResult RenameOver(const FileInformation& replace) {
    const FileStamp checked = StampOf(replace);
    const LinkResult replaced{LinkOutcome::kReplaced,
                              replace.linkCount == 1 ? guard_->Freeable(size_) : 0};
    if (guard_->Broken()) {
      PrintChanged(reporter_, path_);
      DropBackupName();
      return Failed();
    }
    FsResult renamed = folder_.RenameOver(backupName_, name_, checked);
    if (renamed.ok()) return replaced;
    if (renamed.kind() == FsError::kNotAsListed) {
      PrintChanged(reporter_, path_);
      DropBackupName();
      return Failed();
    }
    // A read-only file refuses to be replaced as it would refuse to be deleted.
    PrintRetry(renamed);
    FileInformation cleared;
    FsResult retried = folder_.ClearAttributes(name_);
    if (retried.ok()) retried = folder_.Describe(name_, &cleared);
    if (retried.ok() && StampOf(cleared).SameWrites(checked)) {
      retried = folder_.RenameOver(backupName_, name_, StampOf(cleared));
      if (retried.ok()) return replaced;
    }
    PrintFailure(reporter_, path_, "Finally unable to delete file: %i", retried);
    DropBackupName();
    return Failed();
  }

  static LinkResult Failed() { return LinkResult{LinkOutcome::kFailed, 0}; }

  // Removes the kept file's second name again, after the step that would have put it in place
  // failed or was undone.
  void DropBackupName() {
    FsResult dropped = folder_.Delete(backupName_);
    if (dropped.ok()) return;
    reporter_.PathSystemError(dropped.code(), backupPath_,
                              "Unable to remove the new link \"%s\": %i", backupPath_,
                              CodeOf(dropped));
  }

  // Exchanges the backup name and the name again, undoing the swap; false, with its line, where
  // the system refused, and the two names then stay as the swap left them.
  bool SwapBack() {
    FsResult back = folder_.Exchange(backupName_, name_);
    if (back.ok()) return true;
    reporter_.PathSystemError(back.code(), backupPath_, "Unable to move backup back to \"%s\": %i",
                              path_, CodeOf(back));
    return false;
  }

  // The warning before the second try of a deletion, with the system's text for its code; it
  // tells of no failure yet, and is written to standard error alone.
  void PrintRetry(const FsResult& result) {
    reporter_.ReportSystemError(
        result.code(),
        Format("Unable to delete file: %i, trying to change attribute...", CodeOf(result)));
  }

  // Says once for each volume and reason that its pairs are not linked, since no file of them
  // can be held against writers.
  void Unguarded(FsError reason, uint64_t volume) {
    if (!unguarded_.insert({volume, reason == FsError::kGuardBlind}).second) return;
    const PathString& folder = folderPath_.empty() ? path_ : folderPath_;
    if (reason == FsError::kGuardBlind) {
      reporter_.PathError(
          folder,
          "The file system of \"%s\" does not show every writer to a lease (an overlay or FUSE "
          "file system); its pairs are not linked.",
          folder);
    } else {
      reporter_.PathError(
          folder,
          "The files of \"%s\" cannot be held against writers (the file system or this run's "
          "rights grant no lease); their pairs are not linked.",
          folder);
    }
  }

  FileSystem& fileSystem_;
  Reporter& reporter_;
  UnguardedVolumes& unguarded_;
  // The kept file's identity as checked.
  FileIdentity kept_;
  // The replaced file held against writers, for the steps after the check.
  std::unique_ptr<WriterGuard> guard_;
  // A writer that reached it was said already.
  bool reported_ = false;
  OpenedFolder& keepFolder_;
  const PathString& keepName_;
  const PathString& keepPath_;
  OpenedFolder& folder_;
  const PathString& name_;
  PathString backupName_;
  const PathString& path_;
  const PathString& backupPath_;
  // The replaced file's folder as the scan found it, empty for a file named by its path.
  const PathString& folderPath_;
  int64_t size_;
};

// Prints why the folder of `path` could not be opened for its replacement; nothing was touched.
void PrintFolderRefused(Reporter& reporter, const OpenedFolder& folder, const PathString& path) {
  if (folder.failure().kind() == FsError::kNotAsListed) {
    PrintChanged(reporter, path);
  } else {
    PrintFailure(reporter, path, "Unable to move file to backup: %i", folder.failure());
  }
}

}  // namespace

LinkPass::~LinkPass() = default;

bool LinkPass::ReplaceWithLink(const PairEntry& pair, const PairStamps& expected,
                               PairStamps* after) {
  const bool linked = Replace(pair, expected, after).linked();
  ReleaseHeld(0);
  return linked;
}

void LinkPass::ReleaseHeld(size_t keep) {
  while (stillHeld_.size() > keep) {
    if (stillHeld_.front().guard->Broken())
      PrintWrittenNameless(reporter_, stillHeld_.front().path);
    stillHeld_.pop_front();
  }
}

LinkResult LinkPass::Replace(const PairEntry& pair, const PairStamps& expected, PairStamps* after) {
  const LinkResult failed{LinkOutcome::kFailed, 0};
  const PathString keepPath = pair.keep.Path();
  const PathString replacePath = pair.replace.Path();
  const FileName keep = InItsFolder(pair.keep);
  const FileName replace = InItsFolder(pair.replace);
  *after = PairStamps();
  // From here until the file is linked or back as it was, an interruption waits.
  InterruptHold hold;
  OpenedFolder keepFolder(fileSystem_, *keep.folder);
  OpenedFolder replaceFolder(fileSystem_, *replace.folder);
  FileInformation keepInfo;
  FileInformation replaceInfo;
  const bool keepDescribed = keepFolder.opened() && keepFolder.Describe(keep.name, &keepInfo).ok();
  const bool replaceDescribed =
      replaceFolder.opened() && replaceFolder.Describe(replace.name, &replaceInfo).ok();
  // Files of two owners are not to be joined at all, which says more than a "Linking" line.
  if (keepDescribed && replaceDescribed && keepInfo.identity != replaceInfo.identity &&
      !SameOwners(keepInfo, replaceInfo)) {
    reporter_.Info("Files \"%s\" and \"%s\" belong to different owners, not linking.", keepPath,
                   replacePath);
    return LinkResult{LinkOutcome::kKeptApart, 0};
  }
  reporter_.Info("Linking %s and %s", keepPath, replacePath);
  PathBuffer backupPath;
  if (!backupPath.Assign(BackupName(replacePath))) {
    reporter_.PathError(replacePath, "Backup name for \"%s\" is too long", replacePath);
    return failed;
  }
  if (!keepFolder.opened()) {
    PrintFolderRefused(reporter_, keepFolder, keepPath);
    return failed;
  }
  if (!replaceFolder.opened()) {
    PrintFolderRefused(reporter_, replaceFolder, replacePath);
    return failed;
  }
  Replacement replacement(fileSystem_, reporter_, keepFolder, keep.name, keepPath, replaceFolder,
                          replace.name, replacePath, backupPath.str(), replace.folder->path,
                          pair.size, &unguarded_);
  std::unique_ptr<WriterGuard> held;
  LinkResult result = replacement.Run(expected, keepDescribed ? &keepInfo : nullptr,
                                      replaceDescribed ? &replaceInfo : nullptr, &held);
  if (held) stillHeld_.push_back(StillHeld{std::move(held), replacePath});
  ReleaseHeld(kStillHeld);
  // Linking moves the change time of the kept file, and the pairs that follow expect it.
  FileInformation info;
  if (keepFolder.Describe(keep.name, &info).ok()) after->keep = StampOf(info);
  if (replaceFolder.Describe(replace.name, &info).ok()) after->replace = StampOf(info);
  if (result.outcome == LinkOutcome::kReplaced) {
    // Both names are asked once more: each must show the kept file as it was checked. A name
    // that another program gave to another file meanwhile is said, whatever the steps did.
    const bool keepAsChecked = after->keep.SameWrites(StampOf(keepInfo));
    const bool replaceShowsKept = after->replace.identity == keepInfo.identity;
    if (!keepAsChecked) PrintChanged(reporter_, keepPath);
    if (!replaceShowsKept) PrintChanged(reporter_, replacePath);
    if (!keepAsChecked || !replaceShowsKept) result.outcome = LinkOutcome::kFailed;
  }
  return result;
}

bool LinkPass::ReplaceWithLink(const PathString& keepPath, const PathString& replacePath) {
  PairEntry pair;
  pair.keep = FileName{nullptr, keepPath};
  pair.replace = FileName{nullptr, replacePath};
  FileInformation info;
  // A name that cannot be described keeps an empty stamp, which no file shows.
  if (fileSystem_.DescribePath(keepPath, &info)) pair.stamps.keep = StampOf(info);
  if (fileSystem_.DescribePath(replacePath, &info)) pair.stamps.replace = StampOf(info);
  PairStamps after;
  return ReplaceWithLink(pair, pair.stamps, &after);
}

void LinkPass::ListDuplicates() {
  PathBuffer keepPath;
  PathBuffer replacePath;
  int64_t size = 0;
  bool differentOwners = false;
  if (!pairList_.PeekNext(&keepPath, &replacePath, &size, &differentOwners)) {
    reporter_.Info("No duplicates to list.");
    return;
  }
  reporter_.Info("Result of duplicate analysis:");
  // The lines go out a batch at a time, each batch in one write: nothing happens between two
  // lines of the listing that a line could tell of, and a listing of many thousand pairs would
  // otherwise cost as many writes.
  const bool shown = reporter_.Shows(Detail::kInfo);
  PathString batch;
  do {
    if (!shown) continue;
    if (!batch.empty()) batch.push_back('\n');
    const FormatArg args[] = {FormatArg(size), FormatArg(keepPath), FormatArg(replacePath)};
    FormatTo(&batch, "%I64i bytes: %s = %s", args, 3);
    // The search found that the linking pass will keep this pair apart, and left it out of the
    // bytes it said linking would save.
    if (differentOwners) {
      batch.push_back('\n');
      FormatTo(&batch, "Files \"%s\" and \"%s\" belong to different owners, not linking.", args + 1,
               2);
    }
    if (batch.size() >= kListingBatch) {
      reporter_.Narrate(Detail::kInfo, batch);
      batch.clear();
    }
  } while (pairList_.PeekNext(&keepPath, &replacePath, &size, &differentOwners));
  if (!batch.empty()) reporter_.Narrate(Detail::kInfo, batch);
}

// What the linking pass itself changed, so that the pairs after a replacement expect the files
// as it left them rather than as they were compared.
class LinkPass::OwnChanges {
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

namespace {

PairOutcome OutcomeOf(const LinkResult& result) {
  switch (result.outcome) {
    case LinkOutcome::kReplaced:
    case LinkOutcome::kAlreadyOne: return PairOutcome::kReplaced;
    case LinkOutcome::kKeptApart: return PairOutcome::kKeptApart;
    case LinkOutcome::kFailed: break;
  }
  return PairOutcome::kFailed;
}

}  // namespace

void LinkPass::LinkDuplicates() {
  int64_t total = 0;
  int32_t count = pairList_.Count();
  if (count <= 0) {
    reporter_.Info("No files found for linking");
    return;
  }
  reporter_.Info("Hard linking %i duplicate files", count);
  OwnChanges changes;
  PairEntry pair;
  int32_t done = 0;
  while (pairList_.Pop(&pair)) {
    const FileName keep = InItsFolder(pair.keep);
    const FileName replace = InItsFolder(pair.replace);
    PairStamps expected{changes.Expected(*keep.folder, keep.name, pair.stamps.keep),
                        changes.Expected(*replace.folder, replace.name, pair.stamps.replace)};
    PairStamps after;
    LinkResult result = Replace(pair, expected, &after);
    total += result.bytesFreed;
    ReportedPair reported{pair.size, pair.keep.Path(), pair.replace.Path(), pair.group, {}};
    // The names the pass goes on to join, each of which it then reports as a pair of its own.
    if (result.outcome == LinkOutcome::kReplaced) {
      for (const FileName& other : pair.otherNames) reported.also.push_back(other.Path());
    }
    reporter_.PairReplaced(reported, OutcomeOf(result), result.bytesFreed);
    changes.Note(expected.keep, after.keep, *replace.folder, replace.name, after.replace);
    if (result.outcome == LinkOutcome::kReplaced) {
      if (after.keep.SameWrites(expected.keep))
        keptRestamped_.emplace_back(expected.keep, after.keep);
      total += JoinOtherNames(pair, expected.replace, after.keep, &changes);
    }
    reporter_.Progress("Linking: %i of %i pairs done", ++done, count);
  }
  ReleaseHeld(0);
  reporter_.EndProgress();
  reporter_.LinkingDone(total);
}

int64_t LinkPass::JoinOtherNames(const PairEntry& pair, const FileStamp& replaced, FileStamp kept,
                                 OwnChanges* changes) {
  // The replaced file's other names in the tree join the kept file too, or the run would leave
  // two files of one content, and free nothing while a name holds the old one.
  int64_t freed = 0;
  for (const FileName& otherName : pair.otherNames) {
    const FileName other = InItsFolder(otherName);
    FileInformation now;
    {
      OpenedFolder folder(fileSystem_, *other.folder);
      if (!folder.opened() || !folder.Describe(other.name, &now).ok()) continue;
    }
    // A name that shows another file by now was taken care of, or is not ours to touch.
    if (now.identity != replaced.identity) continue;
    if (!StampOf(now).SameWrites(replaced)) {
      PrintChanged(reporter_, other.Path());
      continue;
    }
    PairEntry join{pair.keep, otherName, pair.size, PairStamps{kept, StampOf(now)}, {}};
    PairStamps joined;
    LinkResult result = Replace(join, join.stamps, &joined);
    freed += result.bytesFreed;
    reporter_.PairReplaced(
        ReportedPair{pair.size, pair.keep.Path(), otherName.Path(), pair.group, {}},
        OutcomeOf(result), result.bytesFreed);
    changes->Note(kept, joined.keep, *other.folder, other.name, joined.replace);
    if (result.linked() && joined.keep.SameWrites(kept) && joined.keep != kept) {
      keptRestamped_.emplace_back(kept, joined.keep);
    }
    if (result.linked()) kept = joined.keep;
  }
  return freed;
}

}  // namespace ostrabel
