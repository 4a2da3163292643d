// Folders of a real POSIX tree as the scan would hand them to the layer, for the tests of the
// POSIX layer on real files.
#ifndef OSTRABEL_TESTS_POSIX_PLACES_H_
#define OSTRABEL_TESTS_POSIX_PLACES_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "fs/fs.h"

namespace ostrabel {

// A folder of the command line, whatever its path names.
inline FolderPlace NamedFolder(const std::string& path) {
  FolderPlace place;
  place.path = path;
  place.rootLength = path.size();
  return place;
}

// A folder found by name `name` in the listing of `parent`, as the scan queues it.
inline FolderPlace ListedFolder(const FolderPlace& parent, const std::string& name) {
  FolderPlace place;
  place.path = parent.path + "/" + name;
  place.rootLength = parent.rootLength;
  place.listed = true;
  struct stat st;
  if (stat(place.path.c_str(), &st) == 0) {
    place.identity =
        FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  return place;
}

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_POSIX_PLACES_H_
