// What the reads ahead know of each listed file, by its position in the list as it was indexed:
// whether a look found it at its listed size, its identity and times as its listing or its look
// described it, its digests, and (with /a) its attributes; and the rules that judge two files by
// those facts alone. The looks of several threads fill it, each the files it looked at.
#ifndef OSTRABEL_DETECT_LOOK_FACTS_H_
#define OSTRABEL_DETECT_LOOK_FACTS_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "detect/compare.h"
#include "detect/described_files.h"
#include "fs/fs.h"
#include "lists/work_lists.h"

namespace ostrabel {

class LookFacts {
 public:
  // Position of no file: the end of a walk or a chain.
  static constexpr uint32_t kEnd = UINT32_MAX;

  // Indexes `fileList` in list order (positions 0, 1, ...). Each entry must stay in the list,
  // unchanged, for as long as Record is asked for it; the list may lose files only as Pop takes
  // them, from the front, and gain none. Holds no facts until Start.
  LookFacts(const FileList& fileList, const CompareOptions& compare);
  LookFacts(const LookFacts&) = delete;
  LookFacts& operator=(const LookFacts&) = delete;

  // Makes room for every file's facts, none known yet: `listings`, when not empty, describes
  // every file as the scan found it and stands for the looks' descriptions. Returns whether the
  // looks are to describe the files themselves: without listings, or for what /a compares,
  // which a listing does not hold.
  bool Start(std::deque<ListedFile> listings);

  // Also hands each description that AsSeen finds to show a file as its facts describe it (the
  // checks of the comparisons ahead and of the looks that compare) to `described`, which the
  // caller keeps for as long as this.
  void KeepDescriptions(DescribedFiles* described) { described_ = described; }
  // Whether the looks that ask where a file keeps its data are to ask its own bytes too.
  bool keepsOwn() const { return described_ != nullptr && described_->keepsOwn(); }
  // Hands the bytes of its own that a look found of the file at `position` as `info` describes
  // it to the descriptions kept, where they are and `info` shows the file as its facts describe
  // it.
  void TakeOwn(const FileInformation& info, uint32_t position, int64_t own) const;

  size_t count() const { return indexed_; }
  const CompareOptions& compare() const { return compare_; }
  // The file at `position` of the list as it was indexed; one not yet popped.
  const FileRecord& Record(uint32_t position) const {
    return files_->entries()[position - (indexed_ - static_cast<size_t>(files_->Count()))];
  }

  // Whether the look at the file succeeded and found it at its listed size.
  bool Known(uint32_t position) const { return known_[position] != 0; }
  // The byte that holds Known: 1 for a file known, 0 for one not, and before its look what the
  // looks mark it with. A byte, not a bit, since the looks of several threads set them.
  uint8_t& Mark(uint32_t position) { return known_[position]; }
  uint8_t Mark(uint32_t position) const { return known_[position]; }

  // Of all the file's bytes where its look read it whole; else of its first bytes, and of its last
  // where those agree with another file's of its size; and where files of its size share those,
  // of their middles or of all of them.
  uint32_t& Digest(uint32_t position) { return digests_[position]; }
  uint32_t Digest(uint32_t position) const { return digests_[position]; }
  const ListedFile& Listed(uint32_t position) const { return facts_[position]; }

  // Takes the facts of the file at `position` from `info`, which describes it as a look opened it.
  void TakeFacts(uint32_t position, const FileInformation& info);
  // The file at `position` is still as its facts describe it, as far as `info` tells.
  bool AsSeen(const FileInformation& info, uint32_t position) const;
  // As AsSeen, but keeps nothing of `info`: for a description that only checks which file was
  // read.
  bool Shows(const FileInformation& info, uint32_t position) const;
  // What the rules before the content look at in the file at `position`, which has facts.
  FileFacts FactsAt(uint32_t position) const;
  // Attributes (with /a) or times (with /t) that differ, or a file without facts.
  bool StopKeysDiffer(uint32_t a, uint32_t b) const;
  // The facts rule out neither code 1 nor 2 and find equal digests: only the bytes can tell.
  bool LooksEqual(uint32_t file, uint32_t candidate) const;

 private:
  const FileList* files_;
  size_t indexed_;
  CompareOptions compare_;
  std::vector<uint8_t> known_;
  // In blocks, so that the scan's listings become them as they are.
  std::deque<ListedFile> facts_;
  std::vector<uint32_t> digests_;
  std::vector<FileAttributes> attributes_;  // only with /a
  DescribedFiles* described_ = nullptr;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_LOOK_FACTS_H_
