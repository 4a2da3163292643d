// The Windows layer under the contract suite of fs_contract_test.cpp, on real files in the
// folder for temporary files; under Wine, Z:\dev\shm is the second volume.
#include <windows.h>

#include <memory>
#include <string>

#include "fs_contract.h"
#include "win32_scratch_folder.h"

namespace ostrabel {
namespace {

class Win32Tree : public ContractTree {
 public:
  bool ok() const override { return folder_.ok(); }
  FileSystem& layer() override { return *layer_; }
  std::unique_ptr<FileSystem> FreshLayer() override { return CreateSystemFileSystem(); }
  PathString root() const override { return folder_.path(); }
  // Windows has no call that swaps two names.
  bool canExchange() const override { return false; }

  bool Write(const std::string& name, const std::string& content) override {
    // CREATE_ALWAYS writes an existing file over, and it stays the same file.
    HANDLE file = CreateFileW(Local(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok =
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) != 0;
    CloseHandle(file);
    return ok && written == content.size();
  }
  bool MakeFolder(const std::string& name) override {
    return CreateDirectoryW(Local(name).c_str(), nullptr) != 0;
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return MoveFileExW(Local(from).c_str(), Local(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  }
  bool Remove(const std::string& name) override {
    return DeleteFileW(Local(name).c_str()) || RemoveDirectoryW(Local(name).c_str());
  }
  std::string Read(const std::string& name) override { return folder_.Read(Relative(name)); }
  bool SetLastWriteLongAgo(const std::string& name) override {
    HANDLE file = CreateFileW(Local(name).c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME ago{0x5A6B7C00, 0x01C0A000};  // 2001
    bool set = SetFileTime(file, nullptr, nullptr, &ago) != 0;
    CloseHandle(file);
    return set;
  }
  bool Protect(const std::string& name) override {
    return SetFileAttributesW(Local(name).c_str(), FILE_ATTRIBUTE_READONLY) != 0;
  }
  // Wine's drive Z: is the root of the machine; /dev/shm is another file system than the
  // folder for temporary files.
  PathString OtherVolume() override {
    if (!other_) other_ = std::make_unique<ScratchFolder>(L"Z:\\dev\\shm\\");
    return other_->ok() ? other_->path() : PathString();
  }

 private:
  // `name` with the platform's separator, relative to the root.
  static std::wstring Relative(const std::string& name) {
    std::wstring relative(name.begin(), name.end());
    for (wchar_t& c : relative) {
      if (c == L'/') c = L'\\';
    }
    return relative;
  }
  // `name` in the form the system takes at any length.
  std::wstring Local(const std::string& name) const { return Long(Path(name)); }

  // Declared first, so that the layers let the folders go before they are removed.
  ScratchFolder folder_{TempBase()};
  std::unique_ptr<ScratchFolder> other_;
  std::unique_ptr<FileSystem> layer_ = CreateSystemFileSystem();
};

INSTANTIATE_TEST_SUITE_P(System, FsContractTest,
                         ::testing::Values(ContractLayer{
                             "Win32", [] { return std::make_unique<Win32Tree>(); }}),
                         ContractLayerName);

}  // namespace
}  // namespace ostrabel
