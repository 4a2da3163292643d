#include "detect/savings.h"

#include <algorithm>

#include "fs/handles.h"

namespace ostrabel {

SavingsForecast::SavingsForecast(FileSystem& fileSystem, SavingsPass pass, size_t files)
    : fileSystem_(fileSystem),
      pass_(pass),
      shows_(pass == SavingsPass::kNone ? 0 : files, kNoFile) {}

uint32_t& SavingsForecast::SlotOf(const FileIdentity& identity) {
  const size_t mask = slots_.size() - 1;
  size_t slot = static_cast<size_t>((identity.index * 0x9E3779B97F4A7C15ull ^ identity.volume) *
                                        0x9E3779B97F4A7C15ull >>
                                    32) &
                mask;
  while (slots_[slot] != kNoFile && files_[slots_[slot]].identity != identity) {
    slot = (slot + 1) & mask;
  }
  return slots_[slot];
}

void SavingsForecast::Reserve() {
  if ((files_.size() + 1) * 2 <= slots_.size()) return;
  slots_.assign(std::max<size_t>(1024, slots_.size() * 2), kNoFile);
  for (size_t index = 0; index < files_.size(); ++index) {
    SlotOf(files_[index].identity) = static_cast<uint32_t>(index);
  }
}

uint32_t SavingsForecast::FileAt(uint32_t position, const FileName& name, const FileStamp& stamp,
                                 int64_t size, bool replaced) {
  if (shows_[position] != kNoFile) return shows_[position];
  Reserve();
  uint32_t& slot = SlotOf(stamp.identity);
  if (slot != kNoFile) return shows_[position] = slot;
  File file;
  file.identity = stamp.identity;
  DescribedFiles::Description described;
  if (described_ && described_(position, stamp, &described)) {
    file.owner = described.owner;
    file.group = described.group;
    file.names = described.linkCount;
    if (described.allocated >= 0 && described.own >= 0) {
      file.tells = kLeast;
      file.bytes = std::min(described.allocated, described.own);
    } else if (described.allocated >= 0) {
      file.tells = kBlocks;
      file.bytes = described.allocated;
    }
    file.known = !replaced || Ask(file, name, size);
  } else {
    FileInformation info;
    // Reached through its folder as the scan found it, as the path the lines print may be
    // written otherwise than the system reads it. A replaced file is asked at once what it
    // gives back, which it does but where names outside the run keep it, as few do.
    file.known = Freeable(name, file.identity, replaced ? size : -1, &file.bytes, &info);
    if (file.known) {
      file.asked = replaced;
      file.owner = info.owner;
      file.group = info.group;
      file.names = info.linkCount;
    }
  }
  const uint32_t index = static_cast<uint32_t>(files_.size());
  files_.push_back(file);
  slot = index;
  return shows_[position] = index;
}

bool SavingsForecast::Freeable(const FileName& name, const FileIdentity& identity, int64_t size,
                               int64_t* freeable, FileInformation* info) {
  ReadingBatch batch;
  batch.Open(name.folder.get(), name.name, &identity);
  batch.Make(fileSystem_);
  const ReadingHandle file = batch[0].file;
  if (batch[0].error != 0 || file == kInvalidReading) return false;
  *info = batch[0].info;
  if (size >= 0) *freeable = fileSystem_.ReadingFreeable(file, size);
  batch.Clear();
  batch.Close(file);
  batch.Make(fileSystem_);
  return true;
}

bool SavingsForecast::Ask(File& file, const FileName& name, int64_t size) {
  // As ReadingFreeable answers for the file its description tells.
  if (file.tells == kLeast ||
      (file.tells == kBlocks && !fileSystem_.VolumeSharesBlocks(file.identity.volume))) {
    file.bytes = std::min(size, file.bytes);
  } else {
    FileInformation info;
    if (!Freeable(name, file.identity, size, &file.bytes, &info)) return false;
  }
  file.asked = true;
  return true;
}

int64_t SavingsForecast::Relink(uint32_t position, const FileName& name, const FileStamp& stamp,
                                int64_t size, uint32_t to) {
  File& from = files_[shows_[position]];
  --from.names;
  ++files_[to].names;
  shows_[position] = to;
  if (from.names != 0) return 0;
  // A file first seen as a kept one is asked only now, through this name, which shows it on
  // disk when it was this name's file to begin with.
  if (from.freeable() < 0 && (stamp.identity != from.identity || !Ask(from, name, size))) {
    from.bytes = 0;
    from.asked = true;
  }
  return from.freeable();
}

SavingsForecast::Outcome SavingsForecast::Add(const PairEntry& pair, uint32_t keep,
                                              uint32_t replace,
                                              const std::vector<uint32_t>& otherPositions) {
  Outcome outcome;
  switch (pass_) {
    case SavingsPass::kNone: outcome.bytes = pair.size; break;
    case SavingsPass::kLinking: outcome = AddLinked(pair, keep, replace, otherPositions); break;
    case SavingsPass::kSharing: outcome = AddShared(pair, replace); break;
  }
  total_ += outcome.bytes;
  return outcome;
}

SavingsForecast::Outcome SavingsForecast::AddLinked(const PairEntry& pair, uint32_t keep,
                                                    uint32_t replace,
                                                    const std::vector<uint32_t>& otherPositions) {
  Outcome outcome;
  const uint32_t kept = FileAt(keep, pair.keep, pair.stamps.keep, pair.size, false);
  const uint32_t replaced = FileAt(replace, pair.replace, pair.stamps.replace, pair.size, true);
  // One file by now, as when a pair before linked both names to its kept file.
  if (kept == replaced) return outcome;
  const File& keepFile = files_[kept];
  const File& replaceFile = files_[replaced];
  // The pass describes both files again, and fails on either it cannot describe.
  if (!keepFile.known || !replaceFile.known) return outcome;
  if (keepFile.owner != replaceFile.owner || keepFile.group != replaceFile.group) {
    outcome.differentOwners = true;
    return outcome;
  }
  // No hard link joins two volumes.
  if (keepFile.identity.volume != replaceFile.identity.volume) return outcome;
  outcome.bytes = Relink(replace, pair.replace, pair.stamps.replace, pair.size, kept);
  // The other names that still show the replaced file follow it, as the pass joins them.
  for (size_t i = 0; i < otherPositions.size() && i < pair.otherNames.size(); ++i) {
    const FileName& other = pair.otherNames[i];
    if (FileAt(otherPositions[i], other, pair.stamps.replace, pair.size, true) != replaced) {
      continue;
    }
    outcome.bytes += Relink(otherPositions[i], other, pair.stamps.replace, pair.size, kept);
    outcome.also.push_back(i);
  }
  return outcome;
}

SavingsForecast::Outcome SavingsForecast::AddShared(const PairEntry& pair, uint32_t replace) {
  Outcome outcome;
  const FileIdentity& keepIdentity = pair.stamps.keep.identity;
  const FileIdentity& replaceIdentity = pair.stamps.replace.identity;
  if (pair.sharesData || keepIdentity == replaceIdentity ||
      keepIdentity.volume != replaceIdentity.volume) {
    return outcome;
  }
  File& copy = files_[FileAt(replace, pair.replace, pair.stamps.replace, pair.size, true)];
  // A copy paired twice gives back its own blocks once.
  if (!copy.known || copy.counted || copy.freeable() < 0) return outcome;
  copy.counted = true;
  outcome.bytes = copy.freeable();
  return outcome;
}

}  // namespace ostrabel
