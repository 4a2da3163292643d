// Where the program keeps what one run learned for the next: the user's cache folder and the
// files in it, each read whole and replaced whole. Nothing here knows what the files hold.
#ifndef OSTRABEL_FS_CACHE_STORE_H_
#define OSTRABEL_FS_CACHE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/path.h"

namespace ostrabel {

// The folder of the program's cache for the user running it: "ostrabel" in $XDG_CACHE_HOME where
// that is an absolute path, else in ~/.cache; "Ostrabel" in %LOCALAPPDATA% on Windows. Empty when
// the environment names no such place. `parent` receives the folder it lies in.
PathString DefaultCacheFolder(PathString* parent);

// The present moment in the units of FileInformation's times, from the clock that stamps files.
uint64_t FileTimeNow();
// Units of FileInformation's times in one second.
uint64_t FileTimeUnitsPerSecond();

// How reading a file of the store ended.
enum class CacheRead {
  kRead,      // `bytes` holds the whole file
  kMissing,   // there is no such file
  kTooLarge,  // the file is longer than the caller takes
  kFailed,    // it could not be read, or is no regular file (a link, a folder): the error says why
};

// One cache folder, opened once: every later call is on that folder, whatever its path names
// later. For one thread at a time.
class CacheStore {
 public:
  virtual ~CacheStore() = default;

  // Reads the file `name` of the folder whole into `bytes` when it is a regular file of at most
  // `limit` bytes. Never follows a link at that name. On kFailed, `error` holds the system's code.
  virtual CacheRead Read(const PathString& name, size_t limit, std::vector<uint8_t>* bytes,
                         uint32_t* error) = 0;
  // Makes `bytes` the file `name` of the folder, readable and writable by its owner alone, in one
  // step: whoever reads the name, also after a crash or beside another run writing it, finds the
  // file before or the new one, whole. Whatever had the name, a link too, is replaced, never
  // written through. False, with the system's code in `error`, when it failed; the name then
  // shows what it showed before.
  virtual bool Write(const PathString& name, const std::vector<uint8_t>& bytes,
                     uint32_t* error) = 0;
};

// Why a cache folder could not be opened.
enum class CacheFolderFault {
  kNone,
  kSystem,      // the system refused, with the code in `error`: missing and not to be made, a link
  kNotPrivate,  // it belongs to another user, or others may write in it
};

// Opens the folder `folder` as a cache store, making it, readable by the user alone, where it is
// missing; with `parent`, that folder too where it is missing. The folder must be the user's own
// and closed to others' writes; a link at its name is not followed. Null, with the fault (and the
// system's code in `error`), when it cannot be opened so.
std::unique_ptr<CacheStore> OpenCacheStore(const PathString& folder, const PathString* parent,
                                           CacheFolderFault* fault, uint32_t* error);

}  // namespace ostrabel

#endif  // OSTRABEL_FS_CACHE_STORE_H_
