// Sharing the data of duplicates (/c) on XFS while another process keeps writing into the later
// copies, putting their times back after each write so that nothing but the bytes tells of it.
// The kernel compares the bytes with both files locked, so no write may be lost, and whatever two
// files end up sharing must be bytes they both hold.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "loop_mount.h"
#include "stress_harness.h"

namespace ostrabel {
namespace {

constexpr int kPairs = 2500;
constexpr int kFolders = 25;
constexpr size_t kFileSize = 64 * 1024;
// Each edit writes kEditSize bytes at one of kSlots fixed places, one in each 4 KiB block.
constexpr int kSlots = 16;
constexpr size_t kEditSize = 16;
constexpr size_t SlotOffset(int slot) { return static_cast<size_t>(slot) * 4096 + 1000; }
// The writer's pause between two edits.
constexpr useconds_t kEditPause = 100;

// What the writer did, in memory that it shares with the test.
struct Board {
  std::atomic<int> go;    // set by the test when the writer should begin
  std::atomic<int> stop;  // set by the test when it should end
  std::atomic<int> failures;
  std::atomic<int64_t> edits;
  int32_t editsOf[kPairs];
  // The last edit of each slot of each later copy, valid where editsOf says the slot was written.
  uint8_t last[kPairs][kSlots][kEditSize];
  uint8_t written[kPairs][kSlots];
};

std::string Kept(int pair) {
  return PairFolder("first", pair % kFolders) + "/" + std::to_string(pair) + ".bin";
}
std::string Later(int pair) {
  return PairFolder("later", pair % kFolders) + "/" + std::to_string(pair) + ".bin";
}

// The writer's loop, in the child process: system calls alone. Edits random later copies at
// random slots, each edit of bytes that differ from what the slot holds, and puts the file's
// access and modification times back after each.
[[noreturn]] void Write(Board* board, const std::vector<std::string>& laterPaths,
                        const std::vector<std::string>& original) {
  while (board->go.load() == 0) usleep(200);
  uint64_t state = 88172645463325252ull;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  uint64_t serial = 0;
  while (board->stop.load() == 0) {
    const int pair = static_cast<int>(next() % kPairs);
    const int slot = static_cast<int>(next() % kSlots);
    uint8_t edit[kEditSize];
    ++serial;
    for (size_t i = 0; i < kEditSize; ++i)
      edit[i] = static_cast<uint8_t>(serial >> (8 * (i % 8)) ^ (i * 37));
    const uint8_t* now = board->written[pair][slot] != 0
                             ? board->last[pair][slot]
                             : reinterpret_cast<const uint8_t*>(
                                   original[static_cast<size_t>(pair)].data() + SlotOffset(slot));
    if (std::memcmp(edit, now, kEditSize) == 0) edit[0] = static_cast<uint8_t>(edit[0] ^ 0xff);
    const int fd = open(laterPaths[static_cast<size_t>(pair)].c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      board->failures.fetch_add(1);
      if (fd >= 0) close(fd);
      continue;
    }
    if (pwrite(fd, edit, kEditSize, static_cast<off_t>(SlotOffset(slot))) !=
        static_cast<ssize_t>(kEditSize)) {
      board->failures.fetch_add(1);
      close(fd);
      continue;
    }
    std::memcpy(board->last[pair][slot], edit, kEditSize);
    board->written[pair][slot] = 1;
    board->editsOf[pair] += 1;
    board->edits.fetch_add(1);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(fd, times) != 0) board->failures.fetch_add(1);
    close(fd);
    usleep(kEditPause);
  }
  _exit(0);
}

// The logical ranges at which `a` and `b` keep the same place on the disk, as FIEMAP shows them.
std::vector<std::pair<uint64_t, uint64_t>> SharedRanges(const std::string& a,
                                                        const std::string& b) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const FileExtent& x : FileExtents(a)) {
    for (const FileExtent& y : FileExtents(b)) {
      if (x.physical - x.logical != y.physical - y.logical) continue;
      const uint64_t start = std::max(x.logical, y.logical);
      const uint64_t end =
          std::min({x.logical + x.length, y.logical + y.length, static_cast<uint64_t>(kFileSize)});
      if (end > start) ranges.emplace_back(start, end);
    }
  }
  return ranges;
}

// Ends the writer, whatever way the test leaves; its wait status.
struct WriterProcess {
  pid_t pid;
  Board* board;
  int status = -1;
  int Stop() {
    if (pid > 0) {
      board->go.store(1);
      board->stop.store(1);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    return status;
  }
  ~WriterProcess() { Stop(); }
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(ShareStressTest, WritesIntoTheLaterCopiesDuringSharingAreAllKeptAndOnlyEqualBytesAreShared) {
  if (WindowsTarget()) GTEST_SKIP() << "FIDEDUPERANGE of the Linux build";
  OSTRABEL_NEED_LOOP_MOUNT(FsKind::kXfs);
  LoopMount mount(FsKind::kXfs, 1ull << 30);
  const std::string root = mount / "tree";
  std::map<std::string, std::string> files;
  std::vector<std::string> original(kPairs);
  std::vector<std::string> laterPaths(kPairs);
  for (int pair = 0; pair < kPairs; ++pair) {
    original[static_cast<size_t>(pair)] = Bytes(kFileSize, 7000 + static_cast<uint32_t>(pair));
    files[Kept(pair)] = original[static_cast<size_t>(pair)];
    files[Later(pair)] = original[static_cast<size_t>(pair)];
    laterPaths[static_cast<size_t>(pair)] = root + "/" + Later(pair);
  }
  WriteFiles(root, files);
  mount.Sync();
  std::map<std::string, struct stat> before;
  for (const auto& entry : files) before[entry.first] = StatOf(root + "/" + entry.first);

  void* shared =
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  Board* board = new (shared) Board();
  const pid_t writer = fork();
  ASSERT_GE(writer, 0) << std::strerror(errno);
  if (writer == 0) Write(board, laterPaths, original);
  WriterProcess writing{writer, board};

  int status = -1;
  std::string out;
  std::string err;
  {
    PipedRun run({"/r", "/c", root});
    const bool announced = run.WaitForLine(
        [](const std::string& line) { return line.rfind("Sharing data of ", 0) == 0; });
    board->go.store(1);
    status = run.Finish();
    out = run.out();
    err = run.err();
    EXPECT_TRUE(announced) << out << err;
  }
  const int writerStatus = writing.Stop();
  EXPECT_TRUE(WIFEXITED(writerStatus) && WEXITSTATUS(writerStatus) == 0)
      << StatusText(writerStatus);
  EXPECT_EQ(board->failures.load(), 0);

  // A run with error lines may end with 1; each of them must name a later copy that changed.
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1))
      << StatusText(status) << "\n"
      << err;
  EXPECT_NE(out.find("\nSharing data done, "), std::string::npos) << out;
  std::vector<std::string> strayErrors;
  int changedLines = 0;
  for (const std::string& line : Lines(err)) {
    const std::string prefix = "ERROR: File \"" + root + "/later";
    const std::string suffix = "\" changed since it was compared, not sharing.";
    if (line.rfind(prefix, 0) == 0 && line.size() > suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ++changedLines;
    } else {
      strayErrors.push_back(line);
    }
  }
  EXPECT_EQ(FirstLines(strayErrors), "");

  std::vector<std::string> lost;
  int fullyShared = 0;
  int partlyShared = 0;
  int editedPairs = 0;
  for (int pair = 0; pair < kPairs; ++pair) {
    const std::string keepPath = root + "/" + Kept(pair);
    const std::string laterPath = root + "/" + Later(pair);
    std::string expected = original[static_cast<size_t>(pair)];
    for (int slot = 0; slot < kSlots; ++slot) {
      if (board->written[pair][slot] == 0) continue;
      expected.replace(SlotOffset(slot), kEditSize,
                       reinterpret_cast<const char*>(board->last[pair][slot]), kEditSize);
    }
    const int edits = board->editsOf[pair];
    if (edits > 0) ++editedPairs;
    const std::string keep = ReadWhole(keepPath);
    const std::string later = ReadWhole(laterPath);
    if (keep != original[static_cast<size_t>(pair)]) lost.push_back(Kept(pair) + ": changed");
    if (later != expected) lost.push_back(Later(pair) + ": lost an edit");
    for (const std::string& name : {Kept(pair), Later(pair)}) {
      const struct stat now = StatOf(root + "/" + name);
      const struct stat& then = before[name];
      if (now.st_ino != then.st_ino || now.st_nlink != 1 || now.st_mode != then.st_mode ||
          now.st_mtim.tv_sec != then.st_mtim.tv_sec ||
          now.st_mtim.tv_nsec != then.st_mtim.tv_nsec) {
        lost.push_back(name + ": another file, mode or modification time");
      }
    }
    uint64_t sharedBytes = 0;
    for (const auto& [start, end] : SharedRanges(keepPath, laterPath)) {
      sharedBytes += end - start;
      if (keep.compare(start, end - start, later, start, end - start) != 0) {
        lost.push_back(Later(pair) + ": shares bytes " + std::to_string(start) + " to " +
                       std::to_string(end) + " that differ from its kept file");
      }
    }
    if (sharedBytes == kFileSize) {
      ++fullyShared;
    } else if (sharedBytes > 0) {
      ++partlyShared;
    }
    // A pair that no edit touched must share all its data.
    if (edits == 0 && sharedBytes != kFileSize) {
      lost.push_back(Later(pair) + ": never edited, shares " + std::to_string(sharedBytes) +
                     " bytes");
    }
  }
  EXPECT_EQ(FirstLines(lost), "");
  // The writer must have raced the pass, and the pass must have shared many pairs.
  EXPECT_GT(editedPairs, 100) << board->edits.load() << " edits";
  EXPECT_GT(fullyShared, kPairs / 10);
  std::printf(
      "%lld edits into %d of %d later copies; %d pairs share all their data, %d a part; "
      "%d \"changed\" lines\n",
      static_cast<long long>(board->edits.load()), editedPairs, kPairs, fullyShared, partlyShared,
      changedLines);
  munmap(shared, sizeof(Board));
}

}  // namespace
}  // namespace ostrabel
