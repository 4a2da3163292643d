// The reading calls of the POSIX layer on real files: what it opens, how it reads, what it reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aligned_buffer.h"
#include "fs/fs.h"

namespace ostrabel {
namespace {

// A folder made under `base` and removed with everything in it.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& base) {
    // mkdtemp overwrites the six X's in place, so it needs a writable copy, and the copy is kept
    // only on success. An empty path_ therefore means that no folder was made.
    std::string templ = base + "/ostrabel-fs-XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  bool made() const { return !path_.empty(); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  void Write(const std::string& name, const std::string& content) const {
    // The stream is a temporary, destroyed at the end of the statement, so the content is flushed
    // and the file closed before a test opens it.
    std::ofstream(*this / name, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

// The size of the comparison's reads after its first.
constexpr uint32_t kChunk = 4194304;

std::string Bytes(size_t count) {
  std::string bytes(count, '\0');
  // i * 7 alone repeats every 256 bytes, so every 4096-byte block would look the same; i / 4096
  // shifts each block by one. Byte 0 is 0, byte 4096 is 1 and byte 65536 is 16, so a second read
  // that began at the start of the file again would not match.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  return bytes;
}

TEST(PosixReadTest, OpenRefusesWhatIsNotARegularFileAndNeverFollowsAFinalLink) {
  ScratchFolder folder("/tmp");
  ASSERT_TRUE(folder.made());
  folder.Write("file", "content");
  std::filesystem::create_directory(folder / "folder");
  // A relative target is resolved from the folder that holds the link, so both links lead to
  // something that exists, and a refusal comes from the link itself and not from a missing target.
  ASSERT_EQ(symlink("file", (folder / "link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("folder", (folder / "link-to-folder").c_str()), 0);
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0644), 0);  // has no writer: must not block
  // A link gives ELOOP whatever it leads to; a pipe, folder or device reached by its own name
  // gives EINVAL; a missing name keeps the system's ENOENT.
  struct Case {
    std::string path;
    uint32_t error;
  } cases[] = {
      {folder / "link-to-file", ELOOP},
      {folder / "link-to-folder", ELOOP},
      {folder / "pipe", EINVAL},
      {folder / "folder", EINVAL},
      {"/dev/null", EINVAL},
      {folder / "missing", ENOENT},
  };
  std::unique_ptr<FileSystem> fs = CreateSystemFileSystem();
  for (const Case& c : cases) {
    EXPECT_EQ(fs->OpenRead(c.path), kInvalidFile) << c.path;
    EXPECT_EQ(fs->LastError(), c.error) << c.path;
  }
  FileHandle file = fs->OpenRead(folder / "file");
  EXPECT_NE(file, kInvalidFile);
  fs->Close(file);
}

TEST(PosixReadTest, EachReadFillsItsRequestUntilTheFileEnds) {
  const size_t first = 65536;
  // Sized for four reads: 65536 bytes, then 4194304, then the 5 that are left, then 0 at the end.
  const std::string content = Bytes(first + kChunk + 5);
  AlignedBuffer aligned(kChunk);
  uint8_t* buffer = aligned.data();
  std::unique_ptr<FileSystem> fs = CreateSystemFileSystem();
  for (const char* base : {"/tmp", "/dev/shm"}) {  // ext4 and tmpfs
    ScratchFolder folder(base);
    ASSERT_TRUE(folder.made()) << base;
    folder.Write("file", content);
    FileHandle file = fs->OpenRead(folder / "file");
    ASSERT_NE(file, kInvalidFile) << base;
    ASSERT_EQ(fs->Read(file, buffer, first), first) << base;
    // Compared before the next read, which reuses the same buffer from its start.
    EXPECT_EQ(std::memcmp(buffer, content.data(), first), 0) << base;
    ASSERT_EQ(fs->Read(file, buffer, kChunk), kChunk) << base;
    EXPECT_EQ(std::memcmp(buffer, content.data() + first, kChunk), 0) << base;
    ASSERT_EQ(fs->Read(file, buffer, kChunk), 5u) << base;
    EXPECT_EQ(std::memcmp(buffer, content.data() + first + kChunk, 5), 0);
    EXPECT_EQ(fs->Read(file, buffer, kChunk), 0u) << base;
    fs->Close(file);
  }
}

TEST(PosixReadTest, InformationTellsNamesOfOneFileAndWhatAttributesCompare) {
  ScratchFolder folder("/tmp");
  ASSERT_TRUE(folder.made());
  folder.Write("a", "content");
  folder.Write(".hidden", "content");
  folder.Write("read-only", "content");
  ASSERT_EQ(link((folder / "a").c_str(), (folder / "a-link").c_str()), 0);
  ASSERT_EQ(chmod((folder / "read-only").c_str(), 0440), 0);
  // Giving a file to another owner takes privilege, so without it the test stops here.
  ASSERT_EQ(chown((folder / "read-only").c_str(), 1234, 5678), 0);
  // UTIME_OMIT leaves the access time alone; only the write time is set, with a nanosecond part
  // that coarser handling would lose.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder / "a").c_str(), times, 0), 0);

  std::unique_ptr<FileSystem> fs = CreateSystemFileSystem();
  // Uses EXPECT, since GoogleTest's ASSERT macros return without a value and cannot stand in a
  // lambda that returns one.
  auto Info = [&fs, &folder](const std::string& name) {
    FileInformation info;
    FileHandle file = fs->OpenRead(folder / name);
    EXPECT_NE(file, kInvalidFile) << name;
    EXPECT_TRUE(fs->GetInformation(file, &info)) << name;
    fs->Close(file);
    return info;
  };
  FileInformation a = Info("a");
  // A hard link is a second name for one file, so two separate opens must give equal identities;
  // equal content, as in ".hidden", is not enough.
  EXPECT_EQ(a.identity, Info("a-link").identity);
  EXPECT_NE(a.identity, Info(".hidden").identity);
  // Counted in nanoseconds since 1970: 1700000000123456789.
  EXPECT_EQ(a.lastWriteTime, 1700000000ull * 1000000000ull + 123456789ull);
  EXPECT_EQ(a.attributes, kAttributeNormal);
  EXPECT_EQ(a.size, 7);
  EXPECT_EQ(Info(".hidden").attributes, kAttributeHidden);
  FileInformation readOnly = Info("read-only");
  EXPECT_EQ(readOnly.attributes, kAttributeReadOnly);
  // Only the permission bits, without the file type that st_mode also carries.
  EXPECT_EQ(readOnly.permissions, 0440u);
  EXPECT_EQ(readOnly.owner, 1234u);
  EXPECT_EQ(readOnly.group, 5678u);
}

}  // namespace
}  // namespace ostrabel
