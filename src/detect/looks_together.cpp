#include "detect/looks.h"

#include <cstring>

#include "detect/digest.h"
#include "detect/file_reads.h"
#include "fs/handles.h"

namespace ostrabel {

// The look at the files of one size together (Looks::LookTogether), owning what it holds
// between its two batches of reads: the files kept open, their answers and what each taught.
class Looks::Together {
 public:
  // The files of the size of the file at `first`, from it on, up to kLookedTogether of them,
  // their bytes to be held in `buffer`.
  Together(Looks& looks, uint32_t first, uint8_t* buffer);
  Together(const Together&) = delete;
  Together& operator=(const Together&) = delete;

  const uint32_t* members() const { return members_; }
  size_t count() const { return count_; }

  // Opens every file and reads it whole, in one batch, in the order of their place on the
  // disk, each kept open; and takes each file's digest from its bytes. A file is described
  // where it may be paired, since a comparison counts only for files as their facts describe
  // them: where the scan's listing gave those, that is only where its bytes agree with another
  // file's, and it is checked to be the file listed then; a file that differs from the others
  // needs no facts, and is opened as whatever bears its name.
  void ReadAll();
  // In one more batch, lets each file go, describing first those that the open did not and
  // that are to be paired or kept in the cache; leaves out of the pairs a file that no longer
  // shows its facts.
  void DescribeAndLetGo();
  // Keeps in the cache what was read of each file shown to be the file its stamp names, and in
  // the table of files read whole each pair found equal that the comparisons ahead would
  // compare: each file with the next later one of its digests.
  void KeepWhatWasLearned();

 private:
  // Takes the facts and the digest of the file at `k` from the answers of its steps at `at`
  // in the first batch; false where it could not be read as its facts describe it.
  bool TakeSample(size_t k, size_t at);
  const uint8_t* Bytes(size_t k) const { return buffer_ + k * stride_; }

  Looks& looks_;
  LookFacts& facts_;
  const bool describe_;
  // Where the cache keeps what is read, which must be of the file its stamp names, each file read
  // is described before it is let go, as those whose bytes agree with another's are anyway.
  const bool describeLast_;
  uint8_t* const buffer_;
  const int64_t size_;
  // The byte past each file's end, which only a file that grew gives.
  const size_t stride_;
  uint32_t members_[kLookedTogether];
  size_t count_ = 0;
  size_t order_[kLookedTogether];
  // The names, held until the batches return.
  PathString names_[kLookedTogether];
  ReadRequest requests_[kLookedTogether * 3];
  ReadAnswer answers_[kLookedTogether * 3];
  size_t steps_[kLookedTogether];
  // Each open until the second batch.
  ReadingHandle files_[kLookedTogether];
  bool read_[kLookedTogether] = {};
  // Whose bytes agree with another's; the others have no copy among them.
  bool agree_[kLookedTogether] = {};
  // Whether the file's description may stand for the file read, for the cache.
  bool shown_[kLookedTogether] = {};
  FileInformation infos_[kLookedTogether];
  CachedDigests learned_[kLookedTogether];
};

Looks::Together::Together(Looks& looks, uint32_t first, uint8_t* buffer)
    : looks_(looks),
      facts_(looks.facts_),
      describe_(looks.describe_),
      describeLast_(!looks.describe_ && looks.cache_ != nullptr),
      buffer_(buffer),
      size_(looks.facts_.Record(first).size),
      stride_(static_cast<size_t>(size_) + 1) {
  for (uint32_t m = first; m != LookFacts::kEnd && count_ < kLookedTogether;
       m = looks.chains_.NextOfSize(m)) {
    members_[count_++] = m;
  }
}

void Looks::Together::ReadAll() {
  size_t made = 0;
  looks_.DiskOrder(members_, count_, order_);
  for (size_t at = 0; at < count_; ++at) {
    const size_t k = order_[at];
    const FileRecord& entry = facts_.Record(members_[k]);
    facts_.Mark(members_[k]) = 0;
    steps_[k] = made;
    ReadRequest& open = requests_[made++];
    open = ReadRequest();
    open.step = ReadStep::kOpen;
    open.folder = entry.Folder();
    names_[k] = entry.Name();
    open.name = &names_[k];
    open.folderAsListed = describe_;
    if (describe_) {
      requests_[made] = ReadRequest();
      requests_[made++].step = ReadStep::kDescribe;
    }
    ReadRequest& read = requests_[made++];
    read = ReadRequest();
    read.buffer = buffer_ + k * stride_;
    read.count = static_cast<uint32_t>(stride_);
  }
  looks_.fileSystem_.ReadBatch(requests_, answers_, made);
  for (size_t k = 0; k < count_; ++k) {
    files_[k] = answers_[steps_[k]].file;
    read_[k] = files_[k] != kInvalidReading && TakeSample(k, steps_[k] + 1);
  }
  for (size_t k = 0; k < count_; ++k) {
    for (size_t l = k + 1; read_[k] && l < count_; ++l) {
      if (read_[l] && facts_.Digest(members_[l]) == facts_.Digest(members_[k])) {
        agree_[k] = agree_[l] = true;
      }
    }
  }
}

bool Looks::Together::TakeSample(size_t k, size_t at) {
  const uint32_t position = members_[k];
  FileInformation info;
  if (describe_) {
    if (answers_[at].error != 0) return false;
    info = answers_[at++].info;
    if (info.size != size_) return false;
  }
  if (answers_[at].error != 0 || answers_[at].count != size_) return false;
  if (describe_) facts_.TakeFacts(position, info);
  const uint8_t* bytes = Bytes(k);
  facts_.Digest(position) =
      ShortDigest(bytes + size_, 0, ShortDigest(bytes, static_cast<size_t>(size_)));
  facts_.Mark(position) = 1;
  infos_[k] = info;
  learned_[k].hasSample = true;
  learned_[k].headBytes = static_cast<uint32_t>(size_);
  learned_[k].sample = facts_.Digest(position);
  learned_[k].hasWhole = true;
  learned_[k].whole = learned_[k].sample;
  return true;
}

void Looks::Together::DescribeAndLetGo() {
  size_t made = 0;
  for (size_t at = 0; at < count_; ++at) {
    const size_t k = order_[at];
    steps_[k] = made;
    if (files_[k] == kInvalidReading) continue;
    const size_t chain = made;
    if (!describe_ && (agree_[k] || (describeLast_ && read_[k]))) {
      requests_[made] = ReadRequest();
      requests_[made].step = ReadStep::kDescribe;
      requests_[made++].name = &names_[k];
    }
    requests_[made] = ReadRequest();
    requests_[made++].step = ReadStep::kClose;
    // The chain's first step names its file.
    requests_[chain].file = files_[k];
  }
  if (made > 0) looks_.fileSystem_.ReadBatch(requests_, answers_, made);
  for (size_t k = 0; k < count_; ++k) {
    shown_[k] = describe_;
    if (!read_[k] || describe_ || !(agree_[k] || describeLast_)) continue;
    const uint32_t position = members_[k];
    const ReadAnswer& described = answers_[steps_[k]];
    // Only a file paired by its bytes keeps its description, as the comparisons' are kept.
    shown_[k] = described.error == 0 && described.info.size == size_ &&
                (agree_[k] ? facts_.AsSeen(described.info, position)
                           : facts_.Shows(described.info, position));
    if (shown_[k]) infos_[k] = described.info;
    if (agree_[k] && !shown_[k]) {
      facts_.Mark(position) = 0;
      read_[k] = agree_[k] = false;
    }
  }
}

void Looks::Together::KeepWhatWasLearned() {
  Learned toKeep;
  for (size_t k = 0; k < count_; ++k) {
    if (read_[k] && shown_[k]) looks_.Remember(members_[k], infos_[k], learned_[k], &toKeep);
  }
  looks_.Keep(toKeep);
  for (size_t k = 0; k < count_; ++k) {
    if (!agree_[k]) continue;
    for (size_t l = k + 1; l < count_; ++l) {
      if (!read_[l] || facts_.Digest(members_[l]) != facts_.Digest(members_[k])) continue;
      if (agree_[l] && std::memcmp(Bytes(k), Bytes(l), static_cast<size_t>(size_)) == 0 &&
          facts_.LooksEqual(members_[k], members_[l])) {
        looks_.looked_->Equal(members_[k], members_[l]);
      }
      break;
    }
  }
}

size_t Looks::LookTogether(uint32_t first, uint8_t* buffer) {
  Together together(*this, first, buffer);
  if (TogetherFromCache(together.members(), together.count())) return together.count();
  together.ReadAll();
  together.DescribeAndLetGo();
  together.KeepWhatWasLearned();
  return together.count();
}

}  // namespace ostrabel
