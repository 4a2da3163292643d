// The search's reads ahead, and the folder read-ahead, over the POSIX layer on real files and
// folders.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "detect/file_reads.h"
#include "fs/fs.h"

namespace ostrabel {
namespace {

// Each test gets an empty temporary folder, a layer of its own over the real file system, and a
// list that owns the records the reads take by reference. The records therefore live until the
// test ends.
class LookAheadPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string.
    std::string templ = "/tmp/ostrabel-look-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    folder_ = templ;
  }
  void TearDown() override {
    // With an error code the removal reports instead of throwing, so a failed clean-up does not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Replaces a file of that name. The stream is a temporary, closed at the end of its statement,
  // so the content has reached the file before a read opens it. A name such as "d/f" needs its
  // folder made first.
  std::string Write(const char* name, const std::string& content) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The entry of a file added by its path alone, kept as long as the test.
  const FileRecord& At(const std::string& path, int64_t size) {
    // SameContent's callers hold two of these references at once, so adding a record must leave
    // the earlier ones where they are.
    listed_.Add(path, size);
    return listed_.entries().back();
  }

  std::unique_ptr<FileSystem> fs_ = CreateSystemFileSystem();
  std::string folder_;
  FileList listed_;
};

// The pattern repeats every 251 bytes, which divides neither 4096 nor 32768, so bytes read from a
// wrong offset by a whole sample or chunk do not match. With variant 1 it begins 7, 138, 18.
std::string Bytes(size_t count, unsigned variant) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 131 + variant * 7) % 251);
  return bytes;
}

TEST_F(LookAheadPosixTest, ASampleHoldsTheFirstBytesAndTheLastOnesAfterThem) {
  // `tailStart` is where the tail should begin. At 5000 bytes the last 4096 would overlap the
  // head, so the tail starts at 4096 and has 904 bytes; at 100000 it starts at 95904 and takes a
  // second read.
  struct Case {
    size_t size;
    size_t tailStart;
  } cases[] = {{1, 0}, {4096, 4096}, {5000, 4096}, {8192, 4096}, {100000, 100000 - 4096}};
  for (const Case& c : cases) {
    std::string content = Bytes(c.size, 1);
    std::string path = Write("f", content);
    std::vector<uint8_t> buffer(8193);
    const auto head = buffer.begin();
    const auto tail = buffer.begin() + 4096;
    FileSample sample;
    ASSERT_TRUE(ReadSample(*fs_, At(path, static_cast<int64_t>(c.size)), true, buffer.data(), 4096,
                           4096, &sample))
        << c.size;
    size_t headCount = std::min<size_t>(c.size, 4096);
    EXPECT_EQ(sample.headCount, headCount) << c.size;
    EXPECT_EQ(std::string(head, head + headCount), content.substr(0, headCount));
    // The larger of the two covers the file of 1 byte: its tail start is 0, but the head already
    // took that byte, so 0 are left.
    EXPECT_EQ(sample.tailCount, c.size - std::max(c.tailStart, headCount)) << c.size;
    // The tail lies at the fixed place 4096 in the buffer, however few bytes the head has.
    EXPECT_EQ(std::string(tail, tail + sample.tailCount), content.substr(c.size - sample.tailCount))
        << c.size;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(sample.info.identity.index, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(sample.info.size, static_cast<int64_t>(c.size));
  }
}

TEST_F(LookAheadPosixTest, AnUndescribedSampleIsTakenOnlyAtTheListedSize) {
  // Sizes where the whole file is one read, where head and tail adjoin, and where they do not.
  for (size_t size : {100, 4096, 6000, 20000}) {
    std::string path = Write("f", Bytes(size, 4));
    std::vector<uint8_t> buffer(8193);
    // One byte either way must be noticed. For 100 bytes listed as 99, the read asks for 100 and
    // gets them all, one more than listed; listed as 101, it asks for 102 and gets 100, one too
    // few.
    for (long listed :
         {static_cast<long>(size) - 1, static_cast<long>(size), static_cast<long>(size) + 1}) {
      FileSample sample;
      EXPECT_EQ(ReadSample(*fs_, At(path, listed), false, buffer.data(), 4096, 4096, &sample),
                listed == static_cast<long>(size))
          << size << " listed as " << listed;
      if (listed == static_cast<long>(size)) {
        EXPECT_EQ(sample.headCount + sample.tailCount, std::min<size_t>(size, 8192)) << size;
      }
    }
  }
}

TEST_F(LookAheadPosixTest, NoSampleOfWhatIsNotARegularFile) {
  std::string fifo = folder_ + "/fifo";
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so this test
  // also hangs if the layer opens it that way.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string file = Write("file", "content");
  // The link leads to a regular file of exactly the 7 bytes listed below, so a read that followed
  // it would succeed.
  std::string link = folder_ + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  uint8_t buffer[33];
  FileSample sample;
  // Described or not: a file that is not described is found out by its reads.
  for (bool describe : {true, false}) {
    for (const std::string& path : {fifo, link, folder_, folder_ + "/missing"}) {
      EXPECT_FALSE(ReadSample(*fs_, At(path, 7), describe, buffer, 16, 16, &sample))
          << path << (describe ? "" : ", undescribed");
    }
  }
}

// The wrong sizes given here are found from the size at opening, before any read. At exactly 32768
// bytes the first read takes everything, and a second asks for one byte at the end and must get
// none.
TEST_F(LookAheadPosixTest, SameContentComparesEveryByteAtTheSizeGiven) {
  std::vector<uint8_t> scratch(2 * kSameContentChunk);
  const size_t chunk = 32768;  // the comparison's own read size: the end of one read
  struct Case {
    const char* name;
    size_t size;
    long changeAt;  // -1: none
    int64_t given;
    ContentMatch match;
  } cases[] = {
      {"small, equal", 3000, -1, 3000, ContentMatch::kEqual},
      {"a read's end, equal", chunk, -1, chunk, ContentMatch::kEqual},
      {"past a read, equal", chunk * 2 + 5, -1, chunk * 2 + 5, ContentMatch::kEqual},
      {"differ in the last byte", chunk + 5, chunk + 4, chunk + 5, ContentMatch::kDifferent},
      {"differ in the first byte", 3000, 0, 3000, ContentMatch::kDifferent},
      {"longer than given", 3000, -1, 2999, ContentMatch::kUnknown},
      {"longer than given at a read's end", chunk + 1, -1, chunk, ContentMatch::kUnknown},
      {"shorter than given", 3000, -1, 3001, ContentMatch::kUnknown},
  };
  for (const Case& c : cases) {
    std::string content = Bytes(c.size, 2);
    std::string a = Write("a", content);
    // Changed after "a" is written, so "b" alone differs, and by a single bit.
    if (c.changeAt >= 0) content[c.changeAt] = static_cast<char>(content[c.changeAt] ^ 1);
    std::string b = Write("b", content);
    FileInformation infoA;
    FileInformation infoB;
    EXPECT_EQ(
        SameContent(*fs_, At(a, c.given), At(b, c.given), c.given, &infoA, &infoB, scratch.data()),
        c.match)
        << c.name;
    // The descriptions are promised only with an answer, so they are not looked at after kUnknown.
    if (c.match != ContentMatch::kUnknown) {
      EXPECT_NE(infoA.identity, infoB.identity) << c.name;
      EXPECT_EQ(infoB.size, static_cast<int64_t>(c.size)) << c.name;
    }
  }
  FileInformation info;
  // The last case left "a" with 3000 bytes, so the missing file is the one reason for kUnknown.
  EXPECT_EQ(SameContent(*fs_, At(folder_ + "/a", 3000), At(folder_ + "/missing", 3000), 3000, &info,
                        &info, scratch.data()),
            ContentMatch::kUnknown);
}

TEST_F(LookAheadPosixTest, TheLookAheadLeavesTheLastErrorAlone) {
  std::vector<uint8_t> scratch(2 * kSameContentChunk);
  // Sets a known last error through a call that does record it. The failures below have another
  // cause than a missing file, so one that was recorded would replace ENOENT.
  ASSERT_EQ(fs_->OpenRead(folder_ + "/missing"), kInvalidFile);
  ASSERT_EQ(fs_->LastError(), static_cast<uint32_t>(ENOENT));
  uint8_t buffer[33];
  FileSample sample;
  EXPECT_FALSE(ReadSample(*fs_, At(folder_, 1), true, buffer, 16, 16, &sample));
  FileInformation info;
  EXPECT_EQ(SameContent(*fs_, At(folder_, 1), At(folder_, 1), 1, &info, &info, scratch.data()),
            ContentMatch::kUnknown);
  EXPECT_EQ(fs_->LastError(), static_cast<uint32_t>(ENOENT));
  EXPECT_GE(fs_->ProcessorCount(), 1u);
}

}  // namespace
}  // namespace ostrabel

namespace ostrabel {
namespace {

// The folder of a pattern as the scan queues a folder of the command line.
FolderPlace PlaceOf(const std::string& pattern) {
  FolderPlace place;
  place.path = pattern.substr(0, pattern.size() - 2);
  place.rootLength = place.path.size();
  return place;
}

// Gives each entry as name, size and attributes in the order delivered, so that comparing two
// listings also compares their order. `error` gets the error that ended the search, or the one
// that kept it from starting, with an empty listing.
std::vector<std::string> Listing(FileSystem& fs, const std::string& pattern, uint32_t* error) {
  std::vector<std::string> names;
  DirectoryEntry entry;
  SearchHandle search = fs.FindFirstIn(pattern, PlaceOf(pattern), &entry);
  if (search == kInvalidSearch) {
    *error = fs.LastError();
    return names;
  }
  // FindFirstIn has already filled the first entry, so it is recorded before FindNext is asked.
  do {
    names.push_back(entry.name + ":" + std::to_string(entry.size()) + ":" +
                    std::to_string(entry.attributes));
  } while (fs.FindNext(search, &entry));
  *error = fs.LastError();
  // Closed after the last error is taken, so that closing cannot alter what the caller sees.
  fs.FindClose(search);
  return names;
}

TEST_F(LookAheadPosixTest, AFolderReadAheadIsDeliveredAsAFolderReadWhenSearched) {
  for (int i = 0; i < 30; ++i) Write(("f" + std::to_string(i)).c_str(), Bytes(i * 100, 3));
  Write(".hidden", "x");
  ASSERT_EQ(mkdir((folder_ + "/sub").c_str(), 0755), 0);
  // A full folder, an empty one, a missing one and a file in a folder's place: failures must
  // arrive through the read-ahead as they do without it.
  const std::vector<std::string> patterns = {folder_ + "/*", folder_ + "/sub/*",
                                             folder_ + "/missing/*", folder_ + "/f1/*"};
  std::unique_ptr<FileSystem> reader = CreateSystemFileSystem();
  for (const std::string& pattern : patterns) {
    uint32_t expectedError = 0;
    std::vector<std::string> expected = Listing(*reader, pattern, &expectedError);
    std::unique_ptr<FileSystem> ahead = CreateSystemFileSystem();
    // Asked for twice, as a folder given twice is; each hint serves one search.
    ahead->PrefetchIn(pattern, PlaceOf(pattern));
    ahead->PrefetchIn(pattern, PlaceOf(pattern));
    // Three searches after two hints, so the last has no hint left and reads the folder itself.
    for (int search = 0; search < 3; ++search) {
      uint32_t error = 0;
      EXPECT_EQ(Listing(*ahead, pattern, &error), expected) << pattern;
      EXPECT_EQ(error, expectedError) << pattern;
    }
  }
  // Hints never followed by a search are dropped with the layer.
  std::unique_ptr<FileSystem> unused = CreateSystemFileSystem();
  for (const std::string& pattern : patterns) unused->PrefetchIn(pattern, PlaceOf(pattern));
}

TEST_F(LookAheadPosixTest, MoreFoldersThanTheReadAheadHoldsAreEachDeliveredAsReadWhenSearched) {
  // Past the folders, then past the entries, ever held read and not taken: the reads ahead stop
  // there and go on as the folders are taken.
  struct Case {
    int folders;
    int files;
  } cases[] = {{300, 1}, {30, 200}};
  for (const Case& c : cases) {
    std::string tree = folder_ + "/" + std::to_string(c.folders);
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    std::vector<std::string> patterns;
    for (int f = 0; f < c.folders; ++f) {
      std::string sub = tree + "/d" + std::to_string(f);
      ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
      for (int file = 0; file < c.files; ++file) {
        std::ofstream(sub + "/f" + std::to_string(file), std::ios::binary) << f;
      }
      patterns.push_back(sub + "/*");
    }
    std::unique_ptr<FileSystem> ahead = CreateSystemFileSystem();
    // All the hints are given before any folder is taken, so the results pile up: 300 folders in
    // the first case, 6000 files in the second.
    for (const std::string& pattern : patterns) ahead->PrefetchIn(pattern, PlaceOf(pattern));
    // Meanwhile the reads ahead run into the limits.
    std::vector<std::vector<std::string>> expected;
    for (const std::string& pattern : patterns) {
      uint32_t error = 0;
      expected.push_back(Listing(*fs_, pattern, &error));
      ASSERT_EQ(error, kErrorNoMoreFiles) << pattern;
      // The two entries beyond the files are "." and "..".
      ASSERT_EQ(expected.back().size(), static_cast<size_t>(c.files) + 2) << pattern;
    }
    for (size_t i = 0; i < patterns.size(); ++i) {
      uint32_t error = 0;
      EXPECT_EQ(Listing(*ahead, patterns[i], &error), expected[i]) << patterns[i];
      EXPECT_EQ(error, kErrorNoMoreFiles) << patterns[i];
    }
  }
}

// The sample of the file `name` in `folder`, read on a thread of its own, as the search's reads
// ahead are; empty when it could not be read.
std::string SampleOnAThread(FileSystem& fs, const FolderRef& folder, const std::string& name) {
  std::string got;
  std::thread reader([&] {
    uint8_t buffer[33];
    FileSample sample;
    FileList listed;
    // Every content read through here has 6 bytes, so size cannot tell the right file from a wrong
    // one, and the head of 16 bytes holds it whole.
    listed.Add(folder, name, 6);
    if (ReadSample(fs, listed.entries().front(), true, buffer, 16, 16, &sample)) {
      got.assign(reinterpret_cast<char*>(buffer), sample.headCount);
    }
  });
  // The thread writes `got` by reference, so it must end before the string is returned.
  reader.join();
  return got;
}

TEST_F(LookAheadPosixTest, ReadsAheadOpenFilesOnlyInTheFoldersTheScanListed) {
  ASSERT_EQ(mkdir((folder_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder_ + "/elsewhere").c_str(), 0755), 0);
  Write("d/f", "inside");
  Write("elsewhere/f", "outers");
  // The folder as the scan finds it: listed in the folder of the command line.
  std::unique_ptr<FileSystem> layer = CreateSystemFileSystem();
  auto place = std::make_shared<FolderPlace>();
  place->path = folder_ + "/d";
  place->rootLength = folder_.size();
  place->listed = true;
  DirectoryEntry entry;
  // This listing supplies the identity that "d" must have later, and is also the search of the
  // command line's folder that the last part of the test relies on.
  SearchHandle search = layer->FindFirstIn(folder_ + "/*", PlaceOf(folder_ + "/*"), &entry);
  ASSERT_NE(search, kInvalidSearch);
  do {
    if (entry.name == "d") place->identity = entry.identity;
  } while (layer->FindNext(search, &entry));
  layer->FindClose(search);
  EXPECT_EQ(SampleOnAThread(*layer, place, "f"), "inside");

  // Each thread reaches the folder anew, and finds what is there now.
  ASSERT_EQ(rename((folder_ + "/d").c_str(), (folder_ + "/d.old").c_str()), 0);
  ASSERT_EQ(symlink((folder_ + "/elsewhere").c_str(), (folder_ + "/d").c_str()), 0);
  EXPECT_EQ(SampleOnAThread(*layer, place, "f"), "");
  ASSERT_EQ(unlink((folder_ + "/d").c_str()), 0);
  // Now "d" is a real folder again, but a different one: the path alone fits, the identity does
  // not.
  ASSERT_EQ(rename((folder_ + "/elsewhere").c_str(), (folder_ + "/d").c_str()), 0);
  EXPECT_EQ(SampleOnAThread(*layer, place, "f"), "");
  ASSERT_EQ(rename((folder_ + "/d").c_str(), (folder_ + "/elsewhere").c_str()), 0);
  ASSERT_EQ(rename((folder_ + "/d.old").c_str(), (folder_ + "/d").c_str()), 0);
  // With the first folder back in place the read succeeds, so the earlier refusals must not be
  // remembered.
  EXPECT_EQ(SampleOnAThread(*layer, place, "f"), "inside");

  // The folder of the command line is reached through what the scan held open, even once its
  // path leads elsewhere.
  auto root = std::make_shared<FolderPlace>(PlaceOf(folder_ + "/*"));
  Write("top", "toppin");
  const std::string moved = folder_ + ".moved";
  ASSERT_EQ(rename(folder_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  // A decoy of the same name and length at the old path: "impost" would show that the path was
  // followed anew.
  std::ofstream(folder_ + "/top", std::ios::binary) << "impost";
  EXPECT_EQ(SampleOnAThread(*layer, root, "top"), "toppin");
  std::error_code ignored;
  // The moved folder lies outside `folder_`, so TearDown would leave it behind.
  std::filesystem::remove_all(moved, ignored);
}

}  // namespace
}  // namespace ostrabel
