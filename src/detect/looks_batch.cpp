#include "detect/looks.h"

#include <cstring>

#include "detect/digest.h"
#include "detect/file_reads.h"
#include "fs/handles.h"

namespace ostrabel {

// One batch of looks (Looks::Look), owning what it holds while its reads are under way: the
// steps of every file, their answers, and the files kept open for a comparison.
class Looks::Batch {
 public:
  Batch(Looks& looks, const Asked* asked, size_t count, uint8_t* buffer);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Opens, describes and samples each file in one batch of reads, in the order of their place
  // on the disk; a file asked for its place is only opened and described.
  void OpenAndSample();
  // Asks each open file asked for its place where it keeps its data, and, in one more batch,
  // samples the files that do not share all of it and lets go the others.
  void PlaceOrSample();
  // Takes what each look learned into the file's facts and the cache, and compares each file
  // read whole that may be a later copy with the earlier file of its digests.
  void TakeAll();

 private:
  // Where each file's steps lie in the batch, and what its look is to do.
  struct Planned {
    size_t open = 0;
    size_t described = SIZE_MAX;  // the answer that describes the file, where one does
    size_t reads = 0;             // of its sample, in `answers_` or, after its place, `later_`
    bool whole = false;
    bool compare = false;
    bool placed = false;
    bool readLater = false;
    uint32_t headSize = 0;
    uint64_t place = 0;
    int64_t own = -1;           // its bytes of its own, where its place was asked
    uint8_t* sample = nullptr;  // its bytes, in the caller's buffer
  };

  // The reads of the sample of the file asked at `k`: the first bytes alone of a larger file,
  // whose last are read only where those agree with another file's (ReadTails).
  SampleReads Samples(size_t k) const;
  // Adds the steps of the look at the file asked at `k` to the first batch.
  void Plan(size_t k);
  // Whether the file asked at `k` was opened, and described at its listed size where asked.
  bool Opened(size_t k) const;
  // Takes the facts and digest of the file asked at `k` from its look, adding to `learned` what
  // the cache is to keep; false where the look learned nothing.
  bool Take(size_t k, Learned* learned);
  // Enters the file asked at `k`, read whole, in the table of files read whole, and, where it
  // may be a later copy, compares it with the earlier file of its digests found there.
  void CompareWithEarlier(size_t k);

  Looks& looks_;
  LookFacts& facts_;
  const Asked* const asked_;
  const size_t count_;
  // The bytes of an earlier file that a look compares with.
  uint8_t* const other_;
  LookedFiles* const looked_;
  const bool describe_;
  Planned planned_[kLooksPerBlock];
  // The names, held until the batches return.
  PathString names_[kLooksPerBlock];
  ReadRequest requests_[kLooksPerBlock * (3 + SampleReads::kMostRequests)];
  ReadAnswer answers_[kLooksPerBlock * (3 + SampleReads::kMostRequests)];
  size_t made_ = 0;
  // The files asked for their places, still open: each placed, or read on while open.
  ReadRequest later_[kLooksPerBlock * (1 + SampleReads::kMostRequests)];
  ReadAnswer laterAnswers_[kLooksPerBlock * (1 + SampleReads::kMostRequests)];
  size_t laterMade_ = 0;
  // Let go when the batch ends.
  KeptFiles kept_;
};

Looks::Batch::Batch(Looks& looks, const Asked* asked, size_t count, uint8_t* buffer)
    : looks_(looks),
      facts_(looks.facts_),
      asked_(asked),
      count_(count),
      other_(buffer + kBatchBytes),
      looked_(looks.looked_.get()),
      describe_(looks.describe_),
      kept_(looks.fileSystem_) {
  // In list order, as LookInBatches counted them.
  uint8_t* free = buffer;
  for (size_t k = 0; k < count; ++k) {
    planned_[k].sample = free;
    free += SampleBytes(facts_.Record(asked[k].position).size);
  }
}

SampleReads Looks::Batch::Samples(size_t k) const {
  const FileRecord& entry = facts_.Record(asked_[k].position);
  return SampleReads(entry.size, !describe_, planned_[k].sample, planned_[k].headSize, 0);
}

void Looks::Batch::Plan(size_t k) {
  const Asked& one = asked_[k];
  const FileRecord& entry = facts_.Record(one.position);
  facts_.Mark(one.position) = 0;
  Planned& plan = planned_[k];
  plan.whole = entry.size <= static_cast<int64_t>(kWholeSize);
  plan.headSize = plan.whole ? kWholeSize : kHeadSize;
  // Where a comparison may follow, the look describes the file even where its listing did:
  // a comparison counts only for files as their facts describe them.
  plan.compare =
      looked_ != nullptr && plan.whole && one.mayMatch && (describe_ || looked_->WorthDescribing());
  // A file asked for its place is described too: an exact place proves a pair only of files
  // as their facts describe them.
  // And where the cache keeps what it reads, which must be of the file its stamp names.
  const bool described = describe_ || plan.compare || one.askPlace || looks_.cache_ != nullptr;
  plan.open = made_;
  ReadRequest& open = requests_[made_++];
  open = ReadRequest();
  open.step = ReadStep::kOpen;
  open.folder = entry.Folder();
  names_[k] = entry.Name();
  open.name = &names_[k];
  open.folderAsListed = true;
  if (described) {
    plan.described = made_;
    requests_[made_] = ReadRequest();
    requests_[made_++].step = ReadStep::kDescribe;
  }
  // A file asked for its place is read only where its place does not spare it every read.
  if (one.askPlace) return;
  plan.reads = made_;
  made_ += Samples(k).Add(requests_ + made_);
  // A file that may be compared stays open, to be described again at its comparison.
  if (plan.compare) return;
  requests_[made_] = ReadRequest();
  requests_[made_++].step = ReadStep::kClose;
}

void Looks::Batch::OpenAndSample() {
  uint32_t positions[kLooksPerBlock];
  for (size_t k = 0; k < count_; ++k) positions[k] = asked_[k].position;
  size_t order[kLooksPerBlock];
  looks_.DiskOrder(positions, count_, order);
  for (size_t at = 0; at < count_; ++at) Plan(order[at]);
  looks_.fileSystem_.ReadBatch(requests_, answers_, made_);
  for (size_t k = 0; k < count_; ++k) {
    if (!asked_[k].askPlace && planned_[k].compare) kept_.Keep(answers_[planned_[k].open].file);
  }
}

bool Looks::Batch::Opened(size_t k) const {
  const Planned& plan = planned_[k];
  return answers_[plan.open].error == 0 &&
         (plan.described == SIZE_MAX ||
          (answers_[plan.described].error == 0 &&
           answers_[plan.described].info.size == facts_.Record(asked_[k].position).size));
}

void Looks::Batch::PlaceOrSample() {
  for (size_t k = 0; k < count_; ++k) {
    if (!asked_[k].askPlace) continue;
    Planned& plan = planned_[k];
    const ReadingHandle file = answers_[plan.open].file;
    if (file == kInvalidReading) continue;
    const int64_t size = facts_.Record(asked_[k].position).size;
    // The file's volume as its description told it: the layer need not ask again.
    plan.placed = Opened(k) && looks_.fileSystem_.DataPlace(
                                   file, answers_[plan.described].info.identity.volume, size,
                                   &plan.place, facts_.keepsOwn() ? &plan.own : nullptr);
    if (Opened(k) && !plan.placed) {
      plan.readLater = true;
      plan.reads = laterMade_;
      const size_t first = laterMade_;
      laterMade_ += Samples(k).Add(later_ + laterMade_);
      later_[first].file = file;
      // Kept open, as above, for its comparison.
      if (plan.compare) {
        kept_.Keep(file);
        continue;
      }
    }
    later_[laterMade_] = ReadRequest();
    later_[laterMade_].step = ReadStep::kClose;
    // A close that begins its chain names its file.
    if (!plan.readLater) later_[laterMade_].file = file;
    ++laterMade_;
  }
  if (laterMade_ > 0) looks_.fileSystem_.ReadBatch(later_, laterAnswers_, laterMade_);
}

bool Looks::Batch::Take(size_t k, Learned* learned) {
  const uint32_t position = asked_[k].position;
  const Planned& plan = planned_[k];
  if (!Opened(k)) return false;
  const FileInformation& info =
      plan.described == SIZE_MAX ? FileInformation() : answers_[plan.described].info;
  if (plan.placed) {
    uint64_t place = plan.place;
    if (!describe_ && !facts_.AsSeen(info, position)) place &= ~kExactPlace;
    looks_.placed_[position] = 1;
    looks_.places_[position] = place;
    if (describe_) facts_.TakeFacts(position, info);
    if (plan.own >= 0) facts_.TakeOwn(info, position, plan.own);
    facts_.Mark(position) = 1;
    return true;
  }
  FileSample sample;
  sample.info = info;
  if (!Samples(k).Answered(plan.readLater ? laterAnswers_ + plan.reads : answers_ + plan.reads,
                           &sample)) {
    return false;
  }
  if (describe_) facts_.TakeFacts(position, info);
  if (plan.own >= 0) facts_.TakeOwn(info, position, plan.own);
  const uint8_t* bytes = plan.sample;
  facts_.Digest(position) =
      ShortDigest(bytes + sample.headCount, 0, ShortDigest(bytes, sample.headCount));
  CachedDigests digests;
  digests.hasSample = true;
  digests.headBytes = sample.headCount;
  digests.tailBytes = sample.tailCount;
  digests.sample = facts_.Digest(position);
  // A file read whole: its sample is all of it.
  digests.hasWhole = plan.whole;
  if (plan.whole) digests.whole = digests.sample;
  looks_.Remember(position, info, digests, learned);
  facts_.Mark(position) = 1;
  return true;
}

void Looks::Batch::CompareWithEarlier(size_t k) {
  const uint32_t position = asked_[k].position;
  const Planned& plan = planned_[k];
  const int64_t size = facts_.Record(position).size;
  const uint32_t digest = facts_.Digest(position);
  auto keyOf = [this](uint32_t p) {
    return MixDigest(facts_.Digest(p), static_cast<uint64_t>(facts_.Record(p).size));
  };
  const uint32_t earlier = looked_->Enter(
      keyOf(position), position,
      [this, size, digest](uint32_t p) {
        return facts_.Record(p).size == size && facts_.Digest(p) == digest;
      },
      keyOf);
  if (!plan.compare) return;
  const bool equal = earlier != LookedFiles::kNone &&
                     looks_.SameAsEarlier(earlier, position, answers_[plan.open].file, plan.sample,
                                          static_cast<uint32_t>(size), other_);
  if (equal) looked_->Equal(earlier, position);
  if (!describe_) looked_->Tried(equal);
}

void Looks::Batch::TakeAll() {
  Learned toKeep;
  for (size_t k = 0; k < count_; ++k) {
    if (!Take(k, &toKeep)) continue;
    if (looked_ != nullptr && planned_[k].whole && !planned_[k].placed) CompareWithEarlier(k);
  }
  looks_.Keep(toKeep);
}

void Looks::Look(const Asked* asked, size_t count, uint8_t* buffer) {
  if (count == 0) return;
  Batch batch(*this, asked, count, buffer);
  batch.OpenAndSample();
  batch.PlaceOrSample();
  batch.TakeAll();
}

}  // namespace ostrabel
