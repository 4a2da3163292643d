#include "lists/work_lists.h"

namespace ostrabel {

FolderQueue::~FolderQueue() {
  while (void* item = list_.PopFront()) delete static_cast<FolderEntry*>(item);
}

void FolderQueue::Add(const PathString& path) { list_.Append(new FolderEntry{path}); }

bool FolderQueue::Pop(PathBuffer* path) {
  if (list_.count() < 1) return false;
  FolderEntry* entry = static_cast<FolderEntry*>(list_.PopFront());
  path->Assign(entry->path);
  delete entry;
  return true;
}

FileList::~FileList() {
  while (void* item = list_.PopFront()) delete static_cast<FileEntry*>(item);
}

void FileList::Add(const PathString& path, int64_t size) {
  list_.Append(new FileEntry{path, size});
}

void FileList::PeekNext(PathBuffer* path, int64_t* size) {
  const FileEntry* entry = static_cast<const FileEntry*>(list_.NextAtCursor());
  if (entry == nullptr) return;
  path->Assign(entry->path);
  *size = entry->size;
}

bool FileList::Pop(PathBuffer* path, int64_t* size) {
  if (list_.count() < 1) return false;
  FileEntry* entry = static_cast<FileEntry*>(list_.PopFront());
  path->Assign(entry->path);
  *size = entry->size;
  delete entry;
  return true;
}

PairList::~PairList() {
  while (void* item = list_.PopFront()) delete static_cast<PairEntry*>(item);
}

void PairList::Add(const PathString& keepPath, const PathString& replacePath, int64_t size) {
  Add(keepPath, replacePath, size, PairStamps());
}

void PairList::Add(const PathString& keepPath, const PathString& replacePath, int64_t size,
                   const PairStamps& stamps) {
  list_.Append(new PairEntry{keepPath, replacePath, size, stamps});
  ++pairCount;
  totalBytes += size;
}

bool PairList::PeekNext(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size) {
  const PairEntry* entry = static_cast<const PairEntry*>(list_.NextAtCursor());
  if (entry == nullptr) return false;
  keepPath->Assign(entry->keepPath);
  replacePath->Assign(entry->replacePath);
  *size = entry->size;
  return true;
}

bool PairList::Pop(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size) {
  PairStamps ignored;
  return Pop(keepPath, replacePath, size, &ignored);
}

bool PairList::Pop(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size,
                   PairStamps* stamps) {
  if (list_.count() < 1) return false;
  PairEntry* entry = static_cast<PairEntry*>(list_.PopFront());
  keepPath->Assign(entry->keepPath);
  replacePath->Assign(entry->replacePath);
  *size = entry->size;
  *stamps = entry->stamps;
  delete entry;
  return true;
}

}  // namespace ostrabel
