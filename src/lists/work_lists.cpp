#include "lists/work_lists.h"

#include <algorithm>

namespace ostrabel {

PathString FileName::Path() const {
  if (!folder) return name;
  return JoinPath(folder->path, name);
}

bool FileName::HasPath(const PathString& path) const {
  if (!folder) return path == name;
  const PathString& prefix = folder->path;
  const size_t join = JoinLength(prefix);
  return path.size() == prefix.size() + join + name.size() &&
         path.compare(0, prefix.size(), prefix) == 0 &&
         (join == 0 || path[prefix.size()] == kPathSeparator) &&
         path.compare(prefix.size() + join, PathString::npos, name) == 0;
}

bool FileName::SamePath(const FileName& other) const {
  if (folder && other.folder) {
    return name == other.name && (folder == other.folder || folder->path == other.folder->path);
  }
  return HasPath(other.Path());
}

FileName InItsFolder(const FileName& file) {
  if (file.folder) return file;
  auto folder = std::make_shared<FolderPlace>();
  size_t separator = file.name.find_last_of(kPathSeparator);
  folder->path = separator == PathString::npos ? PathString() : file.name.substr(0, separator);
  folder->rootLength = folder->path.size();
  return FileName{folder, file.name.substr(separator == PathString::npos ? 0 : separator + 1)};
}

namespace {

bool SameText(const PathChar* a, const PathChar* b) {
  for (; *a == *b; ++a, ++b) {
    if (*a == PathChar()) return true;
  }
  return false;
}

// The path of `name` in `place`, or `name` itself when there is no place, into `path`.
void AssignPathOf(const FolderPlace* place, const PathChar* name, PathString* path) {
  if (place == nullptr) {
    path->assign(name);
    return;
  }
  path->clear();
  path->reserve(place->path.size() + 1 + PathString::traits_type::length(name));
  AppendJoined(place->path, name, path);
}

// `text` and its terminating NUL at `to`; returns where the next text goes.
PathChar* StoreText(const PathString& text, PathChar* to) {
  to = std::copy(text.begin(), text.end(), to);
  *to = PathChar();
  return to + 1;
}

// The replaced file's name in a pair's names, which follows the kept file's.
const PathChar* ReplacedName(const PathChar* names) {
  return names + PathString::traits_type::length(names) + 1;
}

}  // namespace

PathString FileRecord::Path() const {
  PathString path;
  AssignPath(&path);
  return path;
}

void FileRecord::AssignPath(PathString* path) const { AssignPathOf(Folder(), name, path); }

bool FileRecord::SamePath(const FileName& other) const {
  const FolderPlace* place = Folder();
  if (place != nullptr && other.folder) {
    return other.name == name && (place == other.folder.get() || place->path == other.folder->path);
  }
  return other.HasPath(Path());
}

bool FileRecord::SamePath(const FileRecord& other) const {
  const FolderPlace* place = Folder();
  const FolderPlace* otherPlace = other.Folder();
  if (place != nullptr && otherPlace != nullptr) {
    return SameText(name, other.name) && (place == otherPlace || place->path == otherPlace->path);
  }
  return Path() == other.Path();
}

FileEntry FileRecord::Owned() const {
  FileEntry entry;
  entry.folder = *folder;
  entry.name = name;
  entry.size = size;
  return entry;
}

namespace {

// Characters of a block of names: big enough that blocks are few, small enough that the last,
// part used, costs little.
constexpr size_t kNameBlockChars = 16384;

// The cursor list holds each entry as an untyped item; the folder queue owns them. These hand an
// entry to the list, and take the first one back into the caller's ownership.
template <typename Entry>
void AppendOwned(CursorList* list, std::unique_ptr<Entry> entry) {
  list->Append(entry.release());
}

template <typename Entry>
std::unique_ptr<Entry> TakeFront(CursorList* list) {
  return std::unique_ptr<Entry>(static_cast<Entry*>(list->PopFront()));
}

template <typename Entry>
void ReleaseAll(CursorList* list) {
  while (TakeFront<Entry>(list)) {
  }
}

}  // namespace

PathChar* NameBlocks::Append(size_t length) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < length) {
    Block block;
    block.capacity = std::max(kNameBlockChars, length);
    block.chars = std::make_unique<PathChar[]>(block.capacity);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  PathChar* room = block.chars.get() + block.used;
  block.used += length;
  ++block.texts;
  return room;
}

void NameBlocks::ReleaseFront() {
  // The first text is in the first block that still holds any: blocks are filled and emptied in
  // the same order. One left empty as the last (it was also the first) is dropped once a later
  // one holds the next text.
  while (blocks_.front().texts == 0) blocks_.pop_front();
  if (--blocks_.front().texts == 0 && blocks_.size() > 1) blocks_.pop_front();
}

FolderQueue::~FolderQueue() { ReleaseAll<FolderEntry>(&list_); }

void FolderQueue::Add(const PathString& path) {
  FolderPlace place;
  place.path = path;
  place.rootLength = path.size();
  Add(place);
}

void FolderQueue::Add(const FolderPlace& place) {
  AppendOwned(&list_, std::make_unique<FolderEntry>(FolderEntry{place}));
}

bool FolderQueue::Pop(PathBuffer* path) {
  FolderPlace place;
  if (!Pop(&place)) return false;
  path->Assign(place.path);
  return true;
}

bool FolderQueue::Pop(FolderPlace* place) {
  if (list_.count() < 1) return false;
  *place = std::move(TakeFront<FolderEntry>(&list_)->place);
  return true;
}

void FileList::Add(FolderRef folder, const PathString& name, int64_t size,
                   const DirectoryEntry* listed) {
  // The scan adds a folder's files one after the other: one slot for each run of them.
  if (folders_.empty() || folders_.back().folder != folder) {
    folders_.push_back(FolderSlot{std::move(folder), 0});
  }
  PathChar* stored = names_.Append(name.size() + 1);
  StoreText(name, stored);
  ++folders_.back().files;
  entries_.push_back(FileRecord{&folders_.back().folder, stored, size});
  // As the other lists: an entry added rewinds the cursor.
  cursor_ = 0;
  if (!allListed_) return;
  if (listed == nullptr || !listed->described) {
    allListed_ = false;
    std::deque<ListedFile>().swap(listings_);
  } else {
    listings_.push_back(ListedFile{listed->identity, listed->lastWriteTime, listed->changeTime});
  }
}

void FileList::PopFront() {
  // The first file's folder is in the first slot that still holds any: slots are filled and
  // emptied in list order. One left empty as the last is dropped once a later one holds the next
  // file.
  while (folders_.front().files == 0) folders_.pop_front();
  entries_.pop_front();
  names_.ReleaseFront();
  if (--folders_.front().files == 0 && folders_.size() > 1) folders_.pop_front();
}

std::deque<ListedFile> FileList::TakeListings() {
  std::deque<ListedFile> taken;
  if (allListed_ && listings_.size() == entries_.size()) taken.swap(listings_);
  std::deque<ListedFile>().swap(listings_);
  allListed_ = false;
  return taken;
}

void FileList::PeekNext(PathBuffer* path, int64_t* size) {
  if (cursor_ >= entries_.size()) return;
  const FileRecord& entry = entries_[cursor_++];
  path->Assign(entry.Path());
  *size = entry.size;
}

bool FileList::Pop(PathBuffer* path, int64_t* size) {
  FileEntry entry;
  if (!Pop(&entry)) return false;
  path->Assign(entry.Path());
  *size = entry.size;
  return true;
}

bool FileList::Pop(FileEntry* entry) {
  if (entries_.empty()) return false;
  *entry = entries_.front().Owned();
  PopFront();
  cursor_ = 0;
  return true;
}

uint32_t PairList::FolderRuns::Add(const FolderRef& folder, uint64_t volume) {
  if (slots_.empty() || slots_.back().folder != folder || slots_.back().volume != volume) {
    slots_.push_back(Slot{folder, volume, 0});
  }
  ++slots_.back().pairs;
  return static_cast<uint32_t>((first_ + slots_.size() - 1) % kSlotNumbers);
}

void PairList::FolderRuns::ReleaseFront() {
  if (--slots_.front().pairs > 0) return;
  slots_.pop_front();
  first_ = (first_ + 1) % kSlotNumbers;
}

void PairList::Add(const PathString& keepPath, const PathString& replacePath, int64_t size) {
  Add(PairEntry{
      FileName{nullptr, keepPath}, FileName{nullptr, replacePath}, size, PairStamps(), {}});
}

void PairList::Add(const PairEntry& pair) {
  const FileStamp& keep = pair.stamps.keep;
  const FileStamp& replace = pair.stamps.replace;
  PairRecord record;
  PathChar* names = names_.Append(pair.keep.name.size() + pair.replace.name.size() + 2);
  StoreText(pair.replace.name, StoreText(pair.keep.name, names));
  record.names = names;
  record.size = pair.size;
  record.keep = BareStamp{keep.identity.index, keep.lastWriteTime, keep.changeTime};
  record.replace = BareStamp{replace.identity.index, replace.lastWriteTime, replace.changeTime};
  record.keepFolder = keepFolders_.Add(pair.keep.folder, keep.identity.volume);
  record.replaceFolder = replaceFolders_.Add(pair.replace.folder, replace.identity.volume);
  record.sharesData = pair.sharesData;
  // A comparison that described a file grown since the scan stamped it with another size.
  record.hasExtra = !pair.otherNames.empty() || keep.size != pair.size ||
                    replace.size != pair.size || pair.differentOwners;
  if (record.hasExtra) {
    extras_.push_back(PairExtra{pair.otherNames, keep.size, replace.size, pair.differentOwners});
  }
  records_.push_back(record);
  groups_.push_back(pair.group);
  cursor_ = 0;
  extraCursor_ = 0;
  ++pairCount;
  totalBytes += pair.size;
}

void PairList::AssignPaths(const PairRecord& record, PathBuffer* keepPath,
                           PathBuffer* replacePath) const {
  PathString path;
  AssignPathOf(keepFolders_.At(record.keepFolder).folder.get(), record.names, &path);
  keepPath->Assign(path);
  AssignPathOf(replaceFolders_.At(record.replaceFolder).folder.get(), ReplacedName(record.names),
               &path);
  replacePath->Assign(path);
}

void PairList::PopFront() {
  if (records_.front().hasExtra) extras_.pop_front();
  records_.pop_front();
  groups_.pop_front();
  keepFolders_.ReleaseFront();
  replaceFolders_.ReleaseFront();
  names_.ReleaseFront();
  cursor_ = 0;
  extraCursor_ = 0;
}

bool PairList::PeekNext(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size) {
  bool differentOwners = false;
  return PeekNext(keepPath, replacePath, size, &differentOwners);
}

bool PairList::PeekNext(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size,
                        bool* differentOwners) {
  if (cursor_ >= records_.size()) return false;
  const PairRecord& record = records_[cursor_++];
  AssignPaths(record, keepPath, replacePath);
  *size = record.size;
  *differentOwners = record.hasExtra && extras_[extraCursor_++].differentOwners;
  return true;
}

bool PairList::Pop(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size) {
  if (records_.empty()) return false;
  const PairRecord& record = records_.front();
  AssignPaths(record, keepPath, replacePath);
  *size = record.size;
  PopFront();
  return true;
}

bool PairList::Pop(PairEntry* pair) {
  if (records_.empty()) return false;
  const PairRecord& record = records_.front();
  const FolderRuns::Slot& keep = keepFolders_.At(record.keepFolder);
  const FolderRuns::Slot& replace = replaceFolders_.At(record.replaceFolder);
  // In place, so that a pair popped into again and again reuses its names' memory.
  pair->keep.folder = keep.folder;
  pair->keep.name.assign(record.names);
  pair->replace.folder = replace.folder;
  pair->replace.name.assign(ReplacedName(record.names));
  pair->size = record.size;
  int64_t keepSize = record.size;
  int64_t replaceSize = record.size;
  pair->otherNames.clear();
  pair->differentOwners = false;
  if (record.hasExtra) {
    PairExtra& extra = extras_.front();
    pair->otherNames.swap(extra.otherNames);
    keepSize = extra.keepSize;
    replaceSize = extra.replaceSize;
    pair->differentOwners = extra.differentOwners;
  }
  pair->stamps.keep = FileStamp{FileIdentity{keep.volume, record.keep.index}, keepSize,
                                record.keep.lastWriteTime, record.keep.changeTime};
  pair->stamps.replace = FileStamp{FileIdentity{replace.volume, record.replace.index}, replaceSize,
                                   record.replace.lastWriteTime, record.replace.changeTime};
  pair->sharesData = record.sharesData != 0;
  pair->group = groups_.front();
  PopFront();
  return true;
}

}  // namespace ostrabel
