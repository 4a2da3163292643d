// What every file-system layer promises, as one suite of tests run over each layer: the
// platform's own (by fs_contract_posix_test.cpp or fs_contract_win32_test.cpp) and the fake that
// the phases are tested against (by fs_contract_test.cpp, which holds the tests).
//
// Each layer comes with a scratch tree: a folder of its own, and what another program does to
// the files in it. Relative names take "/" between folders on every platform.
#ifndef OSTRABEL_TESTS_FS_CONTRACT_H_
#define OSTRABEL_TESTS_FS_CONTRACT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "fs/fs.h"

namespace ostrabel {

class ContractTree {
 public:
  virtual ~ContractTree() = default;

  // False when the tree could not be made; then no test runs on it.
  virtual bool ok() const = 0;
  // The layer under test.
  virtual FileSystem& layer() = 0;
  // Another layer over the same files, which has reached no folder yet.
  virtual std::unique_ptr<FileSystem> FreshLayer() = 0;
  // The path of the tree's folder, as the layer takes it.
  virtual PathString root() const = 0;

  // What the layer cannot do, though others can.
  // Swapping two names: where false, ExchangeIn must fail with kErrorCannotExchange.
  virtual bool canExchange() const = 0;

  // Another program, by names relative to the root. Each returns false when it failed.
  // Writes `content` to the file `name`: a new file, or the same file written over.
  virtual bool Write(const std::string& name, const std::string& content) = 0;
  virtual bool MakeFolder(const std::string& name) = 0;
  // Gives `from` the name `to`, replacing a file there.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty folder.
  virtual bool Remove(const std::string& name) = 0;
  // The content of the file `name`, or "<missing>".
  virtual std::string Read(const std::string& name) = 0;
  bool Exists(const std::string& name) { return Read(name) != "<missing>"; }
  // Sets the last-write time of `name` to one long ago.
  virtual bool SetLastWriteLongAgo(const std::string& name) = 0;
  // Makes the file `name` refuse to be deleted as the platform lets a file refuse it, until the
  // layer's SetAttributesNormalIn clears that. False where the layer's files cannot refuse.
  virtual bool Protect(const std::string& name) = 0;
  // The path of an empty folder on another volume than the root, or empty where there is none.
  virtual PathString OtherVolume() = 0;

  // `name` below the root, with the platform's separator.
  PathString Path(const std::string& name) const;
};

// One layer to run the suite over.
struct ContractLayer {
  std::string name;
  std::function<std::unique_ptr<ContractTree>()> make;
};

class FsContractTest : public ::testing::TestWithParam<ContractLayer> {
 protected:
  void SetUp() override;

  std::unique_ptr<ContractTree> tree;
};

// How a layer is shown in the list of tests.
inline void PrintTo(const ContractLayer& layer, std::ostream* out) { *out << layer.name; }

// The name of a layer's instance of the suite.
inline std::string ContractLayerName(const ::testing::TestParamInfo<ContractLayer>& info) {
  return info.param.name;
}

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_FS_CONTRACT_H_
