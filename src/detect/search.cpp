// The duplicate search: each file of the list, in list order, is compared with the later files of
// its size until one of them is equal to it, already the same file, or not to be linked.
#include <cstddef>
#include <unordered_map>
#include <vector>

#include "app/deduplicator.h"
#include "console/console.h"

namespace ostrabel {
namespace {

constexpr size_t kNoLaterFile = static_cast<size_t>(-1);

// The file list in list order, each entry with the position of the next entry of its size. The
// entries belong to the list; an entry stays valid until the list gives it out by Pop, and the
// search reads only entries after the one it last took.
struct SizeIndex {
  std::vector<const FileEntry*> entries;
  std::vector<size_t> nextOfSize;
};

SizeIndex IndexBySize(const FileList& fileList) {
  SizeIndex index;
  std::unordered_map<int64_t, size_t> lastOfSize;
  for (const ListNode* node = fileList.nodes().head(); node != nullptr; node = node->next) {
    const FileEntry* entry = static_cast<const FileEntry*>(node->item);
    size_t position = index.entries.size();
    index.entries.push_back(entry);
    index.nextOfSize.push_back(kNoLaterFile);
    auto last = lastOfSize.find(entry->size);
    if (last != lastOfSize.end()) {
      index.nextOfSize[last->second] = position;
      last->second = position;
    } else {
      lastOfSize.emplace(entry->size, position);
    }
  }
  return index;
}

// Kilobytes per second for `size` bytes read from each of two files in `elapsed` milliseconds;
// 0 when the comparison took less than a tick.
int64_t CompareRate(int64_t size, uint32_t elapsed) {
  if (elapsed == 0) return 0;
  return size * 2000 / static_cast<int64_t>(elapsed) / 1024;
}

}  // namespace

void Deduplicator::FindDuplicates() {
  // Entries of other sizes can never pair, so only the later entries of the same size are
  // visited; their order, and so every comparison and line, is that of a walk over all of them.
  SizeIndex index = IndexBySize(fileList);
  PathBuffer pathA;
  PathBuffer pathB;
  int64_t sizeA = 0;
  for (size_t position = 0; fileList.Pop(&pathA, &sizeA); ++position) {
    for (size_t later = index.nextOfSize[position]; later != kNoLaterFile;
         later = index.nextOfSize[later]) {
      const FileEntry& candidate = *index.entries[later];
      pathB.Assign(candidate.path);
      PrintVerbose("File \"%s\" and \"%s\" have both size of %I64i comparing...", pathA, pathB,
                   sizeA);
      uint32_t start = fileSystem.TickCount();
      int result = CompareFiles(pathA, pathB, sizeA);
      if (result == CompareEqual) {
        // Unsigned 32-bit arithmetic stays right across the wrap of the tick count.
        uint32_t elapsed = fileSystem.TickCount() - start;
        PrintDebug("file compare took %ims, %I64i KB/s", static_cast<int32_t>(elapsed),
                   CompareRate(sizeA, elapsed));
        pairList.Add(pathA.str(), pathB.str(), sizeA);
        break;
      }
      if (result != CompareDifferent) break;
    }
  }
  PrintInfo("Found %i duplicate files, savings of %I64i bytes possible.", pairList.pairCount,
            pairList.totalBytes);
}

}  // namespace ostrabel
