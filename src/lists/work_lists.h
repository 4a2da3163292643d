// The three lists that carry work from one phase to the next: folders still to be read,
// candidate files with their sizes, and the duplicate pairs found. Each entry owns copies of its
// strings, so callers may reuse their buffers at once; paths asked for are copied out whole into
// caller-owned PathBuffers. A failing Pop or PeekNext leaves its out-parameters untouched.
#ifndef OSTRABEL_LISTS_WORK_LISTS_H_
#define OSTRABEL_LISTS_WORK_LISTS_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "fs/fs.h"
#include "fs/path.h"
#include "lists/cursor_list.h"

namespace ostrabel {

struct FolderEntry {
  FolderPlace place;  // its path, and how the scan found it
};

// The folder a listed file was found in, shared by every file of that folder.
using FolderRef = std::shared_ptr<const FolderPlace>;

// A file as the scan found it: its name in the folder it was found in, which all the files of
// that folder share, so that the lists hold each folder's path once. The whole path is built only
// where a line prints it or a call needs it.
struct FileName {
  FolderRef folder;  // null for a file named by its path alone
  PathString name;   // the whole path, for a file without a folder

  // The file's path: the folder's, the separator and the name.
  PathString Path() const;
  // Whether Path() is `path`, without building it.
  bool HasPath(const PathString& path) const;
  // Whether both have one path.
  bool SamePath(const FileName& other) const;
};

// `file` as a name in a folder: a file named by its path alone is the last name of that path in
// the folder the rest of it names, whatever it names.
FileName InItsFolder(const FileName& file);

// A candidate file and its size as listed.
struct FileEntry : FileName {
  int64_t size = 0;
};

// A candidate file as the file list keeps it, without copies of its own: its folder and its name
// are the list's and stay valid until the file is popped. A name holds no NUL character, as no
// file system's does, and ends with one.
struct FileRecord {
  const FolderRef* folder = nullptr;  // points to null for a file named by its path alone
  const PathChar* name = nullptr;
  int64_t size = 0;

  const FolderPlace* Folder() const { return folder->get(); }
  PathString Name() const { return PathString(name); }
  // As FileName's.
  PathString Path() const;
  // The path into `path`, whose memory it reuses.
  void AssignPath(PathString* path) const;
  bool SamePath(const FileName& other) const;
  bool SamePath(const FileRecord& other) const;
  // A copy that owns its folder and its name.
  FileEntry Owned() const;
};

// The two files of a pair as the comparison that paired them saw them.
struct PairStamps {
  FileStamp keep;
  FileStamp replace;
};

struct PairEntry {
  FileName keep;     // the file that stays
  FileName replace;  // the file to be replaced by a link
  int64_t size = 0;
  PairStamps stamps;
  // The other names of the file to be replaced that the scan saw after it, in list order: they
  // join the kept file too.
  std::vector<FileName> otherNames;
  // The comparison found both files, as `stamps` has them, keeping all their data in one place.
  bool sharesData = false;
};

class FolderQueue {
 public:
  FolderQueue() = default;
  FolderQueue(const FolderQueue&) = delete;
  FolderQueue& operator=(const FolderQueue&) = delete;
  ~FolderQueue();

  // A folder of the command line, whatever its path names.
  void Add(const PathString& path);
  // A folder as the scan found it.
  void Add(const FolderPlace& place);
  // False when the queue is empty.
  bool Pop(PathBuffer* path);
  bool Pop(FolderPlace* place);
  int32_t Count() const { return list_.count(); }

 private:
  CursorList list_;
};

// A file as the listing of its folder described it.
struct ListedFile {
  FileIdentity identity;
  uint64_t lastWriteTime = 0;
  uint64_t changeTime = 0;
};

class FileList {
 public:
  FileList() = default;
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // The file `name` of `folder`; `listed`, when given, is the directory entry it was found as.
  void Add(FolderRef folder, const PathString& name, int64_t size,
           const DirectoryEntry* listed = nullptr);
  // A file named by its path alone.
  void Add(const PathString& path, int64_t size) { Add(nullptr, path, size); }
  // How the listings described the files, in list order, when they described every file added
  // so far; otherwise empty. The list keeps no copy.
  std::deque<ListedFile> TakeListings();
  // The entry at the cursor, moving the cursor on. There is no end test: the caller asks only
  // for entries that exist (it counts them with Count).
  void PeekNext(PathBuffer* path, int64_t* size);
  // False when the list is empty.
  bool Pop(PathBuffer* path, int64_t* size);
  bool Pop(FileEntry* entry);
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }

  // Read-only access for phases that index the list once instead of walking it: the entries in
  // list order, from the first. An entry stays where it is until it is popped, whatever is added.
  const std::deque<FileRecord>& entries() const { return entries_; }

 private:
  // Storage that files are added to at the back and popped from the front in the same order, each
  // block released once none of its files is left.
  struct NameBlock {
    std::unique_ptr<PathChar[]> chars;
    size_t used = 0;
    size_t capacity = 0;
    size_t files = 0;  // names in it not yet popped
  };
  struct FolderSlot {
    FolderRef folder;
    size_t files = 0;  // of it not yet popped
  };

  void PopFront();

  // A run may list millions of files: no allocation of their own, no copy of their folder's
  // reference, the names packed in blocks.
  std::deque<FileRecord> entries_;
  std::deque<NameBlock> names_;
  std::deque<FolderSlot> folders_;
  // Where PeekNext reads next, counted from the first entry.
  size_t cursor_ = 0;
  std::deque<ListedFile> listings_;
  bool allListed_ = true;
};

class PairList {
 public:
  PairList() = default;
  PairList(const PairList&) = delete;
  PairList& operator=(const PairList&) = delete;
  ~PairList();

  // Also counts the pair in pairCount and its size in totalBytes.
  void Add(const PairEntry& pair);
  // A pair of files named by their paths alone, with empty stamps.
  void Add(const PathString& keepPath, const PathString& replacePath, int64_t size);
  // False once the reads have reached the end, until the next Add or Pop rewinds the cursor.
  bool PeekNext(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size);
  // False when the list is empty. Lowers neither pairCount nor totalBytes.
  bool Pop(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size);
  bool Pop(PairEntry* pair);
  int32_t Count() const { return list_.count(); }

  int64_t totalBytes = 0;  // sizes of every pair ever added
  int32_t pairCount = 0;   // pairs ever added

 private:
  CursorList list_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_LISTS_WORK_LISTS_H_
