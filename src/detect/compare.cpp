#include "detect/compare.h"

#include <algorithm>
#include <cstring>

namespace ostrabel {
namespace {

// The first read of each file; every later read fills a whole compare buffer.
constexpr uint32_t kFirstReadSize = 65536;

}  // namespace

namespace {

// Reads one chunk of `request` bytes from each file, `aFirst` choosing which file is read first.
void ReadChunk(SequentialFile& fileA, CompareBuffer& bufferA, SequentialFile& fileB,
               CompareBuffer& bufferB, uint32_t request, bool aFirst, uint32_t* countA,
               uint32_t* countB) {
  if (aFirst) {
    *countA = fileA.Read(bufferA.data(), request);
    *countB = fileB.Read(bufferB.data(), request);
  } else {
    *countB = fileB.Read(bufferB.data(), request);
    *countA = fileA.Read(bufferA.data(), request);
  }
}

void PrintLengthError(Reporter& reporter, const FileName& file) {
  const PathString path = file.Path();
  reporter.PathError(path, "File length differ or read error! This _should_ not happen!?!? \"%s\"",
                     path);
}

void PrintOpenError(Reporter& reporter, FileSystem& fileSystem, const FileName& file) {
  const PathString path = file.Path();
  reporter.PathSystemError(fileSystem.LastError(), path, "Unable to open file \"%s\"", path);
}

}  // namespace

FileAttributes AttributesOf(const FileInformation& info) {
  return FileAttributes{info.attributes, info.permissions, info.owner, info.group};
}

FileFacts FactsOf(const FileInformation& info) {
  return FileFacts{info.identity, info.lastWriteTime, AttributesOf(info)};
}

Verdict JudgeFacts(const FileFacts& a, const FileFacts& b, const CompareOptions& options) {
  if (a.identity == b.identity) return Verdict::kSameFile;
  return JudgeAsAsked(a, b, options);
}

Verdict JudgeAsAsked(const FileFacts& a, const FileFacts& b, const CompareOptions& options) {
  if (options.matchAttributes && a.attributes != b.attributes) return Verdict::kAttributesDiffer;
  if (options.matchTimes && a.lastWriteTime != b.lastWriteTime) return Verdict::kTimesDiffer;
  return Verdict::kUnsure;
}

void ReportVerdict(Reporter& reporter, Verdict verdict) {
  switch (verdict) {
    case Verdict::kSameFile: reporter.Verbose("Files are already hard linked, skipping."); return;
    case Verdict::kAttributesDiffer:
      reporter.Verbose("Attributes of files do not match, skipping.");
      return;
    case Verdict::kTimesDiffer:
      reporter.Verbose("Modification timestamps of files do not match, skipping.");
      return;
    case Verdict::kContentDiffers: reporter.Verbose("Files differ in content."); return;
    case Verdict::kContentEqual: reporter.Verbose("Files are equal, hard link possible."); return;
    case Verdict::kUnsure:
    case Verdict::kUnreadable:
    case Verdict::kFailed: return;
  }
}

Verdict FileComparison::Compare(const FileName& a, const FileName& b, int64_t size,
                                PairStamps* stamps, FaultyFiles* faulty) {
  FaultyFiles found;
  if (faulty == nullptr) faulty = &found;
  if (a.SamePath(b)) {
    // The user named one file twice; nothing failed.
    reporter_.Warning("Same file \"%s\"found as duplicate, ignoring!", a.Path());
    return Verdict::kFailed;
  }
  // Declared A first, so that B is closed first.
  SequentialFile fileA(fileSystem_, a.folder.get(), a.name);
  if (!fileA.opened()) {
    PrintOpenError(reporter_, fileSystem_, a);
    faulty->a = true;
    return Verdict::kFailed;
  }
  SequentialFile fileB(fileSystem_, b.folder.get(), b.name);
  if (!fileB.opened()) {
    PrintOpenError(reporter_, fileSystem_, b);
    faulty->b = true;
    return Verdict::kFailed;
  }
  Verdict verdict = JudgeOpenFiles(fileA, fileB, stamps);
  if (verdict == Verdict::kUnsure) {
    if (!ObtainBuffers()) {
      reporter_.Error("Unable to obtain memory for file comparison");
      return Verdict::kFailed;
    }
    verdict = CompareContent(fileA, fileB, size, faulty);
    if (faulty->a) PrintLengthError(reporter_, a);
    if (faulty->b) PrintLengthError(reporter_, b);
  }
  ReportVerdict(reporter_, verdict);
  return verdict;
}

Verdict FileComparison::JudgeOpenFiles(SequentialFile& fileA, SequentialFile& fileB,
                                       PairStamps* stamps) {
  FileInformation infoA;
  FileInformation infoB;
  if (!fileA.Describe(&infoA) || !fileB.Describe(&infoB)) {
    reporter_.Info("Unable to read further file information, skipping.");
    return Verdict::kUnreadable;
  }
  if (stamps != nullptr) *stamps = PairStamps{StampOf(infoA), StampOf(infoB)};
  return JudgeFacts(FactsOf(infoA), FactsOf(infoB), options_);
}

bool FileComparison::ObtainBuffers() {
  if (!bufferA_) bufferA_ = bufferSource_(kCompareBufferSize, kReadAlignment);
  if (!bufferB_) bufferB_ = bufferSource_(kCompareBufferSize, kReadAlignment);
  return bufferA_ && bufferB_;
}

Verdict FileComparison::CompareContent(SequentialFile& fileA, SequentialFile& fileB, int64_t size,
                                       FaultyFiles* faulty) {
  CompareBuffer& bufferA = *bufferA_;
  CompareBuffer& bufferB = *bufferB_;
  int64_t remaining = size;
  uint32_t request = kFirstReadSize;
  bool aFirst = true;
  bool lastReadFull = false;
  while (remaining > 0) {
    uint32_t countA = 0;
    uint32_t countB = 0;
    ReadChunk(fileA, bufferA, fileB, bufferB, request, aFirst, &countA, &countB);
    // Only the end of a file makes a read give fewer bytes than it asks for: a file that gives
    // fewer than its listed size still promises ended early or failed, whatever the other gave.
    const int64_t expected = std::min<int64_t>(request, remaining);
    aFirst = !aFirst;
    lastReadFull = countA == request;
    request = kCompareBufferSize;
    remaining -= countA;
    if (countA != countB || countA < expected || countB < expected) {
      faulty->a = countA != expected;
      faulty->b = countB != expected;
      return Verdict::kFailed;
    }
    if (std::memcmp(bufferA.data(), bufferB.data(), countA) != 0) return Verdict::kContentDiffers;
  }
  // A read that filled its whole chunk may have stopped short of the end of a file that grew
  // since the scan, for instance when the listed size ends exactly at a chunk's end. Equal must
  // mean equal to the last byte: a link would otherwise discard what was never compared.
  if (lastReadFull) {
    uint32_t moreA = 0;
    uint32_t moreB = 0;
    ReadChunk(fileA, bufferA, fileB, bufferB, request, aFirst, &moreA, &moreB);
    if (moreA != 0 || moreB != 0) {
      faulty->a = moreA != 0;
      faulty->b = moreB != 0;
      return Verdict::kFailed;
    }
  }
  return Verdict::kContentEqual;
}

}  // namespace ostrabel
