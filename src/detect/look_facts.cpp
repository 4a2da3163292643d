/*
 * Judges listed files by facts held in arrays indexed by position, without reading their bytes.
 * Start sizes the arrays and must run before they are used; TakeFacts then fills one file's slot,
 * and later descriptions are checked against it through Shows. StopKeysDiffer and LooksEqual weigh
 * two slots by way of FactsAt.
 */
#include "detect/look_facts.h"

#include <utility>

namespace ostrabel {

// The count is fixed here so that positions outlast pops: with 10 files indexed and 7 left,
// Record(3) reads entry 0.
LookFacts::LookFacts(const FileList& fileList, const CompareOptions& compare)
    : files_(&fileList), indexed_(static_cast<size_t>(fileList.Count())), compare_(compare) {}

bool LookFacts::Start(std::deque<ListedFile> listings) {
  const size_t count = indexed_;
  known_.assign(count, 0);
  digests_.assign(count, 0);
  if (compare_.matchAttributes) attributes_.assign(count, FileAttributes());
  const bool describe = listings.empty() || compare_.matchAttributes;
  if (describe) {
    facts_.assign(count, ListedFile());
  } else {
    // Taken over by index, so listing k must describe the file at position k.
    facts_ = std::move(listings);
  }
  // With /a the listings go unused, and their memory is released here.
  std::deque<ListedFile>().swap(listings);
  return describe;
}

void LookFacts::TakeFacts(uint32_t position, const FileInformation& info) {
  ListedFile& facts = facts_[position];
  facts.identity = info.identity;
  facts.lastWriteTime = info.lastWriteTime;
  facts.changeTime = info.changeTime;
  if (compare_.matchAttributes) attributes_[position] = AttributesOf(info);
}

bool LookFacts::Shows(const FileInformation& info, uint32_t position) const {
  const ListedFile& facts = facts_[position];
  return info.identity == facts.identity && info.lastWriteTime == facts.lastWriteTime &&
         info.changeTime == facts.changeTime &&
         (!compare_.matchAttributes || AttributesOf(info) == attributes_[position]);
}

bool LookFacts::AsSeen(const FileInformation& info, uint32_t position) const {
  const bool asSeen = Shows(info, position);
  // Its change time unmoved, the file has the owners, names and blocks it had for its facts.
  if (asSeen && described_ != nullptr) described_->Take(position, info);
  return asSeen;
}

void LookFacts::TakeOwn(const FileInformation& info, uint32_t position, int64_t own) const {
  // keepsOwn() is false while described_ is null, so it is tested first.
  if (keepsOwn() && Shows(info, position)) described_->TakeOwn(position, own);
}

FileFacts LookFacts::FactsAt(uint32_t position) const {
  FileFacts facts;
  facts.identity = facts_[position].identity;
  facts.lastWriteTime = facts_[position].lastWriteTime;
  // Without /a the array is empty and must not be indexed.
  if (!attributes_.empty()) facts.attributes = attributes_[position];
  return facts;
}

bool LookFacts::StopKeysDiffer(uint32_t a, uint32_t b) const {
  // Without facts a file counts as different here, and as not equal in LooksEqual.
  if (!known_[a] || !known_[b]) return true;
  return JudgeAsAsked(FactsAt(a), FactsAt(b), compare_) != Verdict::kUnsure;
}

bool LookFacts::LooksEqual(uint32_t file, uint32_t candidate) const {
  return known_[file] && known_[candidate] && !Record(file).SamePath(Record(candidate)) &&
         JudgeFacts(FactsAt(file), FactsAt(candidate), compare_) == Verdict::kUnsure &&
         digests_[file] == digests_[candidate];
}

}  // namespace ostrabel
