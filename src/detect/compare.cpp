#include "detect/compare.h"

#include <cstring>

#include "app/deduplicator.h"
#include "console/console.h"

namespace ostrabel {
namespace {

// The first read of each file; every later read fills a whole compare buffer.
constexpr uint32_t kFirstReadSize = 65536;

// Opens the file at `path`: by its name in `folder`, reached as the scan found it, when given.
FileHandle OpenCompared(FileSystem& fileSystem, const PathBuffer& path, const FolderPlace* folder) {
  if (folder == nullptr) return fileSystem.OpenRead(path.str());
  FolderHandle open = fileSystem.OpenFolder(*folder);
  if (open == kInvalidFolder) return kInvalidFile;
  FileHandle file = fileSystem.OpenReadIn(open, path.str().substr(folder->path.size() + 1));
  fileSystem.CloseFolder(open);
  return file;
}

// An open file of one comparison, closed when the comparison ends, whichever way it ends.
class ComparedFile {
 public:
  ComparedFile(FileSystem& fileSystem, const PathBuffer& path, const FolderPlace* folder)
      : fileSystem_(fileSystem), handle_(OpenCompared(fileSystem, path, folder)) {}
  ~ComparedFile() {
    if (handle_ != kInvalidFile) fileSystem_.Close(handle_);
  }
  ComparedFile(const ComparedFile&) = delete;
  ComparedFile& operator=(const ComparedFile&) = delete;

  bool opened() const { return handle_ != kInvalidFile; }
  bool GetInformation(FileInformation* info) { return fileSystem_.GetInformation(handle_, info); }
  uint32_t Read(CompareBuffer& buffer, uint32_t count) {
    return fileSystem_.Read(handle_, buffer.data(), count);
  }

 private:
  FileSystem& fileSystem_;
  FileHandle handle_;
};

// What /a compares: the attribute word and, where the platform has them, the permission bits,
// the owner and the group, all of which the replaced name would take on from the kept one.
bool SameAttributes(const FileInformation& a, const FileInformation& b) {
  return a.attributes == b.attributes && a.permissions == b.permissions && a.owner == b.owner &&
         a.group == b.group;
}

void PrintLengthError() {
  PrintError("File length differ or read error! This _should_ not happen!?!?");
}

// Reads one chunk of `request` bytes from each file, `aFirst` choosing which file is read first.
void ReadChunk(ComparedFile& fileA, CompareBuffer& bufferA, ComparedFile& fileB,
               CompareBuffer& bufferB, uint32_t request, bool aFirst, uint32_t* countA,
               uint32_t* countB) {
  if (aFirst) {
    *countA = fileA.Read(bufferA, request);
    *countB = fileB.Read(bufferB, request);
  } else {
    *countB = fileB.Read(bufferB, request);
    *countA = fileA.Read(bufferA, request);
  }
}

}  // namespace

int ReportVerdict(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSameFile:
      PrintVerbose("Files are already hard linked, skipping.");
      return CompareSameFile;
    case Verdict::kAttributesDiffer:
      PrintVerbose("Attributes of files do not match, skipping.");
      return CompareSkip;
    case Verdict::kTimesDiffer:
      PrintVerbose("Modification timestamps of files do not match, skipping.");
      return CompareSkip;
    case Verdict::kContentDiffers:
      PrintVerbose("Files differ in content.");
      return CompareDifferent;
    case Verdict::kContentEqual:
      PrintVerbose("Files are equal, hard link possible.");
      return CompareEqual;
    case Verdict::kUnsure:
      break;
  }
  return CompareDifferent;
}

int Deduplicator::CompareFiles(const PathBuffer& pathA, const PathBuffer& pathB, int64_t size,
                               PairStamps* stamps, const FolderPlace* folderA,
                               const FolderPlace* folderB) {
  return FileComparison(*this).CompareFiles(pathA, pathB, size, stamps, folderA, folderB);
}

int FileComparison::CompareFiles(const PathBuffer& pathA, const PathBuffer& pathB, int64_t size,
                                 PairStamps* stamps, const FolderPlace* folderA,
                                 const FolderPlace* folderB) {
  if (pathA.str() == pathB.str()) {
    PrintError("Same file \"%s\"found as duplicate, ignoring!", pathA);
    return CompareDifferent;
  }
  // Declared A first, so that B is closed first.
  ComparedFile fileA(d_.fileSystem, pathA, folderA);
  if (!fileA.opened()) {
    PrintError("Unable to open file \"%s\"", pathA);
    return CompareDifferent;
  }
  ComparedFile fileB(d_.fileSystem, pathB, folderB);
  if (!fileB.opened()) {
    PrintError("Unable to open file \"%s\"", pathB);
    return CompareDifferent;
  }

  FileInformation infoA;
  FileInformation infoB;
  if (!fileA.GetInformation(&infoA) || !fileB.GetInformation(&infoB)) {
    PrintInfo("Unable to read further file information, skipping.");
    return CompareSkip;
  }
  if (stamps != nullptr) *stamps = PairStamps{StampOf(infoA), StampOf(infoB)};
  if (infoA.identity == infoB.identity) return ReportVerdict(Verdict::kSameFile);
  if (d_.matchAttributes && !SameAttributes(infoA, infoB)) {
    return ReportVerdict(Verdict::kAttributesDiffer);
  }
  if (d_.matchTimes && infoA.lastWriteTime != infoB.lastWriteTime) {
    return ReportVerdict(Verdict::kTimesDiffer);
  }

  if (!d_.compareBufferA) {
    d_.compareBufferA = CompareBuffer::Create(kCompareBufferSize, kReadAlignment);
  }
  if (!d_.compareBufferB) {
    d_.compareBufferB = CompareBuffer::Create(kCompareBufferSize, kReadAlignment);
  }
  if (!d_.compareBufferA || !d_.compareBufferB) {
    PrintError("Unable to obtain memory for file comparison");
    return CompareDifferent;
  }
  CompareBuffer& bufferA = *d_.compareBufferA;
  CompareBuffer& bufferB = *d_.compareBufferB;

  int64_t remaining = size;
  uint32_t request = kFirstReadSize;
  bool aFirst = true;
  bool lastReadFull = false;
  while (remaining > 0) {
    uint32_t countA = 0;
    uint32_t countB = 0;
    ReadChunk(fileA, bufferA, fileB, bufferB, request, aFirst, &countA, &countB);
    aFirst = !aFirst;
    lastReadFull = countA == request;
    request = kCompareBufferSize;
    remaining -= countA;
    if (countA != countB || countA == 0) {
      PrintLengthError();
      return CompareDifferent;
    }
    if (std::memcmp(bufferA.data(), bufferB.data(), countA) != 0) {
      return ReportVerdict(Verdict::kContentDiffers);
    }
  }
  // A read that filled its whole chunk may have stopped short of the end of a file that grew
  // since the scan, for instance when the listed size ends exactly at a chunk's end. Equal must
  // mean equal to the last byte: a link would otherwise discard what was never compared.
  if (lastReadFull) {
    uint32_t moreA = 0;
    uint32_t moreB = 0;
    ReadChunk(fileA, bufferA, fileB, bufferB, request, aFirst, &moreA, &moreB);
    if (moreA != 0 || moreB != 0) {
      PrintLengthError();
      return CompareDifferent;
    }
  }
  return ReportVerdict(Verdict::kContentEqual);
}

}  // namespace ostrabel
