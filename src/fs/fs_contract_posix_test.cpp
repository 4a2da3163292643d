// The POSIX layer under the contract suite of fs_contract_test.cpp, on real files in /tmp (ext4
// on the machines the tests run on), with /dev/shm (tmpfs) as the second volume.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs_contract.h"

namespace ostrabel {
namespace {

// A folder made under `base` and removed with everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& base) {
    std::string templ = base + "/ostrabel-contract-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets or clears the immutable flag of `path`; false when the file system has none.
bool SetImmutable(const std::string& path, bool immutable) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set;
}

class PosixTree : public ContractTree {
 public:
  // With `kernelBatches`, the layer's batches of reads go through the kernel's rings where the
  // system gives them; without, through plain calls, as where it refuses them.
  explicit PosixTree(bool kernelBatches)
      : kernelBatches_(kernelBatches), layer_(CreateSystemFileSystem(kernelBatches)) {}
  ~PosixTree() override {
    // An immutable file would keep its folder from being removed.
    for (const std::string& name : protected_) SetImmutable(Local(name), false);
  }

  bool ok() const override { return !folder_.path().empty(); }
  FileSystem& layer() override { return *layer_; }
  std::unique_ptr<FileSystem> FreshLayer() override {
    return CreateSystemFileSystem(kernelBatches_);
  }
  PathString root() const override { return folder_.path(); }
  bool canExchange() const override { return true; }

  bool Write(const std::string& name, const std::string& content) override {
    std::ofstream out(Local(name), std::ios::binary);
    out << content;
    return static_cast<bool>(out.flush());
  }
  bool MakeFolder(const std::string& name) override {
    return mkdir(Local(name).c_str(), 0755) == 0;
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return rename(Local(from).c_str(), Local(to).c_str()) == 0;
  }
  bool Remove(const std::string& name) override { return remove(Local(name).c_str()) == 0; }
  std::string Read(const std::string& name) override {
    std::ifstream in(Local(name), std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool SetLastWriteLongAgo(const std::string& name) override {
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    return utimensat(AT_FDCWD, Local(name).c_str(), past, 0) == 0;
  }
  // Permission bits never stop an unlink on POSIX; the immutable flag does.
  bool Protect(const std::string& name) override {
    if (!SetImmutable(Local(name), true)) return false;
    protected_.push_back(name);
    return true;
  }
  PathString OtherVolume() override {
    if (!other_) other_ = std::make_unique<ScratchFolder>("/dev/shm");
    return other_->path();
  }

 private:
  std::string Local(const std::string& name) const { return Path(name); }

  ScratchFolder folder_{"/tmp"};
  bool kernelBatches_;
  std::unique_ptr<FileSystem> layer_;
  std::unique_ptr<ScratchFolder> other_;
  std::vector<std::string> protected_;
};

INSTANTIATE_TEST_SUITE_P(
    System, FsContractTest,
    ::testing::Values(ContractLayer{"Posix", [] { return std::make_unique<PosixTree>(true); }},
                      ContractLayer{"PosixWithPlainReads",
                                    [] { return std::make_unique<PosixTree>(false); }}),
    ContractLayerName);

}  // namespace
}  // namespace ostrabel
