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
  // The content's group in the run, shared by every pair of that content, from 1; 0 where the
  // search gave none.
  int32_t group = 0;
  // The search found the two files owned by different users or groups when it would link them:
  // the linking pass keeps them apart, and the listing says so.
  bool differentOwners = false;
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

// Texts of the lists, appended at the back and released from the front in the same order, packed
// in blocks that are released once none of their texts is left.
class NameBlocks {
 public:
  NameBlocks() = default;
  NameBlocks(const NameBlocks&) = delete;
  NameBlocks& operator=(const NameBlocks&) = delete;

  // Room for `length` characters, which the caller fills; it stays where it is until the text is
  // released.
  PathChar* Append(size_t length);
  // Releases the first text not yet released; there must be one.
  void ReleaseFront();

 private:
  struct Block {
    std::unique_ptr<PathChar[]> chars;
    size_t used = 0;
    size_t capacity = 0;
    size_t texts = 0;  // not yet released
  };

  std::deque<Block> blocks_;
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
  struct FolderSlot {
    FolderRef folder;
    size_t files = 0;  // of it not yet popped
  };

  void PopFront();

  // A run may list millions of files: no allocation of their own, no copy of their folder's
  // reference, the names packed in blocks.
  std::deque<FileRecord> entries_;
  NameBlocks names_;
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

  // Also counts the pair in pairCount and its size in totalBytes.
  void Add(const PairEntry& pair);
  // A pair of files named by their paths alone, with empty stamps.
  void Add(const PathString& keepPath, const PathString& replacePath, int64_t size);
  // False once the reads have reached the end, until the next Add or Pop rewinds the cursor.
  bool PeekNext(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size);
  // As above, saying also whether the pair's files have different owners (PairEntry).
  bool PeekNext(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size,
                bool* differentOwners);
  // False when the list is empty. Lowers neither pairCount nor totalBytes.
  bool Pop(PathBuffer* keepPath, PathBuffer* replacePath, int64_t* size);
  bool Pop(PairEntry* pair);
  int32_t Count() const { return static_cast<int32_t>(records_.size()); }

  int64_t totalBytes = 0;  // sizes of every pair ever added
  int32_t pairCount = 0;   // pairs ever added

 private:
  // A file's stamp but for its volume, which its folder's slot holds, and its size, which is the
  // pair's (or, where it is not, the pair's extra's).
  struct BareStamp {
    uint64_t index = 0;
    uint64_t lastWriteTime = 0;
    uint64_t changeTime = 0;
  };

  // The folders of one side's files (kept or replaced) with the volume their stamps name: one slot
  // for each run of pairs added one after the other whose file of that side has both, released
  // as the pairs are popped. A slot is known by its number, counted modulo kSlotNumbers from the
  // first slot ever added: each slot held holds a pair not yet popped, and the list counts those
  // in an int32_t, so no two slots held have one number.
  class FolderRuns {
   public:
    static constexpr uint32_t kSlotNumbers = 1u << 31;

    struct Slot {
      FolderRef folder;  // null for files named by their paths alone
      uint64_t volume = 0;
      size_t pairs = 0;  // not yet popped
    };

    // The number of the slot of `folder` and `volume` for the pair added next.
    uint32_t Add(const FolderRef& folder, uint64_t volume);
    const Slot& At(uint32_t number) const { return slots_[(number - first_) % kSlotNumbers]; }
    // Lets go of the first pair's slot; there must be a pair.
    void ReleaseFront();

   private:
    std::deque<Slot> slots_;
    uint32_t first_ = 0;  // the number of slots_.front()
  };

  // A pair as the list keeps it: its own stamps' facts, references to what it shares with other
  // pairs, and a flag for what few pairs have.
  struct PairRecord {
    // The kept file's name and then the replaced file's, each ended by a NUL.
    const PathChar* names = nullptr;
    int64_t size = 0;
    BareStamp keep;
    BareStamp replace;
    uint32_t keepFolder : 31;
    uint32_t sharesData : 1;
    uint32_t replaceFolder : 31;
    uint32_t hasExtra : 1;  // the front of extras_ is this pair's once it is the first
  };
  // Seven records fill 504 of the 512 bytes of a block of libstdc++'s deque; at 80, six would.
  static_assert(sizeof(PairRecord) <= 72, "a pair record grew");

  // What the usual pair does without: the replaced file's other names, stamp sizes other than
  // the pair's (such as the empty stamps of a pair named by its paths), and owners that differ.
  struct PairExtra {
    std::vector<FileName> otherNames;
    int64_t keepSize = 0;
    int64_t replaceSize = 0;
    bool differentOwners = false;
  };

  void AssignPaths(const PairRecord& record, PathBuffer* keepPath, PathBuffer* replacePath) const;
  void PopFront();

  // A run may find a million pairs: each is one record, with no allocation of its own and no copy
  // of a folder's reference, its names packed in blocks.
  std::deque<PairRecord> records_;
  FolderRuns keepFolders_;
  FolderRuns replaceFolders_;
  NameBlocks names_;
  std::deque<PairExtra> extras_;
  // Each pair's group, by the pair: four bytes beside its record, which has no room left.
  std::deque<int32_t> groups_;
  // Where PeekNext reads next, counted from the first pair, and the extra of the first pair from
  // there on that has one.
  size_t cursor_ = 0;
  size_t extraCursor_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_LISTS_WORK_LISTS_H_
