// What the tests of the linking pass share: pairs named in a folder as the scan names them, the
// lines the pass prints for them, and the pass over a file system with its lists.
#ifndef OSTRABEL_TESTS_LINK_WORLD_H_
#define OSTRABEL_TESTS_LINK_WORLD_H_

#include <memory>

#include "console/console.h"
#include "console/format.h"
#include "fs/fs.h"
#include "link/link.h"
#include "lists/work_lists.h"
#include "search_world.h"

namespace ostrabel {

// A name in the folder "d", with the platform's separator.
inline PathString In(const char* name) { return Widen("d") + kPathSeparator + Widen(name); }

inline PathString Linking(const char* keep, const char* replace) {
  return Widen("Linking ") + In(keep) + Widen(" and ") + In(replace) + Widen("\n");
}

inline PathString UnableToProcess(const char* keep, const char* replace) {
  return Widen("Unable to process links for \"") + In(keep) + Widen("\" and \"") + In(replace) +
         Widen("\"\n");
}

// What an error line that ends with the system's code `code` says after it: the system's text.
inline PathString Why(uint32_t code) {
  return Format(" -> [%i] %s", static_cast<int32_t>(code), SystemErrorText(code));
}

// The folder a path names, as the scan records a folder of the command line.
inline FolderRef FolderOf(const PathString& path) {
  auto folder = std::make_shared<FolderPlace>();
  folder->path = path.substr(0, path.find_last_of(kPathSeparator));
  folder->rootLength = folder->path.size();
  return folder;
}

// The file at `path` as a name in the folder its path names.
inline FileName Named(const PathString& path) {
  return FileName{FolderOf(path), path.substr(path.find_last_of(kPathSeparator) + 1)};
}

// The linking pass over a file system, with the search that may fill its pair list, at a level
// of output a test may change.
struct LinkWorld : SearchWorld {
  explicit LinkWorld(FileSystem& fileSystem) : SearchWorld(fileSystem) {}
  LinkPass Pass() { return LinkPass(fileSystem, reporter, pairList); }
  bool ReplaceWithLink(const PathBuffer& keepPath, const PathBuffer& replacePath) {
    return Pass().ReplaceWithLink(keepPath.str(), replacePath.str());
  }
  bool ReplaceWithLink(const PairEntry& pair, const PairStamps& expected, PairStamps* after) {
    return Pass().ReplaceWithLink(pair, expected, after);
  }
  void ListDuplicates() { Pass().ListDuplicates(); }
  void LinkDuplicates() { Pass().LinkDuplicates(); }
};

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_LINK_WORLD_H_
