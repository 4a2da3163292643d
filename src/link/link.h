// Replacing later copies by hard links, the listing of the pairs and the linking pass. Every call
// on a name is made relative to the folder the scan found it in, opened again and checked to be
// that folder, so that a folder swapped for a link meanwhile leads nowhere else.
#ifndef OSTRABEL_LINK_LINK_H_
#define OSTRABEL_LINK_LINK_H_

#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "console/reporter.h"
#include "fs/fs.h"
#include "fs/handles.h"
#include "lists/work_lists.h"

namespace ostrabel {

// How one replacement ended.
enum class LinkOutcome {
  kReplaced,    // the later name shows the kept file, the backup name is gone
  kAlreadyOne,  // both names showed one file already: nothing to do
  kKeptApart,   // files of two owners, not joined
  kFailed,      // nothing replaced; the lines said why
};

struct LinkResult {
  LinkOutcome outcome = LinkOutcome::kFailed;
  // The replaced file's size when its last name went, else 0.
  int64_t bytesFreed = 0;

  bool linked() const {
    return outcome == LinkOutcome::kReplaced || outcome == LinkOutcome::kAlreadyOne;
  }
};

// Volumes whose pairs were found not to be linkable for want of a guard against writers, each
// with whether its guards would not see every writer (else none was granted): said once each.
using UnguardedVolumes = std::set<std::pair<uint64_t, bool>>;

// The pairs of a pair list listed or linked, and single replacements.
class LinkPass {
 public:
  LinkPass(FileSystem& fileSystem, Reporter& reporter, PairList& pairList)
      : fileSystem_(fileSystem), reporter_(reporter), pairList_(pairList) {}
  LinkPass(const LinkPass&) = delete;
  LinkPass& operator=(const LinkPass&) = delete;
  ~LinkPass();

  // Makes the later file of `pair` a hard link to its kept file, by calls relative to the folders
  // the scan found them in. True when the link exists under the later name and the backup name
  // is gone. At no instant is the later name without a file: it shows the replaced file or the
  // kept one, and the backup name is the only extra name a crash can leave. Never replaces a file
  // that already bears the backup name.
  //
  // Changes nothing, and returns false, when a folder is no longer the one the scan found or
  // either name no longer shows its file as `expected` stamps it. When the replaced file has
  // changed by the time its backup would be deleted, it gets its name back. From that check to
  // the end, interruptions are held. Fills `after` with both names as the call left them (an
  // empty stamp for a name that cannot be described).
  bool ReplaceWithLink(const PairEntry& pair, const PairStamps& expected, PairStamps* after);
  // As ReplaceWithLink, saying how it ended and what it freed. Files of two owners are left as
  // they are, with a line that names both.
  LinkResult Replace(const PairEntry& pair, const PairStamps& expected, PairStamps* after);
  // As above, with both files stamped as they are when it is called, each in the folder its
  // path names.
  bool ReplaceWithLink(const PathString& keepPath, const PathString& replacePath);
  // Prints every pair without changing the pair list.
  void ListDuplicates();
  // Empties the pair list, replacing each later file by a hard link, and after it the other names
  // of that file the scan saw, so that one content ends as one file. A name replaced by a link is
  // expected, in the pairs that follow, to show the file it was linked to. The closing total is
  // the bytes freed.
  void LinkDuplicates();
  // After LinkDuplicates: each kept file that a link gave a new change time, as it was checked
  // before the link and as the link left it, unwritten between, in the order linked.
  const std::vector<std::pair<FileStamp, FileStamp>>& KeptRestamped() const {
    return keptRestamped_;
  }

 private:
  class OwnChanges;

  // Links the other names of `pair`'s replaced file, which showed it as `replaced` stamps it, to
  // the kept file, which `kept` stamps as the replacement left it. Returns the bytes freed.
  int64_t JoinOtherNames(const PairEntry& pair, const FileStamp& replaced, FileStamp kept,
                         OwnChanges* changes);

  // A file replaced by a link and still held against writers, by its path.
  struct StillHeld {
    std::unique_ptr<WriterGuard> guard;
    PathString path;
  };

  // Lets go of all but the `keep` latest replaced files still held, saying of each whether a
  // program opened it for writing meanwhile.
  void ReleaseHeld(size_t keep);

  FileSystem& fileSystem_;
  Reporter& reporter_;
  PairList& pairList_;
  std::deque<StillHeld> stillHeld_;
  UnguardedVolumes unguarded_;
  std::vector<std::pair<FileStamp, FileStamp>> keptRestamped_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_LINK_LINK_H_
