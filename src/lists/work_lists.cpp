#include "lists/work_lists.h"

#include <algorithm>

namespace ostrabel {

PathString FileName::Path() const {
  if (!folder) return name;
  PathString path;
  path.reserve(folder->path.size() + 1 + name.size());
  path += folder->path;
  path += kPathSeparator;
  path += name;
  return path;
}

bool FileName::HasPath(const PathString& path) const {
  if (!folder) return path == name;
  const PathString& prefix = folder->path;
  return path.size() == prefix.size() + 1 + name.size() &&
         path.compare(0, prefix.size(), prefix) == 0 && path[prefix.size()] == kPathSeparator &&
         path.compare(prefix.size() + 1, PathString::npos, name) == 0;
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

}  // namespace

PathString FileRecord::Path() const {
  PathString path;
  AssignPath(&path);
  return path;
}

void FileRecord::AssignPath(PathString* path) const {
  const FolderPlace* place = Folder();
  if (place == nullptr) {
    path->assign(name);
    return;
  }
  path->reserve(place->path.size() + 1 + PathString::traits_type::length(name));
  path->assign(place->path);
  *path += kPathSeparator;
  *path += name;
}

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

// The cursor list holds each entry as an untyped item; the typed lists own them. These hand an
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
  const size_t length = name.size() + 1;
  if (names_.empty() || names_.back().capacity - names_.back().used < length) {
    NameBlock block;
    block.capacity = std::max(kNameBlockChars, length);
    block.chars = std::make_unique<PathChar[]>(block.capacity);
    names_.push_back(std::move(block));
  }
  NameBlock& block = names_.back();
  PathChar* stored = block.chars.get() + block.used;
  std::copy(name.begin(), name.end(), stored);
  stored[name.size()] = PathChar();
  block.used += length;
  ++block.files;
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
  // The first file's name and folder are in the first blocks that still hold any: blocks are
  // filled and emptied in list order. One left empty as the last (it was also the first) is
  // dropped once a later one holds the next file.
  while (names_.front().files == 0) names_.pop_front();
  while (folders_.front().files == 0) folders_.pop_front();
  entries_.pop_front();
  if (--names_.front().files == 0 && names_.size() > 1) names_.pop_front();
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

PairList::~PairList() { ReleaseAll<PairEntry>(&list_); }

void PairList::Add(const PathString& keepPath, const PathString& replacePath, int64_t size) {
  Add(PairEntry{
      FileName{nullptr, keepPath}, FileName{nullptr, replacePath}, size, PairStamps(), {}});
}

void PairList::Add(const PairEntry& pair) {
  AppendOwned(&list_, std::make_unique<PairEntry>(pair));
  ++pairCount;
  totalBytes += pair.size;
}

bool PairList::PeekNext(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size) {
  const PairEntry* entry = static_cast<const PairEntry*>(list_.NextAtCursor());
  if (entry == nullptr) return false;
  keepPath->Assign(entry->keep.Path());
  replacePath->Assign(entry->replace.Path());
  *size = entry->size;
  return true;
}

bool PairList::Pop(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size) {
  PairEntry pair;
  if (!Pop(&pair)) return false;
  keepPath->Assign(pair.keep.Path());
  replacePath->Assign(pair.replace.Path());
  *size = pair.size;
  return true;
}

bool PairList::Pop(PairEntry* pair) {
  if (list_.count() < 1) return false;
  *pair = std::move(*TakeFront<PairEntry>(&list_));
  return true;
}

}  // namespace ostrabel
