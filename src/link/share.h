// Sharing the data of duplicates (copy-on-write): each later copy keeps its name, its identity,
// its owner, permissions and times, while the file system stores the data of both files once. No
// name is moved, created or deleted, and the file system itself compares the bytes with both
// files locked against writers, so a copy written to meanwhile is left as it is.
#ifndef OSTRABEL_LINK_SHARE_H_
#define OSTRABEL_LINK_SHARE_H_

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "console/reporter.h"
#include "fs/fs.h"
#include "lists/work_lists.h"

namespace ostrabel {

class WorkerPool;

// The pairs of a pair list made to share their data.
class SharePass {
 public:
  SharePass(FileSystem& fileSystem, Reporter& reporter, PairList& pairList);
  ~SharePass();
  SharePass(const SharePass&) = delete;
  SharePass& operator=(const SharePass&) = delete;

  // Empties the pair list, making each later file share the data of its kept file where the file
  // system can, and reports the bytes freed: those the two files did not share before. A volume
  // that cannot share data is named once, and its other pairs are left as they are.
  //
  // Where the layer reports more than one processor and there are more than a few pairs, the
  // file system works on several pairs at once, in rounds of pairs that have no file in common;
  // whatever the reporter is told, it is told on the calling thread, in pair order, as one pair
  // after the other would tell it. Each pair is tried once, on one thread, and a failure is told
  // with the code of that pair's own call. An interruption during a round ends the run once the
  // round's pairs are reported; none of a later round is begun.
  void ShareDuplicates();

 private:
  // One pair on its way through the pass: its names and what the calls found.
  struct Work;

  // The pairs one after the other on the calling thread.
  void ShareInOrder();
  // The pairs in rounds on `threads` threads.
  void ShareInRounds(uint32_t threads);
  // Fills `work` for `pair`, calling no layer.
  static void Take(PairEntry pair, Work* work);
  // Opens the two folders of `work`, describes its names and, where they still bear the files
  // compared and their volume is not known to refuse, makes the sharing call; closes the folders
  // again. Any thread may call it while no other calls Conclude; with `announce`, which only the
  // calling thread may give, it writes the pair's "Sharing" line before the call, as one thread
  // alone writes it.
  void Process(Work* work, bool announce);
  // Writes what `work` found and reports its end, as the calls of that pair alone would tell it.
  // Only the calling thread may call it, while no other thread calls Process.
  void Conclude(Work* work);
  // Whether this pass made a sharing call into the file of `identity`, which may then keep other
  // blocks than when it was compared.
  bool SharedInto(const FileIdentity& identity) const;

  FileSystem& fileSystem_;
  Reporter& reporter_;
  PairList& pairList_;
  int32_t count_ = 0;
  int32_t done_ = 0;
  int64_t total_ = 0;
  // Volumes found to share no data, by their serial numbers; changed between rounds only.
  std::set<uint64_t> refusedVolumes_;
  // The files the pass made sharing calls into, by volume and index; changed between rounds only.
  std::set<std::pair<uint64_t, uint64_t>> sharedInto_;
  // Started in the first round that needs them.
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_LINK_SHARE_H_
