/*
 * Checks what a comparison of two files decides, prints and reports as faulty, first over a file
 * system held by the tests and then over the platform's own. Cases go through the helper Compare,
 * which captures the printed lines, reduces the verdict to one of four codes and returns both with
 * the faulty flags. The larger tables list one row per situation and set up fresh files for each,
 * so no row depends on another. Other tests count or record the calls that reach the file system,
 * to pin down which files are opened, in what order they are read and when the buffers are made.
 * Expected texts are compared whole, so an extra line fails a case as surely as a missing one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "detect/compare.h"

#include "console/console.h"
#include "console/text_reporter.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "run_harness.h"
#include "test_bytes.h"

namespace ostrabel {
namespace {

constexpr int64_t kFirst = 65536;    // the first read of each file
constexpr int64_t kChunk = 4194304;  // every later read
// The code given to injected failures of reads and information calls. The lines expected for those
// failures do not contain it, unlike those of failed opens.
constexpr uint32_t kIoError = 5;

const char kEqual[] = "  Files are equal, hard link possible.\n";
const char kDiffer[] = "  Files differ in content.\n";
PathString P(const char* text) { return Widen(text); }

// The line of a file whose reads failed or disagreed with its listed size.
PathString LengthError(const PathString& path) {
  return P("ERROR: File length differ or read error! This _should_ not happen!?!? \"") + path +
         P("\"\n");
}

// The line of a file that could not be opened, with the system's reason.
PathString OpenError(const PathString& path, uint32_t code) {
  // The code stands in decimal between the brackets, so 13 gives "-> [13] " and then the text
  // SystemErrorText has for it. Taking that text from the same function keeps the expectation
  // independent of the platform's wording.
  return P("ERROR: Unable to open file \"") + path + P("\" -> [") +
         P(std::to_string(code).c_str()) + P("] ") + SystemErrorText(code) + P("\n");
}

// Keeps the length and changes exactly one byte: XOR with a value other than zero never gives the
// same byte back, as 0x00 becomes 0x5A. `bytes` must not be empty, since back() needs a last byte.
std::string WithLastByteChanged(std::string bytes) {
  bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
  return bytes;
}

// The four outcomes the search tells apart: a pair, no pair and stop, no pair and stop (the facts
// forbid it), no pair and go on.
enum Code { CompareEqual, CompareSameFile, CompareSkip, CompareDifferent };

// Content that differs and a failed comparison share one code, because the search goes on after
// both; the tests tell them apart by the captured lines. kUnsure lands there too, but the helper
// Compare has already failed the test by then. Without a default case, a compiler can warn when a
// new verdict is left out.
Code CodeOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::kContentEqual: return CompareEqual;
    case Verdict::kSameFile: return CompareSameFile;
    case Verdict::kUnreadable:
    case Verdict::kAttributesDiffer:
    case Verdict::kTimesDiffer: return CompareSkip;
    case Verdict::kUnsure:
    case Verdict::kContentDiffers:
    case Verdict::kFailed: break;
  }
  return CompareDifferent;
}

struct Outcome {
  // Not a value of Code, whose first is 0, so an outcome that was never filled in cannot pass for
  // CompareEqual.
  int result = -1;
  PathString out;
  PathString err;
  FaultyFiles faulty;
};

// Comparisons over one file system with options a test may change between them, at the Debug
// level.
struct Comparer {
  // The comparison keeps references to `options` and `reporter`, so both are declared ahead of it:
  // members are built in the order of declaration and destroyed in reverse. The same reference
  // lets a test change `options` after construction and have the next comparison follow it.
  explicit Comparer(FileSystem& fileSystem,
                    FileComparison::BufferSource source = CompareBuffer::Create)
      : comparison(fileSystem, options, reporter, std::move(source)) {}
  CompareOptions options;
  TextReporter reporter{Debug};
  FileComparison comparison;
};

// Runs one comparison under a capture of its own, so the outcome holds the lines of this call
// alone. The names carry no folder, which makes the comparison open both files by path, and no
// stamps are asked for. The size is passed as listed and need not be the real one, which the tests
// of changed files depend on.
Outcome Compare(Comparer& comparer, const PathString& a, const PathString& b, int64_t size) {
  ConsoleCapture capture;
  Outcome outcome;
  Verdict verdict = comparer.comparison.Compare(FileName{nullptr, a}, FileName{nullptr, b}, size,
                                                nullptr, &outcome.faulty);
  EXPECT_NE(verdict, Verdict::kUnsure);
  outcome.result = CodeOf(verdict);
  outcome.out = capture.out;
  outcome.err = capture.err;
  return outcome;
}

class CompareTest : public ::testing::Test {};

// Two files "a" and "b" of equal content over the fake, changed as each case needs.
struct FakeWorld {
  // 3000 bytes fit into the first read of 65536, so a comparison here needs a single chunk of each
  // file.
  FakeWorld() {
    fake.AddFile(P("a"), Bytes(3000));
    fake.AddFile(P("b"), Bytes(3000));
  }
  FakeFileSystem fake;
  // Wraps `fake`, and the comparison below goes through the wrapper: failures armed here reach it,
  // while a test can still change files and count open ones in `fake` directly. The order of the
  // three members matters, as each refers to the one before it.
  FaultInjectingFileSystem faults{fake};
  Comparer deduplicator{faults};
};

TEST_F(CompareTest, EachRuleGivesItsCodeAndItsLine) {
  struct Case {
    const char* name;
    // Changes the fresh world before the comparison; null where the two equal files will do as
    // they are.
    std::function<void(FakeWorld&)> setUp;
    const char* a;
    const char* b;
    int result;
    const char* out;
    const char* err;
  } cases[] = {
      {"one path twice", nullptr, "a", "a", CompareDifferent, "",
       "ERROR: Same file \"a\"found as duplicate, ignoring!\n"},
      {"two names of one file", [](FakeWorld& w) { w.fake.AddHardLink(P("a"), P("c")); }, "a", "c",
       CompareSameFile, "  Files are already hard linked, skipping.\n", ""},
      {"information of the first unreadable",
       [](FakeWorld& w) { w.faults.Arm(FsCall::kGetInformation, 1, kIoError); }, "a", "b",
       CompareSkip, "Unable to read further file information, skipping.\n", ""},
      {"information of the second unreadable",
       [](FakeWorld& w) { w.faults.Arm(FsCall::kGetInformation, 2, kIoError); }, "a", "b",
       CompareSkip, "Unable to read further file information, skipping.\n", ""},
      {"/a, attribute words differ",
       [](FakeWorld& w) {
         w.deduplicator.options.matchAttributes = true;
         w.fake.Find(P("b"))->attributes = kAttributeReadOnly;
       },
       "a", "b", CompareSkip, "  Attributes of files do not match, skipping.\n", ""},
      {"/a, permission bits differ",
       [](FakeWorld& w) {
         w.deduplicator.options.matchAttributes = true;
         w.fake.Find(P("b"))->permissions = 0600;
       },
       "a", "b", CompareSkip, "  Attributes of files do not match, skipping.\n", ""},
      {"/a, owners differ",
       [](FakeWorld& w) {
         w.deduplicator.options.matchAttributes = true;
         w.fake.Find(P("b"))->owner = 1000;
       },
       "a", "b", CompareSkip, "  Attributes of files do not match, skipping.\n", ""},
      {"/a, groups differ",
       [](FakeWorld& w) {
         w.deduplicator.options.matchAttributes = true;
         w.fake.Find(P("b"))->group = 1000;
       },
       "a", "b", CompareSkip, "  Attributes of files do not match, skipping.\n", ""},
      {"attributes differ without /a",
       [](FakeWorld& w) {
         // The counterpart of the cases above: the same kinds of difference must not stop the
         // comparison when /a is off, so it goes on to the content and finds it equal.
         w.fake.Find(P("b"))->attributes = kAttributeReadOnly;
         w.fake.Find(P("b"))->owner = 1000;
       },
       "a", "b", CompareEqual, kEqual, ""},
      {"/t, times differ in the high half only",
       [](FakeWorld& w) {
         w.deduplicator.options.matchTimes = true;
         // The low 32 bits of this value are all zero, so a comparison that dropped the high half
         // of the times would take them for equal.
         w.fake.Find(P("b"))->lastWriteTime = 1ull << 32;
       },
       "a", "b", CompareSkip, "  Modification timestamps of files do not match, skipping.\n", ""},
      {"times differ without /t", [](FakeWorld& w) { w.fake.Find(P("b"))->lastWriteTime = 7; }, "a",
       "b", CompareEqual, kEqual, ""},
      {"/a /t, both differ: attributes are checked first",
       [](FakeWorld& w) {
         // Either difference would end the comparison with the same code, so only the printed line
         // shows which rule came first.
         w.deduplicator.options.matchAttributes = true;
         w.deduplicator.options.matchTimes = true;
         w.fake.Find(P("b"))->attributes = kAttributeHidden;
         w.fake.Find(P("b"))->lastWriteTime = 7;
       },
       "a", "b", CompareSkip, "  Attributes of files do not match, skipping.\n", ""},
      {"/a /t, both match",
       [](FakeWorld& w) {
         w.deduplicator.options.matchAttributes = true;
         w.deduplicator.options.matchTimes = true;
       },
       "a", "b", CompareEqual, kEqual, ""},
      {"already one file beats /a",
       [](FakeWorld& w) {
         w.deduplicator.options.matchAttributes = true;
         w.fake.AddHardLink(P("a"), P("c"));
       },
       "a", "c", CompareSameFile, "  Files are already hard linked, skipping.\n", ""},
      {"contents differ", [](FakeWorld& w) { w.fake.Find(P("b"))->content = Bytes(3000, 2); }, "a",
       "b", CompareDifferent, kDiffer, ""},
  };
  for (const Case& c : cases) {
    FakeWorld world;
    // A row with nullptr holds an empty std::function, and calling one throws.
    if (c.setUp) c.setUp(world);
    Outcome outcome = Compare(world.deduplicator, P(c.a), P(c.b), 3000);
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.out, P(c.out)) << c.name;
    EXPECT_EQ(outcome.err, P(c.err)) << c.name;
    // Every way out of a comparison must close what it opened, including those that stop before
    // the content.
    EXPECT_EQ(world.fake.openFiles(), 0) << c.name;
  }
}

TEST_F(CompareTest, AFileThatCannotBeOpenedIsNamedWithTheSystemsReasonAndFoundFaulty) {
  struct Case {
    const char* a;
    const char* b;
    bool faultyA;
    bool faultyB;
  } cases[] = {{"missing", "b", true, false}, {"a", "missing", false, true}};
  for (const Case& c : cases) {
    FakeWorld world;
    Outcome outcome = Compare(world.deduplicator, P(c.a), P(c.b), 3000);
    EXPECT_EQ(outcome.result, CompareDifferent) << c.a << c.b;
    EXPECT_EQ(outcome.err, OpenError(P("missing"), 2)) << c.a << c.b;  // ENOENT, as the fake has it
    // Only the file that failed to open may be marked: the search would otherwise give up on a
    // good one.
    EXPECT_EQ(outcome.faulty.a, c.faultyA) << c.a << c.b;
    EXPECT_EQ(outcome.faulty.b, c.faultyB) << c.a << c.b;
    EXPECT_EQ(world.fake.openFiles(), 0) << c.a << c.b;
  }
  // A file the open refuses for a reason of the system's, as one that another program holds.
  FakeWorld world;
  world.faults.ArmPath(FsCall::kOpenRead, P("b"), 13);
  EXPECT_EQ(Compare(world.deduplicator, P("a"), P("b"), 3000).err, OpenError(P("b"), 13));
}

TEST_F(CompareTest, OnePathTwiceOpensNothing) {
  FakeWorld world;
  Compare(world.deduplicator, P("a"), P("a"), 3000);
  // The result of this case is in the table of rules; here the count shows that the rule acts
  // before either file is touched.
  EXPECT_EQ(world.faults.calls(FsCall::kOpenRead), 0);
}

// The listed size is what the scan saw; the files may have changed since.
TEST_F(CompareTest, FilesThatChangedSinceTheScanAreEqualOnlyToTheirLastByte) {
  // Long enough for the first read, one whole later read and 100 bytes more, 4259940 in all.
  // substr cuts a count that is too large without complaint, so a new row that needs a longer
  // prefix must lengthen this too; the longest now takes 10 of the spare bytes.
  const std::string base = Bytes(kFirst + kChunk + 100);
  auto Head = [&base](int64_t count) { return base.substr(0, static_cast<size_t>(count)); };
  // Growth counts as a fault only when it goes beyond the chunk that reaches the listed size.
  // Listed as 70000 and now 80000 bytes long, both files give 14464 bytes to the second read, all
  // of which are compared, so they can be equal. Listed as 65536 and now 65538, the first read
  // already reaches the listed size, the two extra bytes lie outside it, and the files are faulty
  // whatever those bytes are.
  struct Case {
    const char* name;
    int64_t listed;
    std::string a;
    std::string b;
    int result;
    const char* out;
    const char* faulty;  // the files found not as listed, each named by its line
  } cases[] = {
      {"the first shrank", 100000, Head(70000), Head(100000), CompareDifferent, "", "a"},
      {"the second is empty now", 100000, Head(100000), "", CompareDifferent, "", "b"},
      {"both shrank alike: each comes up short", 100000, Head(70000), Head(70000), CompareDifferent,
       "", "ab"},
      {"both end in the first chunk, their bytes differing", 4096, "1\n", "0\n", CompareDifferent,
       "", "ab"},
      {"both end in the first chunk, their bytes alike", 4096, "1\n", "1\n", CompareDifferent, "",
       "ab"},
      {"the first ends in the first chunk", 4096, "1\n", Head(4096), CompareDifferent, "", "a"},
      {"both grew alike within the chunk", 70000, Head(80000), Head(80000), CompareEqual, kEqual,
       ""},
      {"both grew, differing past the listed size", 70000, Head(80000),
       WithLastByteChanged(Head(80000)), CompareDifferent, kDiffer, ""},
      {"only the second grew", 70000, Head(70000), Head(80000), CompareDifferent, "", "b"},
      {"listed size ends with the first chunk, unchanged", kFirst, Head(kFirst), Head(kFirst),
       CompareEqual, kEqual, ""},
      {"listed size ends with the first chunk, the second grew", kFirst, Head(kFirst),
       Head(kFirst + 10), CompareDifferent, "", "b"},
      {"listed size ends with a later chunk, the first grew", kFirst + kChunk,
       Head(kFirst + kChunk + 1), Head(kFirst + kChunk), CompareDifferent, "", "a"},
      {"listed size ends with the first chunk, both grew and differ", kFirst, Head(kFirst) + "xy",
       Head(kFirst) + "xz", CompareDifferent, "", "ab"},
      {"both grew past the chunk that reached the listed size", 70000, Head(kFirst + kChunk + 10),
       Head(kFirst + kChunk + 10), CompareDifferent, "", "ab"},
      {"last byte differs after the first and a whole chunk", kFirst + kChunk + 1,
       Head(kFirst + kChunk + 1), WithLastByteChanged(Head(kFirst + kChunk + 1)), CompareDifferent,
       kDiffer, ""},
      {"equal after the first and a whole chunk", kFirst + kChunk + 1, Head(kFirst + kChunk + 1),
       Head(kFirst + kChunk + 1), CompareEqual, kEqual, ""},
  };
  for (const Case& c : cases) {
    FakeFileSystem fake;
    fake.AddFile(P("a"), c.a);
    fake.AddFile(P("b"), c.b);
    Comparer deduplicator(fake);
    Outcome outcome = Compare(deduplicator, P("a"), P("b"), c.listed);
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.out, P(c.out)) << c.name;
    const PathString faulty = P(c.faulty);
    PathString err;
    // Each letter of `faulty` is also the name of a file, so "ab" stands for two lines, that of
    // "a" first.
    for (PathChar file : faulty) err += LengthError(PathString(1, file));
    EXPECT_EQ(outcome.err, err) << c.name;
    EXPECT_EQ(outcome.faulty.a, faulty.find('a') != PathString::npos) << c.name;
    EXPECT_EQ(outcome.faulty.b, faulty.find('b') != PathString::npos) << c.name;
    EXPECT_EQ(fake.openFiles(), 0) << c.name;
  }
}

TEST_F(CompareTest, AReadThatFailsPartWayNamesItsFile) {
  const std::string content = Bytes(kFirst + kChunk + 1);
  // Reads in order: A, B (first chunk), B, A (second), A, B (third).
  for (int failingRead = 1; failingRead <= 6; ++failingRead) {
    FakeFileSystem fake;
    fake.AddFile(P("a"), content);
    fake.AddFile(P("b"), content);
    FaultInjectingFileSystem faults(fake);
    // The number picks the one read that fails, counted over both files together.
    faults.Arm(FsCall::kRead, failingRead, kIoError);
    Comparer deduplicator(faults);
    Outcome outcome = Compare(deduplicator, P("a"), P("b"), kFirst + kChunk + 1);
    EXPECT_EQ(outcome.result, CompareDifferent) << failingRead;
    // The files swap places at every chunk, so reads 1, 4 and 5 are for "a" and reads 2, 3 and 6
    // for "b". Only the file whose read failed may be named and marked, even when the other had
    // not yet been read for that chunk.
    const bool failedA = failingRead == 1 || failingRead == 4 || failingRead == 5;
    EXPECT_EQ(outcome.err, LengthError(P(failedA ? "a" : "b"))) << failingRead;
    EXPECT_EQ(outcome.faulty.a, failedA) << failingRead;
    EXPECT_EQ(outcome.faulty.b, !failedA) << failingRead;
    EXPECT_EQ(fake.openFiles(), 0) << failingRead;
  }
}

// Records which file each read was for and how much it asked for.
class ReadRecordingFileSystem : public FakeFileSystem {
 public:
  uint32_t Read(FileHandle file, void* buffer, uint32_t count) override {
    // Notes the bytes asked for, before the read is done, so a short read at the end of a file
    // still appears with its full count.
    reads.push_back({file, count});
    return FakeFileSystem::Read(file, buffer, count);
  }
  std::vector<std::pair<FileHandle, uint32_t>> reads;
};

TEST_F(CompareTest, FilesAreReadInStepWithTheFirstFileReadFirstEveryOtherChunk) {
  ReadRecordingFileSystem fake;
  // Makes four chunks of each file: 65536 bytes, twice 4194304, and a last one of a single byte.
  const std::string content = Bytes(kFirst + 2 * kChunk + 1);
  fake.AddFile(P("a"), content);
  fake.AddFile(P("b"), content);
  Comparer deduplicator(fake);
  ASSERT_EQ(Compare(deduplicator, P("a"), P("b"), kFirst + 2 * kChunk + 1).result, CompareEqual);
  // The test relies on the fake numbering its handles from 0 in the order of opening.
  const FileHandle a = 0;  // opened first
  const FileHandle b = 1;
  const uint32_t first = kFirst;
  const uint32_t chunk = kChunk;
  // The pairs of reads run a b, b a, a b, b a, so two neighbouring reads at each change of chunk
  // are for the same file. The last pair asks for a whole chunk though one byte is left, and the
  // exact match also rules out any further read to look for the end.
  std::vector<std::pair<FileHandle, uint32_t>> expected{{a, first}, {b, first}, {b, chunk},
                                                        {a, chunk}, {a, chunk}, {b, chunk},
                                                        {b, chunk}, {a, chunk}};
  EXPECT_EQ(fake.reads, expected);
}

TEST_F(CompareTest, BuffersAreMadeByTheFirstComparisonThatReadsAndKept) {
  FakeWorld world;
  world.fake.AddHardLink(P("a"), P("c"));
  Comparer& deduplicator = world.deduplicator;
  // Two names of one file are settled by their facts, before any content is read, so no buffer may
  // exist after this.
  Compare(deduplicator, P("a"), P("c"), 3000);
  EXPECT_EQ(deduplicator.comparison.bufferA(), nullptr);
  EXPECT_EQ(deduplicator.comparison.bufferB(), nullptr);

  ASSERT_EQ(Compare(deduplicator, P("a"), P("b"), 3000).result, CompareEqual);
  // Asserted rather than expected, because the lines below read through both pointers.
  ASSERT_NE(deduplicator.comparison.bufferA(), nullptr);
  ASSERT_NE(deduplicator.comparison.bufferB(), nullptr);
  const CompareBuffer* bufferA = deduplicator.comparison.bufferA();
  const CompareBuffer* bufferB = deduplicator.comparison.bufferB();
  EXPECT_EQ(bufferA->size(), kCompareBufferSize);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bufferA->data()) % kReadAlignment, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(bufferB->data()) % kReadAlignment, 0u);

  // With the files swapped the buffers must stay the same objects: they belong to the comparison
  // and not to a file.
  ASSERT_EQ(Compare(deduplicator, P("b"), P("a"), 3000).result, CompareEqual);
  EXPECT_EQ(deduplicator.comparison.bufferA(), bufferA);
  EXPECT_EQ(deduplicator.comparison.bufferB(), bufferB);
}

TEST_F(CompareTest, ABufferThatCannotBeObtainedEndsThisComparisonOnly) {
  FakeWorld world;
  int failures = 1;
  // Fails the first request only: `failures` is 1 then and 0 at the next, which goes to the real
  // source. It is captured by reference and so has to outlive the comparer.
  Comparer comparer(world.faults, [&failures](size_t size, size_t alignment) {
    return failures-- > 0 ? nullptr : CompareBuffer::Create(size, alignment);
  });
  Outcome failed = Compare(comparer, P("a"), P("b"), 3000);
  EXPECT_EQ(failed.result, CompareDifferent);
  EXPECT_EQ(failed.out, P(""));
  EXPECT_EQ(failed.err, P("ERROR: Unable to obtain memory for file comparison\n"));
  EXPECT_EQ(world.fake.openFiles(), 0);
  // Both files were open by then, but without both buffers nothing may be read.
  EXPECT_EQ(world.faults.calls(FsCall::kRead), 0);

  // The failure must not be remembered: a buffer that is still null is asked for again.
  EXPECT_EQ(Compare(comparer, P("a"), P("b"), 3000).result, CompareEqual);
}

// The same rules over the platform's own file system, in a temporary folder.
class CompareFilesOnDiskTest : public CompareTest {
 protected:
  void SetUp() override {
    CompareTest::SetUp();
    folder_ = std::filesystem::temp_directory_path() /
              ("ostrabel-compare-" + std::to_string(std::random_device()()));
    // create_directory returns false when the folder exists already, so a name that is taken fails
    // the test before its body runs.
    ASSERT_TRUE(std::filesystem::create_directory(folder_));
  }
  void TearDown() override {
    // Windows refuses to delete a read-only file.
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
    std::filesystem::remove_all(folder_);
    CompareTest::TearDown();
  }

  std::filesystem::path At(const char* name) const { return folder_ / name; }
  PathString Path(const char* name) const { return At(name).native(); }
  // Binary mode keeps Windows from writing each newline byte as two, which would make the file
  // longer than the size the tests list. The stream is a temporary, so the file is flushed and
  // closed by the end of the statement, before any comparison opens it.
  void Write(const char* name, const std::string& content) const {
    std::ofstream(At(name), std::ios::binary) << content;
  }

  // Declared ahead of the comparer, which holds a reference to the file system and must be
  // destroyed first.
  std::unique_ptr<FileSystem> system_ = CreateSystemFileSystem();
  Comparer deduplicator_{*system_};

 private:
  std::filesystem::path folder_;
};

TEST_F(CompareFilesOnDiskTest, EachRuleGivesItsCode) {
  const std::string content = Bytes(kFirst + kChunk + 1);
  Write("a", content);
  Write("b", content);
  // The changed byte is the only one in the third chunk, so it is found only if the reads go on to
  // the very end.
  Write("last-byte", WithLastByteChanged(content));
  std::filesystem::create_hard_link(At("a"), At("a-link"));
  const int64_t size = kFirst + kChunk + 1;

  EXPECT_EQ(Compare(deduplicator_, Path("a"), Path("b"), size).out, P(kEqual));
  EXPECT_EQ(Compare(deduplicator_, Path("a"), Path("last-byte"), size).out, P(kDiffer));
  Outcome linked = Compare(deduplicator_, Path("a"), Path("a-link"), size);
  EXPECT_EQ(linked.result, CompareSameFile);
  EXPECT_EQ(linked.out, P("  Files are already hard linked, skipping.\n"));
  EXPECT_EQ(Compare(deduplicator_, Path("a"), Path("a"), size).result, CompareDifferent);
  Outcome missing = Compare(deduplicator_, Path("a"), Path("missing"), size);
  EXPECT_EQ(missing.result, CompareDifferent);
  // "File not found" is 2 both as errno and as a Windows error code, so one expectation serves
  // either platform.
  EXPECT_EQ(missing.err, OpenError(Path("missing"), 2));

  // Grown since the scan, where the listed size ends with the first chunk.
  Write("grown", content.substr(0, kFirst) + "more");
  Write("head", content.substr(0, kFirst));
  // "grown" is 65540 bytes long and "head" 65536, as listed. The bytes they share are equal, so
  // only the growth can part them, and only "grown" may be named.
  Outcome grown = Compare(deduplicator_, Path("head"), Path("grown"), kFirst);
  EXPECT_EQ(grown.result, CompareDifferent);
  EXPECT_EQ(grown.err, LengthError(Path("grown")));
}

TEST_F(CompareFilesOnDiskTest, TimesAndPermissionsCountOnlyWhenAsked) {
  Write("a", Bytes(5000));
  Write("b", Bytes(5000));
  // Both times are set here, a second apart: the C++ library may keep whole seconds only (MinGW's
  // does), while the file keeps finer ones. The fake covers a difference in either half.
  const auto time = std::filesystem::last_write_time(At("a"));
  // Writes the file's own time back so that it loses any part the library cannot set. Otherwise
  // "b", given the same value further down, could still differ from "a" in that finer part.
  std::filesystem::last_write_time(At("a"), time);
  std::filesystem::last_write_time(At("b"), time + std::chrono::seconds(1));
  std::filesystem::permissions(At("b"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);

  // Times and permissions both differ here, yet with neither option set only the content counts.
  EXPECT_EQ(Compare(deduplicator_, Path("a"), Path("b"), 5000).result, CompareEqual);
  deduplicator_.options.matchTimes = true;
  EXPECT_EQ(Compare(deduplicator_, Path("a"), Path("b"), 5000).out,
            P("  Modification timestamps of files do not match, skipping.\n"));
  // With the times alike again /t has nothing to object to, so the last comparison below can fail
  // only by the permissions, once /a is on as well.
  std::filesystem::last_write_time(At("b"), time);
  EXPECT_EQ(Compare(deduplicator_, Path("a"), Path("b"), 5000).result, CompareEqual);
  deduplicator_.options.matchAttributes = true;
  EXPECT_EQ(Compare(deduplicator_, Path("a"), Path("b"), 5000).out,
            P("  Attributes of files do not match, skipping.\n"));
}

}  // namespace
}  // namespace ostrabel
