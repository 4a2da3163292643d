/*
 * Keeps a whole file system in memory as an ordered map from path to shared record, so that two
 * names holding one record are hard links and replacing or deleting a name leaves the record to
 * its other names and open handles. A handle is the index of a slot in a vector; closing empties
 * the slot and does not reuse it. Calls that take a folder handle and a name first turn them into
 * a path with PathIn, then work on the map. Entry points lock one recursive mutex, since they call
 * each other; helpers such as PathIn, StartSearch and FolderData take no lock and rely on their
 * caller's. Flags such as canShare, canGuard and linkError make chosen operations fail.
 */
#include "fake_file_system.h"

#include <algorithm>
#include <cstring>

#include "console/format.h"

namespace ostrabel {
namespace {

// Codes the fake reports; their numbers match POSIX errno values. The last two mean no kind of
// their own on either platform.
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kExists = 17;
constexpr uint32_t kAccessDenied = 13;
constexpr uint32_t kBadHandle = 9;
constexpr uint32_t kInvalid = 22;

// "a/b" gives "a"; a path without a separator gives an empty path, which ends the climb in
// AddFolder.
PathString Parent(const PathString& path) {
  size_t separator = path.find_last_of(kPathSeparator);
  return separator == PathString::npos ? PathString() : path.substr(0, separator);
}

// The folder a search pattern names: the pattern without its "*" and the separators before it,
// so that "a/*" and "a//*" both name "a".
PathString FolderOfPattern(const PathString& pattern) {
  PathString folder = pattern;
  // A path that ends in a separator and has no star passes through here unchanged, which lets
  // Reach and FolderData use this function to trim plain folder paths.
  if (!folder.empty() && folder.back() == '*') folder.pop_back();
  while (!folder.empty() && folder.back() == kPathSeparator) folder.pop_back();
  return folder;
}

}  // namespace

// Fills `info` from the record alone, so it also works for an open file whose name is gone. The
// caller holds the lock, as the link count walks the whole map.
void FakeFileSystem::Describe(const Data& data, FileInformation* info) const {
  info->attributes = data.attributes;
  info->lastWriteTime = data.lastWriteTime;
  info->changeTime = data.changeTime;
  info->identity.volume = 1;
  info->identity.index = data.index;
  info->size = static_cast<int64_t>(data.content.size());
  // A negative `freeable` means none was set, and the whole size counts as allocated. With 1000
  // bytes of content, a `freeable` of 300 gives 300 and one of 5000 gives 1000.
  info->allocated = data.freeable < 0 ? info->size : std::min(info->size, data.freeable);
  info->permissions = data.permissions;
  info->owner = data.owner;
  info->group = data.group;
  info->linkCount = 0;
  for (const auto& name : names_) {
    // Names are matched by the address of their record: a file under three names counts 3, and one
    // deleted while still open counts 0.
    if (name.second.get() == &data) ++info->linkCount;
  }
}

FakeFileSystem::FakeFileSystem() = default;

// Adds missing parents first by calling itself: "a/b/c" adds "a", then "a/b", then itself. A path
// that is already there is left as it is, attributes included. The nested calls take the mutex
// again, which is why it must be recursive.
void FakeFileSystem::AddFolder(const PathString& path, uint32_t attributes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (path.empty() || names_.count(path) != 0) return;
  PathString parent = Parent(path);
  if (!parent.empty()) AddFolder(parent);
  auto data = std::make_shared<Data>();
  data->folder = true;
  data->attributes = attributes;
  // A fresh index for each record is what identity checks compare, so a folder or file put in
  // another's place under the same name is told apart from it.
  data->index = nextIndex_++;
  names_[path] = data;
}

void FakeFileSystem::AddFile(const PathString& path, const std::string& content,
                             uint32_t attributes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  PathString parent = Parent(path);
  if (!parent.empty()) AddFolder(parent);
  auto data = std::make_shared<Data>();
  data->content = content;
  data->attributes = attributes;
  data->index = nextIndex_++;
  // An existing name gets a new record with a new index. Its other hard links and open handles
  // keep the old one.
  names_[path] = data;
}

// `existing` must be there, or at() throws. A record already under `newPath` is replaced without a
// check, unlike in Link.
void FakeFileSystem::AddHardLink(const PathString& existing, const PathString& newPath) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_[newPath] = names_.at(existing);
}

bool FakeFileSystem::Exists(const PathString& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return names_.count(path) != 0;
}

int FakeFileSystem::openSearches() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return openSearches_;
}

int FakeFileSystem::openFiles() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return openFiles_;
}

int FakeFileSystem::openFolders() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return openFolders_;
}

// The pointer is borrowed: it lasts only while a name or a handle holds the record. Callers that
// go on to use it keep the mutex locked themselves.
FakeFileSystem::Data* FakeFileSystem::Find(const PathString& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = names_.find(path);
  return it == names_.end() ? nullptr : it->second.get();
}

std::vector<PathString> FakeFileSystem::Names() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<PathString> names;
  for (const auto& name : names_) names.push_back(name.first);
  return names;
}

// Takes the whole listing at once, so names added or deleted later do not change a search under
// way. The caller holds the lock.
SearchHandle FakeFileSystem::StartSearch(const PathString& pattern, DirectoryEntry* entry) {
  PathString folder = FolderOfPattern(pattern);
  auto it = names_.find(folder);
  if (it == names_.end() || !it->second->folder) {
    // The comma operator reports the code first and then returns the invalid handle; the other
    // calls that return handles fail the same way.
    return Fail(Code(FsError::kNotFound, kNotFound)), kInvalidSearch;
  }
  auto search = std::make_unique<Search>();
  for (const char* dots : {".", ".."}) {
    DirectoryEntry e;
    e.name = Widen(dots);
    e.attributes = kAttributeDirectory;
    search->entries.push_back(e);
  }
  // The separator at the end keeps "ab" from counting as a child of "a". The names that start with
  // the prefix stand together in the map, so the walk begins at the first and stops at the first
  // that differs.
  PathString prefix = folder + kPathSeparator;
  for (auto child = names_.lower_bound(prefix);
       child != names_.end() && child->first.compare(0, prefix.size(), prefix) == 0; ++child) {
    // Skips what lies deeper: under the prefix "a/", "a/b" is listed and "a/b/c" is not.
    if (child->first.find(kPathSeparator, prefix.size()) != PathString::npos) continue;
    DirectoryEntry e;
    e.name = child->first.substr(prefix.size());
    e.attributes = child->second->attributes;
    e.identity = FileIdentity{1, child->second->index};
    // Only files carry times and a size in a listing; a folder's entry keeps the defaults of
    // DirectoryEntry for them.
    if (!child->second->folder) {
      e.described = describeListings;
      e.lastWriteTime = child->second->lastWriteTime;
      e.changeTime = child->second->changeTime;
      uint64_t size = child->second->content.size();
      // The size is split into two 32-bit halves: 4294967301 bytes, 2^32 + 5, give a high part of
      // 1 and a low part of 5.
      e.sizeHigh = static_cast<uint32_t>(size >> 32);
      e.sizeLow = static_cast<uint32_t>(size);
    }
    search->entries.push_back(e);
  }
  *entry = search->entries[0];
  // Entry 0, ".", is handed out by this call, so FindNext goes on with "..".
  search->next = 1;
  searches_.push_back(std::move(search));
  ++openSearches_;
  return static_cast<SearchHandle>(searches_.size() - 1);
}

SearchHandle FakeFileSystem::FindFirstIn(const PathString& pattern, const FolderPlace& folder,
                                         DirectoryEntry* entry) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The folder is checked before anything is listed; the listing itself then follows the pattern
  // alone.
  if (!Reach(folder)) return kInvalidSearch;
  return StartSearch(pattern, entry);
}

// Finds the folder's record and tells two failures apart: a name that is not there, and a name
// that is there but is no folder or not the folder that was listed.
std::shared_ptr<FakeFileSystem::Data> FakeFileSystem::Reach(const FolderPlace& place) {
  // The added separator lets "a" and "a/" both find "a", and keeps a star at the end of a folder's
  // own name from being cut off as a pattern.
  if (names_.count(FolderOfPattern(place.path + kPathSeparator)) == 0) {
    return Fail(Code(FsError::kNotFound, kNotFound)), nullptr;
  }
  std::shared_ptr<Data> data = FolderData(place);
  if (!data) return Fail(kErrorNotAsListed), nullptr;
  return data;
}

// The check behind Reach, without reporting an error, for callers such as OpenReading that fail
// silently.
std::shared_ptr<FakeFileSystem::Data> FakeFileSystem::FolderData(const FolderPlace& place) const {
  auto it = names_.find(FolderOfPattern(place.path + kPathSeparator));
  if (it == names_.end()) return nullptr;
  const std::shared_ptr<Data>& data = it->second;
  // The index is compared only for a place that came from a listing; otherwise whatever folder now
  // has the path will do.
  if (!data->folder || (place.listed && data->index != place.identity.index)) return nullptr;
  return data;
}

FolderHandle FakeFileSystem::OpenFolder(const FolderPlace& folder) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::shared_ptr<Data> data = Reach(folder);
  if (!data) return kInvalidFolder;
  // The handle holds the record and not the path, so it still means the same folder after that
  // folder's name has changed.
  folders_.push_back(data);
  ++openFolders_;
  return static_cast<FolderHandle>(folders_.size() - 1);
}

void FakeFileSystem::CloseFolder(FolderHandle folder) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A second close of the same handle stops here, so the count of open folders drops only once.
  if (folder < 0 || static_cast<size_t>(folder) >= folders_.size() || !folders_[folder]) return;
  folders_[folder].reset();
  --openFolders_;
}

// Looks up the folder's present name by its record and appends `name`. The result is empty for a
// bad or closed handle and for a folder that no longer has a name.
PathString FakeFileSystem::PathIn(FolderHandle folder, const PathString& name) const {
  if (folder < 0 || static_cast<size_t>(folder) >= folders_.size() || !folders_[folder]) {
    return PathString();
  }
  for (const auto& entry : names_) {
    if (entry.second == folders_[folder]) return entry.first + kPathSeparator + name;
  }
  return PathString();
}

bool FakeFileSystem::DescribeIn(FolderHandle folder, const PathString& name,
                                FileInformation* info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return DescribePath(PathIn(folder, name), info);
}

bool FakeFileSystem::LinkIn(FolderHandle folder, const PathString& name, FolderHandle newFolder,
                            const PathString& newName, const FileStamp* expected) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FileInformation info;
  // The stamp is compared only when the name can be described. A missing name passes this test and
  // is then reported as not found by Link.
  if (expected != nullptr && DescribeIn(folder, name, &info) &&
      !StampOf(info).SameWrites(*expected)) {
    return Fail(kErrorNotAsListed);
  }
  if (!Link(PathIn(folder, name), PathIn(newFolder, newName))) return false;
  // Link adds the name without touching the record, so the change is marked here. The record is
  // shared, so the mark shows under its other names too.
  Touch(Find(PathIn(newFolder, newName)));
  return true;
}

bool FakeFileSystem::ExchangeIn(FolderHandle folder, const PathString& a, const PathString& b) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Refused before the names are looked up, so a system without exchange gives the same error
  // whether or not they exist.
  if (!canExchange) return Fail(kErrorCannotExchange);
  auto first = names_.find(PathIn(folder, a));
  auto second = names_.find(PathIn(folder, b));
  if (first == names_.end() || second == names_.end()) {
    return Fail(Code(FsError::kNotFound, kNotFound));
  }
  // Only the records change places. Both names exist throughout, and open handles and guards stay
  // with the record they hold.
  std::swap(first->second, second->second);
  Touch(first->second.get());
  Touch(second->second.get());
  return true;
}

bool FakeFileSystem::RenameOverIn(FolderHandle folder, const PathString& from, const PathString& to,
                                  const FileStamp& expected) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FileInformation info;
  // A name that is gone no longer shows the file, as one given to another file does not.
  if (!DescribeIn(folder, to, &info)) return Fail(kErrorNotAsListed);
  // The lock is held from this comparison to the replacement below, so no other call can change
  // the target in between.
  if (StampOf(info) != expected) return Fail(kErrorNotAsListed);
  auto source = names_.find(PathIn(folder, from));
  if (source == names_.end()) return Fail(Code(FsError::kNotFound, kNotFound));
  // It is the replaced file's read-only attribute that refuses the rename; the source's is not
  // looked at.
  if (Find(PathIn(folder, to))->attributes & kAttributeReadOnly) {
    return Fail(Code(FsError::kAccessDenied, kAccessDenied));
  }
  // Copied before the erase, which may drop the last other reference to the record and makes the
  // iterator invalid.
  std::shared_ptr<Data> data = source->second;
  names_.erase(source);
  // The replaced record loses just this name and lives on under its other hard links or in open
  // handles.
  names_[PathIn(folder, to)] = data;
  Touch(data.get());
  return true;
}

bool FakeFileSystem::DeleteIn(FolderHandle folder, const PathString& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Data* data = Find(PathIn(folder, name));
  // Marked before the deletion, since the record may vanish with its last name. Remaining hard
  // links then show the change.
  if (data != nullptr) Touch(data);
  return Delete(PathIn(folder, name));
}

bool FakeFileSystem::SetAttributesNormalIn(FolderHandle folder, const PathString& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Data* data = Find(PathIn(folder, name));
  if (data == nullptr) return Fail(Code(FsError::kNotFound, kNotFound));
  // Replaces all the attributes, not a single flag, and does so for every hard link, as they share
  // the record.
  data->attributes = kAttributeNormal;
  Touch(data);
  return true;
}

// The refusals come in a fixed order: missing name, folder, no guards at all, guards that do not
// see everything, file in use. `info` is filled only when the guard is granted.
GuardHandle FakeFileSystem::GuardIn(FolderHandle folder, const PathString& name,
                                    FileInformation* info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = names_.find(PathIn(folder, name));
  if (found == names_.end()) return Fail(Code(FsError::kNotFound, kNotFound)), kInvalidGuard;
  if (found->second->folder) return Fail(Code(FsError::kOther, kInvalid)), kInvalidGuard;
  if (!canGuard) return Fail(kErrorCannotGuard), kInvalidGuard;
  if (!guardSeesAll) return Fail(kErrorGuardBlind), kInvalidGuard;
  // Writers are listed by index, so a file in use is refused under whichever of its hard links it
  // is asked for.
  if (openForWriting.count(found->second->index) != 0) return Fail(kErrorInUse), kInvalidGuard;
  Describe(*found->second, info);
  // The guard keeps the record alive and follows it, even when the name is deleted or given to
  // another file.
  guards_.push_back(Guard{found->second, false});
  return static_cast<GuardHandle>(guards_.size() - 1);
}

// Records that the copy now shares the kept file's blocks, after checking that both are the
// expected files with equal bytes of the given size. Sharing is kept as sets of indexes, entered
// on both sides. `newlyShared` stays 0 on failure and when the two already shared.
bool FakeFileSystem::ShareIn(FolderHandle keepFolder, const PathString& keepName,
                             FolderHandle folder, const PathString& name, int64_t size,
                             int64_t* newlyShared, const FileIdentity* keepIdentity,
                             const FileIdentity* identity) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  *newlyShared = 0;
  Data* keep = Find(PathIn(keepFolder, keepName));
  Data* data = Find(PathIn(folder, name));
  if (keep == nullptr || data == nullptr) return Fail(Code(FsError::kNotFound, kNotFound));
  if (keep->folder || data->folder) return Fail(Code(FsError::kOther, kInvalid));
  // A null identity skips the check for that file. Only the index is compared, as there is one
  // volume.
  if ((keepIdentity != nullptr && keepIdentity->index != keep->index) ||
      (identity != nullptr && identity->index != data->index)) {
    return Fail(kErrorNotAsListed);
  }
  if (!canShare) return Fail(kErrorCannotShare);
  if (keep->content != data->content || static_cast<int64_t>(data->content.size()) != size) {
    return Fail(kErrorNotSame);
  }
  // This comes after the content check, so files that once shared but now differ are reported as
  // not the same.
  if (keep->sharesWith.count(data->index) != 0) return true;
  // Blocks the copy shared with another file stay that file's: only its own are given back.
  const bool own = data->sharesWith.empty();
  // The copy leaves the files it shared with, whose data stays theirs, and takes the kept
  // file's, which every file that shares it then shares with the copy.
  for (const auto& named : names_) {
    Data& other = *named.second;
    other.sharesWith.erase(data->index);
  }
  // `own` had to be read before this. A copy of 100 bytes that shared with nobody gives back 100,
  // and one that had partners gives back 0.
  data->sharesWith.clear();
  // A copy of the set is needed because the loop below inserts into the kept file's own set. If A
  // shares with B and C joins A, the group is {A, B}, and afterwards A has {B, C}, B has {A, C}
  // and C has {A, B}. A record met under several names is harmless, as inserting twice changes
  // nothing.
  std::set<uint64_t> group = keep->sharesWith;
  group.insert(keep->index);
  for (const auto& named : names_) {
    Data& other = *named.second;
    if (group.count(other.index) == 0) continue;
    other.sharesWith.insert(data->index);
    data->sharesWith.insert(other.index);
  }
  *newlyShared = own ? size : 0;
  return true;
}

// Looking at one side is enough, since ShareIn enters and removes partners on both.
bool FakeFileSystem::Share(const PathString& a, const PathString& b) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto first = names_.find(a);
  auto second = names_.find(b);
  return first != names_.end() && second != names_.end() &&
         first->second->sharesWith.count(second->second->index) != 0;
}

bool FakeFileSystem::GuardBroken(GuardHandle guard) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An unknown handle counts as broken, so a caller without a real guard is not told that the file
  // stayed unchanged.
  if (guard < 0 || static_cast<size_t>(guard) >= guards_.size()) return true;
  return guards_[static_cast<size_t>(guard)].broken;
}

// Without a limit to apply (unknown handle, released guard, no `freeable` set) the whole `size` is
// returned. Otherwise the smaller wins: 1000 asked with 300 freeable gives 300.
int64_t FakeFileSystem::GuardFreeable(GuardHandle guard, int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (guard < 0 || static_cast<size_t>(guard) >= guards_.size()) return size;
  const std::shared_ptr<Data>& data = guards_[static_cast<size_t>(guard)].data;
  if (!data || data->freeable < 0) return size;
  return std::min(size, data->freeable);
}

// The same rule as GuardFreeable, for a file opened with OpenReading.
int64_t FakeFileSystem::ReadingFreeable(ReadingHandle file, int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file < 0 || static_cast<size_t>(file) >= readings_.size()) return size;
  const std::shared_ptr<const Data>& data = readings_[static_cast<size_t>(file)];
  if (!data || data->freeable < 0) return size;
  return std::min(size, data->freeable);
}

void FakeFileSystem::ReleaseGuard(GuardHandle guard) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (guard < 0 || static_cast<size_t>(guard) >= guards_.size()) return;
  // Only the record is let go. The slot and its `broken` flag stay, so GuardBroken still answers
  // after the release.
  guards_[static_cast<size_t>(guard)].data.reset();
}

// Plays another program opening the file: every guard held on its record is marked broken,
// whichever hard link `path` is. False when there is no such name.
bool FakeFileSystem::OpenForWriting(const PathString& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Data* data = Find(path);
  if (data == nullptr) return false;
  for (Guard& guard : guards_) {
    if (guard.data.get() == data) guard.broken = true;
  }
  return true;
}

// Finds the file through the guards and not through the names, so it also reaches one whose name
// has been deleted. False when no unreleased guard holds that index.
bool FakeFileSystem::OpenHeldForWriting(uint64_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  bool held = false;
  for (Guard& guard : guards_) {
    if (guard.data && guard.data->index == index) guard.broken = held = true;
  }
  return held;
}

int FakeFileSystem::guardsHeld() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int held = 0;
  for (const Guard& guard : guards_) held += guard.data ? 1 : 0;
  return held;
}

bool FakeFileSystem::FindNext(SearchHandle handle, DirectoryEntry* entry) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handle < 0 || static_cast<size_t>(handle) >= searches_.size() || !searches_[handle]) {
    return Fail(kBadHandle);
  }
  Search& search = *searches_[handle];
  // The end of the listing has its own code, so callers can tell it from a bad handle.
  if (search.next >= search.entries.size()) return Fail(kErrorNoMoreFiles);
  *entry = search.entries[search.next++];
  return true;
}

void FakeFileSystem::FindClose(SearchHandle handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handle < 0 || static_cast<size_t>(handle) >= searches_.size() || !searches_[handle]) return;
  searches_[handle].reset();
  --openSearches_;
}

FileHandle FakeFileSystem::OpenRead(const PathString& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = names_.find(path);
  if (it == names_.end()) return Fail(Code(FsError::kNotFound, kNotFound)), kInvalidFile;
  if (it->second->folder) return Fail(kInvalid), kInvalidFile;
  auto open = std::make_unique<Open>();
  // The open file shares the record, so reading goes on after its name is deleted or replaced.
  open->data = it->second;
  files_.push_back(std::move(open));
  ++openFiles_;
  return static_cast<FileHandle>(files_.size() - 1);
}

FileHandle FakeFileSystem::OpenReadIn(FolderHandle folder, const PathString& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  PathString path = PathIn(folder, name);
  // An empty path means that the folder handle itself is of no use, which is reported as a bad
  // handle and not as a missing file.
  if (path.empty()) return Fail(kBadHandle), kInvalidFile;
  return OpenRead(path);
}

bool FakeFileSystem::GetInformation(FileHandle handle, FileInformation* info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handle < 0 || static_cast<size_t>(handle) >= files_.size() || !files_[handle]) {
    return Fail(kBadHandle);
  }
  Describe(*files_[handle]->data, info);
  return true;
}

const FakeFileSystem::Data* FakeFileSystem::FileData(const PathString& path) const {
  auto it = names_.find(path);
  if (it == names_.end() || it->second->folder) return nullptr;
  return it->second.get();
}

// Two open files have the same data only if sharing was recorded for them and their bytes are
// still equal and `size` long. A file whose content changed after ShareIn therefore no longer
// matches.
bool FakeFileSystem::SameData(ReadingHandle a, ReadingHandle b, int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto open = [this](ReadingHandle handle) -> const Data* {
    if (handle < 0 || static_cast<size_t>(handle) >= readings_.size()) return nullptr;
    return readings_[static_cast<size_t>(handle)].get();
  };
  const Data* first = open(a);
  const Data* second = open(b);
  return first != nullptr && second != nullptr && first->sharesWith.count(second->index) != 0 &&
         static_cast<int64_t>(first->content.size()) == size && first->content == second->content;
}

// Gives files that share data a number to compare: the same one for all members of a group that
// share with each other and hold equal bytes. The reading must still be open.
bool FakeFileSystem::DataPlace(ReadingHandle file, uint64_t volume, int64_t size, uint64_t* place,
                               int64_t* own) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++dataPlaceCalls;
  // -1 stands for not known. `own` is settled before the checks below, so it can be filled even
  // when the call returns false.
  if (own != nullptr) *own = -1;
  if (file < 0 || static_cast<size_t>(file) >= readings_.size()) return false;
  const Data& data = *readings_[static_cast<size_t>(file)];
  (void)volume;  // one volume
  // Its own bytes as ReadingFreeable tells them, the blocks it shares with others aside.
  if (own != nullptr && data.freeable >= 0) *own = data.freeable;
  if (data.sharesWith.empty() || static_cast<int64_t>(data.content.size()) != size) return false;
  // The set is ordered, so its first element is its smallest. Each member of the group {3, 5, 9}
  // arrives at 3.
  const uint64_t first = std::min(data.index, *data.sharesWith.begin());
  // Exact where the file and all it shares with share with each other and hold its bytes, as
  // SameData asks of every two of them.
  std::set<uint64_t> group = data.sharesWith;
  // A file's set leaves out the file itself, so it is added before sets are compared: 3 with {5,
  // 9} and 5 with {3, 9} both become {3, 5, 9}.
  group.insert(data.index);
  bool exact = true;
  for (const auto& named : names_) {
    const Data& other = *named.second;
    if (other.index == data.index || group.count(other.index) == 0) continue;
    std::set<uint64_t> its = other.sharesWith;
    its.insert(other.index);
    exact = exact && its == group && other.content == data.content;
  }
  // An exact place is the group's smallest index shifted by one bit, with kExactPlace set.
  // Otherwise the place is a hash of the content mixed with that index, with kExactPlace cleared,
  // so the caller can see which kind it got.
  if (exact) {
    *place = first << 1 | kExactPlace;
  } else {
    *place =
        (std::hash<std::string>()(data.content) ^ (first * 0x9E3779B97F4A7C15ULL)) & ~kExactPlace;
  }
  return true;
}

// Opens a file for reading at any offset, with `name` as the full path when `folder` is null.
// Failures return kInvalidReading without reporting a code.
ReadingHandle FakeFileSystem::OpenReading(const FolderPlace* folder, const PathString& name,
                                          FileInformation* info) {
  const PathString path = folder == nullptr ? name : JoinPath(folder->path, name);
  // Unlocked: the hook may wait for another thread's reads.
  if (beforeOpenReading) beforeOpenReading(path);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (folder != nullptr && !FolderData(*folder)) return kInvalidReading;
  // With `lookAhead` off, every file fails to open here as if it were missing.
  const Data* data = lookAhead ? FileData(path) : nullptr;
  if (data == nullptr) return kInvalidReading;
  // Described under the same lock that takes the record, so `info` and the data read later belong
  // to one file.
  if (info != nullptr) Describe(*data, info);
  // The file's data as it is now, under any later change of the name.
  readings_.push_back(names_.at(path));
  return static_cast<ReadingHandle>(readings_.size() - 1);
}

bool FakeFileSystem::DescribeReading(ReadingHandle file, const PathString&, FileInformation* info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file < 0 || static_cast<size_t>(file) >= readings_.size() || !readings_[file]) return false;
  Describe(*readings_[file], info);
  return true;
}

// Returns the bytes copied, 0 at or past the end, and -1 for a bad handle or a negative offset. No
// position is kept, so several threads can read one file without disturbing each other.
int64_t FakeFileSystem::ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file < 0 || static_cast<size_t>(file) >= readings_.size()) return -1;
  const std::shared_ptr<const Data>& data = readings_[file];
  if (!data || offset < 0) return -1;
  const std::string& content = data->content;
  if (static_cast<uint64_t>(offset) >= content.size()) return 0;
  // The end was ruled out above, so the subtraction cannot wrap. With 10 bytes of content, offset
  // 8 and a count of 4 give 2.
  size_t got = std::min<size_t>(content.size() - static_cast<size_t>(offset), count);
  std::memcpy(buffer, content.data() + offset, got);
  return static_cast<int64_t>(got);
}

void FakeFileSystem::CloseReading(ReadingHandle file) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file >= 0 && static_cast<size_t>(file) < readings_.size()) readings_[file].reset();
}

// Reads on from the handle's own position: 10 bytes read 4 at a time come as 4, 4, 2 and then 0. A
// bad handle also returns 0, but reports an error.
uint32_t FakeFileSystem::Read(FileHandle handle, void* buffer, uint32_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handle < 0 || static_cast<size_t>(handle) >= files_.size() || !files_[handle]) {
    return Fail(kBadHandle), 0;
  }
  Open& open = *files_[handle];
  const std::string& content = open.data->content;
  if (open.position >= content.size()) return 0;
  uint64_t available = content.size() - open.position;
  uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(available, count));
  std::memcpy(buffer, content.data() + open.position, got);
  open.position += got;
  return got;
}

void FakeFileSystem::Close(FileHandle handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handle < 0 || static_cast<size_t>(handle) >= files_.size() || !files_[handle]) return;
  files_[handle].reset();
  --openFiles_;
}

bool FakeFileSystem::Move(const PathString& from, const PathString& to) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = names_.find(from);
  if (it == names_.end()) return Fail(Code(FsError::kNotFound, kNotFound));
  // An existing target is refused, unlike in RenameOverIn; moving a name onto itself is refused
  // too.
  if (names_.count(to) != 0) return Fail(Code(FsError::kExists, kExists));
  std::shared_ptr<Data> data = it->second;
  names_.erase(it);
  names_[to] = data;
  return true;
}

bool FakeFileSystem::Link(const PathString& existing, const PathString& newPath) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A set `linkError` fails every link before the names are looked at, LinkIn's included.
  if (linkError != 0) return Fail(linkError);
  auto it = names_.find(existing);
  if (it == names_.end()) return Fail(Code(FsError::kNotFound, kNotFound));
  if (names_.count(newPath) != 0) return Fail(Code(FsError::kExists, kExists));
  names_[newPath] = it->second;
  return true;
}

bool FakeFileSystem::Delete(const PathString& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = names_.find(path);
  if (it == names_.end()) return Fail(Code(FsError::kNotFound, kNotFound));
  // Removes the name alone; the record goes when no other name or handle holds it.
  names_.erase(it);
  return true;
}

// Changes the record in place, so all hard links and open handles see the new content. The path
// must exist, here and in SetLastWriteTime.
void FakeFileSystem::Write(const PathString& path, const std::string& content) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Data* data = Find(path);
  data->content = content;
  Touch(data);
  // Must follow Touch, so that the write time equals the change time Touch leaves.
  data->lastWriteTime = data->changeTime;
}

void FakeFileSystem::SetLastWriteTime(const PathString& path, uint64_t time) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Data* data = Find(path);
  data->lastWriteTime = time;
  Touch(data);
}

bool FakeFileSystem::DescribePath(const PathString& path, FileInformation* info) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Data* data = Find(path);
  if (data == nullptr) return Fail(Code(FsError::kNotFound, kNotFound));
  Describe(*data, info);
  return true;
}

bool FakeFileSystem::GetFolderIdentity(const PathString& path, FileIdentity* identity) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Every spelling of one folder names it, as the system resolves it: "." and ".." are steps
  // through the folders on the way, each of which must exist.
  PathString resolved;
  // Takes the path one step at a time: "a/./b/../c" goes through "a", "a", "a/b", "a" and ends at
  // "a/c". After the last step `begin` is one past the size, which ends the loop.
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = std::min(path.find(kPathSeparator, begin), path.size());
    PathString name = path.substr(begin, end - begin);
    if (name == Widen("..")) {
      // The folder being left must exist, so "a/missing/.." fails and does not turn into "a". A
      // ".." with nothing before it fails as well.
      Data* above = Find(resolved);
      if (above == nullptr || !above->folder) return Fail(Code(FsError::kNotFound, kNotFound));
      resolved = Parent(resolved);
    } else if (!name.empty() && name != Widen(".")) {
      // Empty steps do not get here, so "a//b" becomes "a/b".
      resolved += (resolved.empty() ? PathString() : PathString(1, kPathSeparator)) + name;
    }
    begin = end + 1;
  }
  Data* data = Find(resolved);
  if (data == nullptr || !data->folder) return Fail(Code(FsError::kNotFound, kNotFound));
  identity->volume = 1;
  identity->index = data->index;
  return true;
}

}  // namespace ostrabel
