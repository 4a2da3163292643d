// The comparison of two files of one listed size, after the rules that make a comparison
// pointless or unwanted: one path twice, one file under two names, attributes or times that
// differ. Here too are what a comparison can find, the one function that judges two files by
// their facts, and the one place a finding is printed, so that the comparison itself and the
// search ahead of it decide and say the same.
#ifndef OSTRABEL_DETECT_COMPARE_H_
#define OSTRABEL_DETECT_COMPARE_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "console/reporter.h"
#include "detect/compare_buffer.h"
#include "fs/fs.h"
#include "fs/handles.h"
#include "fs/path.h"
#include "lists/work_lists.h"

namespace ostrabel {

// What the rules before the content ask for.
struct CompareOptions {
  bool matchAttributes = false;  // /a
  bool matchTimes = false;       // /t
};

// What a comparison of two files finds.
enum class Verdict {
  kUnsure,            // only reading them can tell; never the end of a comparison
  kContentEqual,      // every byte compared: the pair may be linked
  kSameFile,          // one file under two names already
  kUnreadable,        // the information of an open file could not be read
  kAttributesDiffer,  // with /a
  kTimesDiffer,       // with /t
  kContentDiffers,
  kFailed,  // one path twice, an open or a read failed or the reads disagreed in length
};

// The files of one comparison that are not as listed: one that could not be opened, or whose
// reads failed, ended before its listed size or went past it. The comparison has reported each
// with its path; comparing it with any other file would only fail again.
struct FaultyFiles {
  bool a = false;
  bool b = false;
};

// Whether the search goes on to the next candidate after `verdict`: only after files that differ
// or could not be compared; every other verdict ends a file's search.
inline bool KeepsLooking(Verdict verdict) {
  return verdict == Verdict::kContentDiffers || verdict == Verdict::kFailed;
}

// What /a compares: the attribute word and, where the platform has them, the permission bits, the
// owner and the group, all of which the replaced name would take on from the kept one.
struct FileAttributes {
  uint32_t attributes = 0;
  uint32_t permissions = 0;
  uint32_t owner = 0;
  uint32_t group = 0;

  bool operator==(const FileAttributes& other) const {
    return attributes == other.attributes && permissions == other.permissions &&
           owner == other.owner && group == other.group;
  }
  bool operator!=(const FileAttributes& other) const { return !(*this == other); }
};

FileAttributes AttributesOf(const FileInformation& info);

// What the rules before the content look at in one file. `attributes` counts only with /a.
struct FileFacts {
  FileIdentity identity;
  uint64_t lastWriteTime = 0;
  FileAttributes attributes;
};

FileFacts FactsOf(const FileInformation& info);

// The rules that settle a comparison of two files of one size before any byte is read, in their
// order: one file under two names, attributes that differ (with /a), last-write times that
// differ (with /t). kUnsure when they leave it to the content. One path twice is the caller's
// own first rule: it needs no facts.
Verdict JudgeFacts(const FileFacts& a, const FileFacts& b, const CompareOptions& options);
// The last two of those rules alone: what /a and /t ask to match.
Verdict JudgeAsAsked(const FileFacts& a, const FileFacts& b, const CompareOptions& options);

// Prints the verbose line of `verdict`, for the verdicts that have one: those the facts or the
// content give.
void ReportVerdict(Reporter& reporter, Verdict verdict);

// Comparisons of two files, with the two read buffers that every comparison of a run shares.
class FileComparison {
 public:
  // Makes a buffer of `size` bytes aligned to `alignment`, or null when the memory is not there.
  using BufferSource = std::function<std::unique_ptr<CompareBuffer>(size_t size, size_t alignment)>;

  // Follows `options`, which must outlive it.
  FileComparison(FileSystem& fileSystem, const CompareOptions& options, Reporter& reporter,
                 BufferSource bufferSource = CompareBuffer::Create)
      : fileSystem_(fileSystem),
        options_(options),
        reporter_(reporter),
        bufferSource_(std::move(bufferSource)) {}
  FileComparison(const FileComparison&) = delete;
  FileComparison& operator=(const FileComparison&) = delete;

  // Decides whether the files `a` (the earlier) and `b`, both listed with `size`, may be joined
  // by a hard link, printing the lines of its rules and findings. Once the information of both
  // open files has been read, fills `stamps`, when given, with both as they were before their
  // content was read. A file with a folder is opened by its name in that folder, reached as the
  // scan found it; otherwise by its path. Sets in `faulty`, when given, each file that is not as
  // listed (kFailed then). Never kUnsure.
  Verdict Compare(const FileName& a, const FileName& b, int64_t size, PairStamps* stamps = nullptr,
                  FaultyFiles* faulty = nullptr);

  // The read buffers, null until the first comparison that reads obtains them; kept to the end.
  const CompareBuffer* bufferA() const { return bufferA_.get(); }
  const CompareBuffer* bufferB() const { return bufferB_.get(); }

 private:
  // The rules on the two open files' information; kUnsure when the content must decide.
  Verdict JudgeOpenFiles(SequentialFile& fileA, SequentialFile& fileB, PairStamps* stamps);
  // Obtains whichever buffer does not exist yet; false when the memory is not there.
  bool ObtainBuffers();
  // Reads both files in step and compares every byte they give; a file not as listed is set in
  // `faulty`.
  Verdict CompareContent(SequentialFile& fileA, SequentialFile& fileB, int64_t size,
                         FaultyFiles* faulty);

  FileSystem& fileSystem_;
  const CompareOptions& options_;
  Reporter& reporter_;
  BufferSource bufferSource_;
  std::unique_ptr<CompareBuffer> bufferA_;
  std::unique_ptr<CompareBuffer> bufferB_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_COMPARE_H_
