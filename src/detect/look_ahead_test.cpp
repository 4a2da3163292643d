// The duplicate search with and without the look-ahead must print the same lines, find the same
// pairs in the same order and report the same errors, at every level; the look-ahead only spares
// opens and reads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "console/console.h"
#include "detect/looks.h"
#include "fake_file_system.h"
#include "fault_injection.h"
#include "run_harness.h"
#include "search_world.h"
#include "test_bytes.h"

namespace ostrabel {
namespace {

PathString P(const std::string& text) { return Widen(text.c_str()); }

std::string Changed(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
  return bytes;
}

using Pair = std::tuple<PathString, PathString, int64_t>;

struct Outcome {
  PathString out;
  PathString err;
  std::vector<Pair> pairs;
  int opens = 0;
};

// A layer whose batches of reads are made as a layer of the kernel's own may make them: each
// chain on its own, the chains in the reverse of their order; and, on cue, with the read of a
// chain that opened `shortName` answered with fewer bytes than the file gives, or the open of
// `refusedName` refused, while the other chains of the batch are made as asked.
class BatchEngine : public FaultInjectingFileSystem {
 public:
  explicit BatchEngine(FileSystem& inner) : FaultInjectingFileSystem(inner) {}

  void ReadBatch(const ReadRequest* requests, ReadAnswer* answers, size_t count) override {
    std::vector<size_t> begins;
    for (size_t i = 0; i < count; ++i) {
      if (i == 0 || requests[i].step == ReadStep::kOpen || requests[i].file != kInvalidReading) {
        begins.push_back(i);
      }
    }
    for (size_t c = begins.size(); c-- > 0;) {
      const size_t begin = begins[c];
      const size_t end = c + 1 < begins.size() ? begins[c + 1] : count;
      const ReadRequest& first = requests[begin];
      const bool named = first.step == ReadStep::kOpen;
      bool onShort = named && *first.name == shortName;
      if (!named) {
        std::lock_guard<std::mutex> lock(mutex);
        onShort = shortFiles.count(first.file) != 0;
      }
      if (named && *first.name == refusedName) {
        for (size_t i = begin; i < end; ++i) {
          answers[i] = ReadAnswer();
          answers[i].error = i == begin ? ErrorCodeOf(FsError::kAccessDenied) : kErrorNotMade;
        }
        continue;
      }
      FaultInjectingFileSystem::ReadBatch(requests + begin, answers + begin, end - begin);
      if (named && onShort && answers[begin].file != kInvalidReading) {
        std::lock_guard<std::mutex> lock(mutex);
        shortFiles.insert(answers[begin].file);
      }
      if (onShort) {
        for (size_t i = begin; i < end; ++i) {
          if (requests[i].step == ReadStep::kRead && answers[i].count > 0) --answers[i].count;
        }
      }
    }
    ++batches;
  }

  PathString shortName;
  PathString refusedName;
  std::atomic<int> batches{0};

 private:
  // The files kept open that a chain on `shortName` opened.
  std::mutex mutex;
  std::set<ReadingHandle> shortFiles;
};

// A search over the fake: `build` adds the files and fills the list, `arm` arms faults.
struct Scenario {
  using Build = std::function<void(FakeFileSystem&, FileList&)>;
  using Arm = std::function<void(FaultInjectingFileSystem&)>;
  Scenario(const char* name, Build build, Arm arm = nullptr, bool matchAttributes = false,
           bool matchTimes = false)
      : name(name),
        build(std::move(build)),
        arm(std::move(arm)),
        matchAttributes(matchAttributes),
        matchTimes(matchTimes) {}

  const char* name;
  Build build;
  Arm arm;
  bool matchAttributes;
  bool matchTimes;
};

Outcome Search(const Scenario& scenario, bool lookAhead, int32_t level, uint32_t processors,
               bool placesFirst = false, bool chainsInReverse = false) {
  FakeFileSystem fake;
  fake.lookAhead = lookAhead;
  fake.processors = processors;
  // The batches made one request after another, as the layer makes them where it has nothing
  // better, or each chain on its own in the reverse order.
  std::unique_ptr<FaultInjectingFileSystem> layer =
      chainsInReverse ? std::make_unique<BatchEngine>(fake)
                      : std::make_unique<FaultInjectingFileSystem>(fake);
  FaultInjectingFileSystem& faults = *layer;
  SearchWorld deduplicator(faults, level);
  deduplicator.options.placesFirst = placesFirst;
  deduplicator.options.compare.matchAttributes = scenario.matchAttributes;
  deduplicator.options.compare.matchTimes = scenario.matchTimes;
  scenario.build(fake, deduplicator.fileList);
  if (scenario.arm) scenario.arm(faults);
  Outcome outcome;
  {
    ConsoleCapture capture;
    deduplicator.FindDuplicates();
    outcome.out = capture.out;
    outcome.err = capture.err;
  }
  PathBuffer keep;
  PathBuffer replace;
  int64_t size = 0;
  while (deduplicator.pairList.PeekNext(&keep, &replace, &size)) {
    outcome.pairs.emplace_back(keep.str(), replace.str(), size);
  }
  outcome.opens = faults.calls(FsCall::kOpenRead);
  EXPECT_EQ(fake.openFiles(), 0) << scenario.name;
  return outcome;
}

// Whether the scan's listings describe the files, as the POSIX layer's do, or not, as the
// Windows layer's.
bool describedListings = false;

// Lists the file `name` of the fake with `size`, as the scan would have found it.
void List(FakeFileSystem& fake, FileList& list, const std::string& name, int64_t size) {
  DirectoryEntry entry;
  const FakeFileSystem::Data* data = fake.Find(P(name));
  entry.described = describedListings;
  entry.identity = FileIdentity{1, data->index};
  entry.lastWriteTime = data->lastWriteTime;
  entry.changeTime = data->changeTime;
  list.Add(nullptr, P(name), size, &entry);
}

// Adds files to the fake and lists them, each with its present size.
void AddAndList(FakeFileSystem& fake, FileList& list,
                const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, content] : files) {
    fake.AddFile(P(name), content);
    List(fake, list, name, static_cast<int64_t>(content.size()));
  }
}

// Makes the files `names` of the fake share their data, as /c leaves copies.
void Share(FakeFileSystem& fake, const std::vector<std::string>& names) {
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      if (a != b) fake.Find(P(a))->sharesWith.insert(fake.Find(P(b))->index);
    }
  }
}

// A rule for the reads of the fake: the first open of `file` waits until `after` has been
// opened, on another thread, and then `change` is made, when there is one.
struct ReadRule {
  std::string file;
  std::string after;
  std::function<void(FakeFileSystem&)> change;
};

// Makes the fake's reads keep `rules`. A wait gives up after a few seconds, as where no other
// thread reads: the outcome must be the same in any order, only the order asked for is then
// not tested.
void OrderReads(FakeFileSystem& fake, std::vector<ReadRule> rules) {
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    std::set<PathString> seen;
  };
  auto state = std::make_shared<State>();
  fake.beforeOpenReading = [&fake, state, rules](const PathString& path) {
    std::unique_lock<std::mutex> lock(state->mutex);
    const bool first = state->seen.insert(path).second;
    state->opened.notify_all();
    for (const ReadRule& rule : rules) {
      if (!first || P(rule.file) != path) continue;
      state->opened.wait_for(lock, std::chrono::seconds(5),
                             [&] { return state->seen.count(P(rule.after)) != 0; });
      if (rule.change) rule.change(fake);
    }
  };
}

constexpr size_t kFirstChunk = 65536;
constexpr size_t kChunk = 4194304;

std::vector<Scenario> Scenarios() {
  const std::string base = Bytes(9000, 1);
  return {
      {"one size, differing at the start, the middle or the end, two copies",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list,
                    {{"a", Changed(base, 0)},
                     {"b", Changed(base, 4500)},
                     {"c", base},
                     {"d", Changed(base, 8999)},
                     {"e", base},
                     {"f", Changed(base, 100)},
                     {"g", base},
                     {"other", Bytes(5000, 2)}});
       }},
      {"names of one file and a copy",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"f1", base}, {"x", Changed(base, 1)}});
         fake.AddHardLink(P("f1"), P("f2"));
         List(fake, list, "f2", 9000);
         AddAndList(fake, list, {{"f3", base}});
       }},
      {"a folder listed twice",
       [base](FakeFileSystem& fake, FileList& list) {
         fake.AddFile(P("a"), base);
         fake.AddFile(P("b"), base);
         fake.AddFile(P("c"), Changed(base, 7));
         fake.AddFile(P("u"), Bytes(3000, 3));
         for (int pass = 0; pass < 2; ++pass) {
           for (const char* name : {"a", "c", "b", "u"}) {
             List(fake, list, name, static_cast<int64_t>(fake.Find(P(name))->content.size()));
           }
         }
       }},
      {"/a: the attributes of a copy differ",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"x", Changed(base, 3)}, {"b", base}, {"c", base}});
         fake.Find(P("b"))->permissions = 0600;
       },
       nullptr, true, false},
      {"/t: the times of a differing file differ",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"x", Changed(base, 3)}});
         fake.AddFile(P("y"), Changed(base, 4));
         fake.Find(P("y"))->lastWriteTime = 7;
         List(fake, list, "y", 9000);
         AddAndList(fake, list, {{"b", base}});
       },
       nullptr, false, true},
      {"/a /t: equal attributes and times",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"x", Changed(base, 3)}, {"b", base}});
       },
       nullptr, true, true},
      {"an earlier file that cannot be opened, and a later one",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(
             fake, list,
             {{"locked", base}, {"a", Changed(base, 5)}, {"b", base}, {"late", base}, {"c", base}});
       },
       [](FaultInjectingFileSystem& faults) {
         faults.ArmPath(FsCall::kOpenRead, P("locked"), 13);
         faults.ArmPath(FsCall::kOpenRead, P("late"), 13);
       }},
      {"a file whose look fails but which opens later",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"x", Changed(base, 9)}, {"b", base}});
       },
       [](FaultInjectingFileSystem& faults) {
         faults.ArmPath(FsCall::kBatchOpen, P("x"), 5);
         faults.ArmPath(FsCall::kBatchOpen, P("b"), 5);
       }},
      {"pairs whose comparison ahead fails",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"b", base}, {"c", base}});
       },
       // The reads after the three samples and the three reads that split them into classes.
       [](FaultInjectingFileSystem& faults) { faults.Arm(FsCall::kBatchRead, 10, 5); }},
      {"larger files whose first bytes agree, the read of one's last bytes failing",
       [](FakeFileSystem& fake, FileList& list) {
         const std::string large = Bytes(kWholeSize + 9000, 12);
         AddAndList(fake, list,
                    {{"a", large}, {"x", Changed(large, large.size() - 1)}, {"b", large}});
       },
       // The three looks read the first bytes; the fifth read is of the last bytes of the second
       // file of the three.
       [](FaultInjectingFileSystem& faults) { faults.Arm(FsCall::kBatchRead, 5, 5); }},
      {"file information that cannot be read",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"x", Changed(base, 3)}, {"b", base}});
       },
       [](FaultInjectingFileSystem& faults) { faults.Arm(FsCall::kGetInformation, 2, 5); }},
      {"files that grew or shrank after the scan",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"x", Changed(base, 3)}});
         fake.AddFile(P("grew"), base + "more");
         List(fake, list, "grew", 9000);
         fake.AddFile(P("shrank"), base.substr(0, 8000));
         List(fake, list, "shrank", 9000);
         AddAndList(fake, list, {{"b", base}});
       }},
      {"one size, the same first and last bytes, a few contents that differ in the middle",
       [](FakeFileSystem& fake, FileList& list) {
         const std::string whole = Bytes(30000, 6);
         for (int i = 0; i < 12; ++i) {
           std::string name = "m" + std::to_string(i);
           AddAndList(fake, list, {{name, i % 4 == 0 ? whole : Changed(whole, 9000 + i % 4)}});
         }
       }},
      {"a file that grew past a chunk's end after the scan",
       [](FakeFileSystem& fake, FileList& list) {
         const std::string whole = Bytes(kFirstChunk + kChunk, 4);
         AddAndList(fake, list, {{"a", whole}});
         fake.AddFile(P("grew"), whole + "tail");
         List(fake, list, "grew", static_cast<int64_t>(whole.size()));
         AddAndList(fake, list, {{"b", whole}, {"c", Changed(whole, kFirstChunk + 10)}});
       }},
      {"copies that share their data, one that changed since, a fresh copy and a file alone",
       [](FakeFileSystem& fake, FileList& list) {
         const std::string whole = Bytes(40000, 8);
         AddAndList(fake, list,
                    {{"s1", whole},
                     {"s2", whole},
                     {"fresh", whole},
                     {"s3", whole},
                     {"other", Changed(whole, 20000)},
                     {"t1", Bytes(50000, 9)},
                     {"t2", Bytes(50000, 9)}});
         Share(fake, {"s1", "s2", "s3"});
         Share(fake, {"t1", "t2"});
         fake.Write(P("s3"), Changed(whole, 3));
         List(fake, list, "s3", 40000);
       }},
      {"copies read whole: five, another name of one and one listed twice among them",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"x", Changed(base, 2)}, {"b", base}, {"c", base}});
         fake.AddHardLink(P("b"), P("b2"));
         List(fake, list, "b2", 9000);
         AddAndList(fake, list, {{"d", base}, {"y", Changed(base, 2)}});
         List(fake, list, "c", 9000);
         AddAndList(fake, list, {{"e", base}});
       }},
      {"an earlier copy that cannot be opened, or read, when a later one is compared with it",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list,
                    {{"a", base},
                     {"x", Changed(base, 2)},
                     {"b", base},
                     {"y", Changed(base, 3)},
                     {"c", base}});
         // Too many of one size to be looked at together.
         for (int i = 0; i < 12; ++i) {
           AddAndList(fake, list, {{"o" + std::to_string(i), Changed(base, 10 + i)}});
         }
       },
       // The fourth open is of a, for b's look; the sixth read is of b, for c's.
       [](FaultInjectingFileSystem& faults) {
         faults.Arm(FsCall::kBatchOpen, 4, 5);
         faults.Arm(FsCall::kBatchRead, 6, 5);
       }},
      {"copies looked at together: one that cannot be opened, one that cannot be read, and one "
       "another file has replaced since the scan",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list,
                    {{"a", base},
                     {"b", base},
                     {"x", Changed(base, 2)},
                     {"c", base},
                     {"d", base},
                     {"e", base}});
         fake.AddFile(P("d"), base);
       },
       // The second open is of b, the third read of c.
       [](FaultInjectingFileSystem& faults) {
         faults.Arm(FsCall::kBatchOpen, 2, 5);
         faults.Arm(FsCall::kBatchRead, 3, 5);
       }},
      {"files looked at together whose samples agree: copies, one that differs from them in "
       "the middle, a copy that cannot be described and one whose middle cannot be read, one that "
       "grew, and one another file has replaced since the scan",
       [](FakeFileSystem& fake, FileList& list) {
         const std::string whole = Bytes(16500, 16);
         AddAndList(fake, list,
                    {{"a", whole},
                     {"b", whole},
                     {"m", Changed(whole, 8000)},
                     {"c", whole},
                     {"u", Changed(whole, 0)}});
         fake.AddFile(P("grew"), whole + "x");
         List(fake, list, "grew", 16500);
         AddAndList(fake, list, {{"r", whole}});
         fake.AddFile(P("r"), whole);
       },
       // Where the listings describe the files, each is sampled in two reads, and each whose
       // sample agrees is then described and read on: b is not described, and m's middle, the
       // sixteenth read, is not read. Where they describe nothing, the files are described as
       // they are opened, grew is not read, and the sixteenth read is c's middle.
       [](FaultInjectingFileSystem& faults) {
         faults.Arm(FsCall::kBatchDescribe, 2, 5);
         faults.Arm(FsCall::kBatchRead, 16, 5);
       }},
      {"/a: copies read whole whose attributes differ in turn",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"b", base}, {"c", base}, {"d", base}, {"e", base}});
         fake.Find(P("b"))->permissions = 0600;
         fake.Find(P("d"))->permissions = 0600;
       },
       nullptr, true, false},
      {"/t: copies read whole whose times differ in turn",
       [base](FakeFileSystem& fake, FileList& list) {
         AddAndList(fake, list, {{"a", base}, {"b", base}, {"c", base}});
         fake.AddFile(P("d"), base);
         fake.Find(P("d"))->lastWriteTime = 9;
         List(fake, list, "d", 9000);
         AddAndList(fake, list, {{"e", base}});
         fake.Find(P("b"))->lastWriteTime = 9;
       },
       nullptr, false, true},
      // Runs of neighbours, each looked at by a thread of its own: the first waits at f105 until
      // the other has looked at f140 and f141, copies of f105 and f106; then f141 changes.
      {"copies looked at on two threads, the later first, and one that changed in between",
       [base](FakeFileSystem& fake, FileList& list) {
         fake.processors = 2;
         for (int i = 0; i < 70; ++i) {
           std::string content = Changed(base, i);
           if (i == 20) content = Changed(base, 10);
           if (i == 40) content = Changed(base, 5);
           if (i == 41) content = Changed(base, 6);
           AddAndList(fake, list, {{"f" + std::to_string(100 + i), content}});
         }
         OrderReads(fake, {{"f105", "f142", nullptr},
                           {"f106", "f142", [base](FakeFileSystem& changed) {
                              changed.Write(P("f141"), Changed(Changed(base, 6), 4000));
                            }}});
       }},
      {"a copy that shares its data and cannot be opened when it is looked at again",
       [](FakeFileSystem& fake, FileList& list) {
         // Too large to be looked at together.
         const std::string whole = Bytes(80000, 12);
         AddAndList(fake, list, {{"a1", whole}, {"a2", whole}, {"a3", whole}});
         Share(fake, {"a1", "a2"});
       },
       // Places first: the looks of a1, a2, a3, then a2 read for its sample as a3 shares no
       // place; samples first: a2 in the comparison ahead of a1 and a2.
       [](FaultInjectingFileSystem& faults) { faults.Arm(FsCall::kBatchOpen, 5, 5); }},
      // The comparisons ahead take a run of copies side by side, eight files at a time.
      {"a run of copies longer than one part, one of them unreadable part way",
       [](FakeFileSystem& fake, FileList& list) {
         const std::string whole = Bytes(40000, 14);
         for (int i = 0; i < 12; ++i) AddAndList(fake, list, {{"c" + std::to_string(i), whole}});
         AddAndList(fake, list, {{"x", Changed(whole, 20000)}});
       },
       // After two reads of each sample and one of each middle, the third file's first read of
       // the comparisons ahead.
       [](FaultInjectingFileSystem& faults) {
         faults.Arm(FsCall::kBatchRead, 13 * 2 + 13 + 3, 5);
       }},
      // Their samples are of their last bytes alone; the smaller are looked at together.
      {"two files of each size: equal, differing first, differing last, grown, shrunk",
       [](FakeFileSystem& fake, FileList& list) {
         for (size_t size : {20000, 70000}) {
           const std::string whole = Bytes(size, 15);
           for (int i = 0; i < 5; ++i) {
             const std::string content = whole.substr(0, whole.size() - 500 * i);
             const std::string later[] = {content, Changed(content, 0),
                                          Changed(content, content.size() - 1), content + "more",
                                          content.substr(0, content.size() - 1)};
             const std::string name = std::to_string(size) + "-" + std::to_string(i);
             AddAndList(fake, list, {{"first" + name, content}});
             fake.AddFile(P("later" + name), later[i]);
             List(fake, list, "later" + name, static_cast<int64_t>(content.size()));
           }
         }
       }},
      // Where the listings describe nothing, its looks describe a file: one listed twice that
      // another file replaces between its two looks has two identities and two digests, and
      // only its path ties the two; the search's comparison still finds one path twice.
      {"a file listed twice, replaced between its two looks",
       [](FakeFileSystem& fake, FileList& list) {
         const std::string bytes = Bytes(3000, 5);
         AddAndList(fake, list, {{"p", bytes}, {"x", Changed(bytes, 7)}});
         List(fake, list, "p", 3000);
         if (!fake.lookAhead) return;
         auto opens = std::make_shared<int>(0);
         fake.beforeOpenReading = [&fake, opens, bytes](const PathString& path) {
           if (path == P("p") && ++*opens == 2) fake.AddFile(P("p"), Changed(bytes, 9));
         };
       }},
      // More files of one size than are paired each with each: their keys are sorted.
      {"many files of one size listed twice, with copies and names of one file",
       [base](FakeFileSystem& fake, FileList& list) {
         for (int i = 0; i < 12; ++i) {
           fake.AddFile(P("n" + std::to_string(i)), i % 3 == 0 ? base : Changed(base, i));
         }
         fake.AddHardLink(P("n1"), P("link"));
         for (int pass = 0; pass < 2; ++pass) {
           for (int i = 0; i < 12; ++i) List(fake, list, "n" + std::to_string(i), 9000);
           List(fake, list, "link", 9000);
         }
       }},
  };
}

TEST(LookAheadTest, FactsAndReadingPrintTheSameAtEveryLevel) {
  for (bool described : {false, true}) {
    describedListings = described;
    for (const Scenario& scenario : Scenarios()) {
      for (int32_t level : {Debug, Verbose, Normal, Quiet}) {
        Outcome reading = Search(scenario, false, level, 1);
        SCOPED_TRACE(std::string(scenario.name) + ", level " + std::to_string(level) +
                     (described ? ", described listings" : ""));
        for (bool placesFirst : {false, true}) {
          Outcome facts = Search(scenario, true, level, 1, placesFirst);
          SCOPED_TRACE(placesFirst ? "places first" : "samples first");
          EXPECT_EQ(facts.out, reading.out);
          EXPECT_EQ(facts.err, reading.err);
          EXPECT_EQ(facts.pairs, reading.pairs);
          EXPECT_LE(facts.opens, reading.opens);
        }
      }
    }
  }
  describedListings = false;
}

TEST(LookAheadTest, ComparisonsTheFactsSettleNeedNoOpen) {
  const std::string base = Bytes(9000, 1);
  Scenario scenario{"differing at the start or the end, three copies",
                    [base](FakeFileSystem& fake, FileList& list) {
                      AddAndList(fake, list,
                                 {{"a", Changed(base, 0)},
                                  {"c", base},
                                  {"d", Changed(base, 8999)},
                                  {"e", base},
                                  {"f", Changed(base, 100)},
                                  {"g", base}});
                    }};
  for (int32_t level : {Debug, Normal}) {
    Outcome reading = Search(scenario, false, level, 1);
    Outcome facts = Search(scenario, true, level, 1);
    // Only the equal pairs are read: at Debug to be timed, at Normal not at all, since they
    // were compared ahead.
    EXPECT_EQ(facts.opens, level == Debug ? 4 : 0) << level;
    EXPECT_GT(reading.opens, 20) << level;
  }
}

TEST(LookAheadTest, CopiesReadWholeAreComparedAtTheirLooksAndTheSearchOpensNothing) {
  // The files of a size are looked at together where a thread can hold them all: each opened
  // once, read once, and compared from memory. Of more, each later copy is compared at its look
  // with the copy before it, whose open and read are the only ones a pair adds to the looks.
  struct Case {
    size_t size;
    int others;
    int opens;
    int reads;
  };
  for (const Case& test : {Case{9000, 0, 6, 6}, Case{9000, 12, 21, 21}}) {
    const std::string base = Bytes(test.size, 13);
    for (bool described : {false, true}) {
      describedListings = described;
      SCOPED_TRACE(std::to_string(test.size) + " bytes, " + std::to_string(test.others) +
                   " other files" + (described ? ", described" : ""));
      FakeFileSystem fake;
      FaultInjectingFileSystem faults(fake);
      SearchWorld deduplicator(faults);
      AddAndList(fake, deduplicator.fileList,
                 {{"a", base},
                  {"x", Changed(base, 1)},
                  {"b", base},
                  {"c", base},
                  {"y", Changed(base, 2)},
                  {"d", base}});
      for (int i = 0; i < test.others; ++i) {
        AddAndList(fake, deduplicator.fileList, {{"o" + std::to_string(i), Changed(base, 10 + i)}});
      }
      {
        ConsoleCapture capture;
        deduplicator.FindDuplicates();
      }
      EXPECT_EQ(deduplicator.pairList.pairCount, 3);
      EXPECT_EQ(faults.calls(FsCall::kOpenRead), 0);
      EXPECT_EQ(faults.calls(FsCall::kBatchOpen), test.opens);
      EXPECT_EQ(faults.calls(FsCall::kBatchRead), test.reads);
    }
  }
  describedListings = false;
}

// A fake that keeps where each read of each file began and how many bytes it asked for, in the
// order they were made.
class ReadLog : public FakeFileSystem {
 public:
  using Read = std::pair<int64_t, uint32_t>;

  ReadingHandle OpenReading(const FolderPlace* folder, const PathString& name,
                            FileInformation* info) override {
    const ReadingHandle file = FakeFileSystem::OpenReading(folder, name, info);
    std::lock_guard<std::mutex> lock(mutex_);
    names_[file] = name;
    return file;
  }
  int64_t ReadAt(ReadingHandle file, int64_t offset, void* buffer, uint32_t count) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reads[names_[file]].emplace_back(offset, count);
    }
    return FakeFileSystem::ReadAt(file, offset, buffer, count);
  }

  std::map<PathString, std::vector<Read>> reads;

 private:
  std::mutex mutex_;
  std::map<ReadingHandle, PathString> names_;
};

TEST(LookAheadTest,
     ASmallFileIsReadWholeInOneReadAndALargerOneForItsLastBytesOnlyWhereItsFirstAgree) {
  // Files looked at apart, too large to be held together: a file that one read can bring whole
  // from the disk is read whole at its look, and every later read of it (a comparison, which
  // finds it in the page cache) asks for all of it again. A larger file's look reads its first
  // bytes alone; its last bytes are read only where those agree with another file's, not where
  // they are the bytes of another name of the same file.
  const std::string small = Bytes(100000, 41);
  ASSERT_LE(small.size(), kWholeSize);
  const size_t size = kWholeSize + 50000;
  const std::string large = Bytes(size, 42);
  for (bool described : {false, true}) {
    describedListings = described;
    SCOPED_TRACE(described ? "described" : "not described");
    ReadLog fake;
    FaultInjectingFileSystem faults(fake);
    SearchWorld deduplicator(faults);
    AddAndList(fake, deduplicator.fileList,
               {{"s1", small},
                {"l1", large},
                {"s2", small},
                {"first", Changed(large, 0)},
                {"s3", Changed(small, 50000)},
                {"last", Changed(large, size - 1)},
                {"middle", Changed(large, kHeadSize + 100)},
                {"l2", large}});
    const std::string linked = Bytes(size + 1, 43);
    AddAndList(fake, deduplicator.fileList, {{"n1", linked}});
    fake.AddHardLink(P("n1"), P("n2"));
    List(fake, deduplicator.fileList, "n2", static_cast<int64_t>(linked.size()));
    {
      ConsoleCapture capture;
      deduplicator.FindDuplicates();
    }
    EXPECT_EQ(deduplicator.pairList.pairCount, 2);
    for (const char* name : {"s1", "s2", "s3"}) {
      for (const ReadLog::Read& read : fake.reads[P(name)]) {
        EXPECT_EQ(read.first, 0) << name;
        EXPECT_GE(read.second, small.size()) << name;
      }
    }
    EXPECT_EQ(fake.reads[P("s3")].size(), 1u);
    const ReadLog::Read head{0, kHeadSize};
    // The byte past the end, which only a file that grew gives.
    const ReadLog::Read tail{static_cast<int64_t>(size - kTailSize), kTailSize + 1};
    EXPECT_EQ(fake.reads[P("first")], std::vector<ReadLog::Read>{head});
    // Names of one file are paired by their identity, which no read needs to show.
    EXPECT_EQ(fake.reads[P("n1")], std::vector<ReadLog::Read>{head});
    EXPECT_EQ(fake.reads[P("n2")], std::vector<ReadLog::Read>{head});
    EXPECT_EQ(fake.reads[P("last")], (std::vector<ReadLog::Read>{head, tail}));
    for (const char* name : {"l1", "l2", "middle"}) {
      const std::vector<ReadLog::Read>& reads = fake.reads[P(name)];
      ASSERT_GE(reads.size(), 3u) << name;
      EXPECT_EQ(reads[0], head) << name;
      EXPECT_EQ(reads[1], tail) << name;
    }
  }
  describedListings = false;
}

TEST(LookAheadTest, FilesThatDifferOnlyInTheMiddleAreReadOncePerFile) {
  // Samples of their first and last bytes cannot tell these apart: only reading the middle can,
  // and each file is read once for it, with its last bytes, however many files share its size.
  for (int files : {40, 160}) {
    // All different but for the copies of four of them at the end, and a block of equal files.
    Scenario scenario{
        "one size, many files, most of them alone", [files](FakeFileSystem& fake, FileList& list) {
          const std::string whole = Bytes(kWholeSize + 20000, 7);
          for (int i = 0; i < files; ++i) {
            int variant = i < files - 4 ? i : i - (files - 4);
            if (i >= files / 2 && i < files / 2 + 10) variant = files / 2;
            AddAndList(fake, list, {{"f" + std::to_string(i), Changed(whole, 5000 + variant)}});
          }
        }};
    FakeFileSystem fake;
    FaultInjectingFileSystem faults(fake);
    SearchWorld deduplicator(faults);
    scenario.build(fake, deduplicator.fileList);
    {
      ConsoleCapture capture;
      deduplicator.FindDuplicates();
    }
    EXPECT_EQ(deduplicator.pairList.pairCount, 4 + 9) << files;
    // No comparison of the search's own: each pair was confirmed ahead, byte for byte.
    EXPECT_EQ(faults.calls(FsCall::kOpenRead), 0) << files;
    // A sample, a read of the middle and the confirmation of one pair: a few reads a file.
    EXPECT_LE(faults.calls(FsCall::kBatchRead), 6 * files) << files;
  }
}

TEST(LookAheadTest, CopiesThatShareOnePlaceAreNotRead) {
  // As a second run with /c finds them: every file of each size keeps its data in one place,
  // and each is larger than a file read whole.
  const std::string whole = Bytes(kWholeSize + 80000, 10);
  const std::string other = Bytes(kWholeSize + 70000, 11);
  for (bool placesFirst : {false, true}) {
    FakeFileSystem fake;
    FaultInjectingFileSystem faults(fake);
    SearchWorld deduplicator(faults);
    deduplicator.options.placesFirst = placesFirst;
    AddAndList(fake, deduplicator.fileList,
               {{"a1", whole}, {"b1", other}, {"a2", whole}, {"a3", whole}, {"b2", other}});
    Share(fake, {"a1", "a2", "a3"});
    Share(fake, {"b1", "b2"});
    {
      ConsoleCapture capture;
      deduplicator.FindDuplicates();
    }
    EXPECT_EQ(deduplicator.pairList.pairCount, 3) << placesFirst;
    EXPECT_EQ(faults.calls(FsCall::kOpenRead), 0) << placesFirst;
    // Without the places, each file is read for its sample: its first bytes, and its last, which
    // agree with another's.
    EXPECT_EQ(faults.calls(FsCall::kBatchRead), placesFirst ? 0 : 5 * 2) << placesFirst;
    // Their places prove the pairs: each file is opened for its look alone. Without them, once
    // more for its last bytes and for the comparisons ahead, a run of copies side by side.
    EXPECT_EQ(faults.calls(FsCall::kBatchOpen), placesFirst ? 5 : 5 + 5 + 3 + 2) << placesFirst;
    // Each pair says so to the sharing pass, which need not ask again.
    PairEntry pair;
    while (deduplicator.pairList.Pop(&pair)) EXPECT_TRUE(pair.sharesData) << pair.replace.Path();
  }
}

TEST(LookAheadTest, ACopyNoLongerAsListedIsNotPairedByItsPlace) {
  const std::string whole = Bytes(40000, 13);
  FakeFileSystem fake;
  FaultInjectingFileSystem faults(fake);
  SearchWorld deduplicator(faults);
  deduplicator.options.placesFirst = true;
  // As the scan lists them, described.
  describedListings = true;
  AddAndList(fake, deduplicator.fileList, {{"a1", whole}, {"a2", whole}});
  describedListings = false;
  Share(fake, {"a1", "a2"});
  // Written to since the scan, with the same bytes: it still shares its data, and what was
  // listed of it no longer holds.
  fake.Find(P("a2"))->lastWriteTime += 5;
  {
    ConsoleCapture capture;
    deduplicator.FindDuplicates();
  }
  // Compared again, as the file it is now.
  EXPECT_GT(faults.calls(FsCall::kBatchOpen) + faults.calls(FsCall::kOpenRead), 2);
  PairEntry pair;
  while (deduplicator.pairList.Pop(&pair)) {
    EXPECT_EQ(pair.stamps.replace.lastWriteTime, fake.Find(P("a2"))->lastWriteTime);
  }
}

TEST(LookAheadTest, AFileUnreadableWhenLookedAtGetsOneErrorLineAndIsLeftOut) {
  Scenario scenario = Scenarios()[6];
  Outcome outcome = Search(scenario, true, Normal, 1);
  const PathString reason = P(" -> [13] ") + SystemErrorText(13) + P("\n");
  // as the earlier file of a, and as the later file of a; neither is opened again
  EXPECT_EQ(outcome.err, P("ERROR: Unable to open file \"locked\"") + reason +
                             P("ERROR: Unable to open file \"late\"") + reason);
  std::vector<Pair> pairs{{P("b"), P("c"), 9000}};
  EXPECT_EQ(outcome.pairs, pairs);
}

TEST(LookAheadTest, LooksAndComparisonsOnSeveralThreadsGiveWhatOneThreadGives) {
  Scenario many{"many files of few sizes", [](FakeFileSystem& fake, FileList& list) {
                  for (uint32_t i = 0; i < 600; ++i) {
                    // Every seventh file is a copy of the one before it.
                    uint32_t variant = i % 7 == 6 ? i - 1 : i;
                    std::string name = "f" + std::to_string(i);
                    AddAndList(fake, list, {{name, Bytes(1024 + variant % 5, variant)}});
                  }
                }};
  // Pairs of files of several megabytes, each pair a block of the comparisons ahead of its own:
  // two of copies, one that differs only in the middle, which no sample reads.
  const size_t size = 5 * 1048576;
  Scenario large{
      "three pairs of large files of one size", [size](FakeFileSystem& fake, FileList& list) {
        const std::string a = Bytes(size, 4);
        const std::string b = Changed(a, 0);
        const std::string c = Changed(a, size - 1);
        AddAndList(
            fake, list,
            {{"a1", a}, {"b1", b}, {"c1", c}, {"a2", a}, {"b2", b}, {"c2", Changed(c, size / 2)}});
      }};
  // Pairs longer than a part of the comparisons ahead, which their threads share: of copies, of
  // files that differ in the first part, and of files that differ in the last.
  const size_t longer = 20 * 1048576;
  Scenario parts{"three pairs compared in parts", [longer](FakeFileSystem& fake, FileList& list) {
                   const std::string a = Bytes(longer, 5);
                   const std::string b = Changed(a, 0);
                   const std::string c = Changed(a, longer - 1);
                   AddAndList(fake, list,
                              {{"a1", a},
                               {"b1", b},
                               {"c1", c},
                               {"a2", a},
                               {"b2", Changed(b, 1048576)},
                               {"c2", Changed(c, longer - 1048576)}});
                 }};
  // A pair that differs only in its later part, whose files cannot be opened for that part
  // (the fifth open: the two looks, the first part, then the later part's first file): what
  // the part did not compare is the search's to compare, not taken for equal.
  Scenario unread{"a later part that cannot be read",
                  [longer](FakeFileSystem& fake, FileList& list) {
                    const std::string b = Bytes(longer, 6);
                    AddAndList(fake, list, {{"b1", b}, {"b2", Changed(b, longer - 1048576)}});
                  },
                  [](FaultInjectingFileSystem& faults) { faults.Arm(FsCall::kBatchOpen, 5, 5); }};
  const struct {
    const Scenario& scenario;
    uint32_t processors;
    size_t pairs;
  } cases[] = {{many, 8, 85}, {large, 4, 2}, {parts, 4, 1}, {unread, 4, 0}};
  for (const auto& one : cases) {
    for (int32_t level : {Verbose, Normal}) {
      SCOPED_TRACE(std::string(one.scenario.name) + ", level " + std::to_string(level));
      Outcome alone = Search(one.scenario, false, level, 1);
      Outcome several = Search(one.scenario, true, level, one.processors);
      EXPECT_EQ(several.out, alone.out);
      EXPECT_EQ(several.pairs, alone.pairs);
      EXPECT_EQ(several.pairs.size(), one.pairs);
    }
  }
}

TEST(LookAheadTest, ASplitOnSeveralThreadsOfFilesReadInPiecesGivesWhatOneThreadGives) {
  // Middles of about 1 MB, whose later reads are made in pieces, the last of them short: the
  // copies differ from the others within the first read, within a read of eight pieces, and in
  // the last byte, which the split reads with the middle.
  const size_t size = 1100000;
  Scenario group{"eight files of one size and one sample",
                 [size](FakeFileSystem& fake, FileList& list) {
                   const std::string whole = Bytes(size, 3);
                   const size_t differAt[] = {0, 5000, 700000, size - 1};
                   for (uint32_t i = 0; i < 8; ++i) {
                     std::string content = whole;
                     if (differAt[i % 4] != 0) content = Changed(whole, differAt[i % 4]);
                     AddAndList(fake, list, {{"g" + std::to_string(i), content}});
                   }
                 }};
  for (int32_t level : {Verbose, Normal}) {
    Outcome one = Search(group, false, level, 1);
    for (uint32_t processors : {1u, 4u}) {
      Outcome facts = Search(group, true, level, processors);
      EXPECT_EQ(facts.out, one.out) << level << " " << processors;
      EXPECT_EQ(facts.pairs, one.pairs) << level << " " << processors;
      EXPECT_EQ(facts.pairs.size(), 4u) << level << " " << processors;
    }
  }
}

TEST(LookAheadTest, BatchesMadeChainByChainInAnyOrderGiveWhatTheyGiveInOrder) {
  for (const Scenario& scenario : Scenarios()) {
    for (int32_t level : {Debug, Normal}) {
      Outcome reading = Search(scenario, false, level, 1);
      SCOPED_TRACE(std::string(scenario.name) + ", level " + std::to_string(level));
      for (bool placesFirst : {false, true}) {
        Outcome facts = Search(scenario, true, level, 1, placesFirst, true);
        SCOPED_TRACE(placesFirst ? "places first" : "samples first");
        EXPECT_EQ(facts.out, reading.out);
        EXPECT_EQ(facts.err, reading.err);
        EXPECT_EQ(facts.pairs, reading.pairs);
      }
    }
  }
}

TEST(LookAheadTest, AShortReadOrARefusedOpenInABatchLeavesItsFileAloneToTheComparison) {
  const std::string base = Bytes(9000, 30);
  const std::string other = Changed(base, 1);
  // Two copies of each content, a file of each looked at in one batch.
  Scenario::Build build = [&](FakeFileSystem& fake, FileList& list) {
    AddAndList(fake, list, {{"a", base}, {"b", other}, {"c", base}, {"d", other}});
  };
  const struct {
    const char* name;
    Scenario::Arm arm;
  } cases[] = {
      {"a read of c answered short",
       [](FaultInjectingFileSystem& faults) {
         static_cast<BatchEngine&>(faults).shortName = P("c");
       }},
      {"the open of c refused",
       [](FaultInjectingFileSystem& faults) {
         static_cast<BatchEngine&>(faults).refusedName = P("c");
       }},
  };
  const Outcome reading = Search(Scenario("reading", build), false, Normal, 1);
  for (const auto& c : cases) {
    for (bool placesFirst : {false, true}) {
      Outcome facts = Search(Scenario(c.name, build, c.arm), true, Normal, 1, placesFirst, true);
      SCOPED_TRACE(std::string(c.name) + (placesFirst ? ", places first" : ""));
      EXPECT_EQ(facts.out, reading.out);
      EXPECT_EQ(facts.err, reading.err);
      EXPECT_EQ(facts.pairs, reading.pairs);
      // Only the comparisons with c are the search's own: a with c, b with c and c with d; b and
      // d were compared ahead.
      EXPECT_EQ(facts.opens, 3 * 2);
    }
  }
}

TEST(LookAheadTest, WithPlacesFirstCopiesThatShareTheirDataAreNotReadButForOneOfEach) {
  // As a second run with /c finds them: two contents of one size, the copies of each keeping
  // their data in one place, each too large to be looked at together.
  const std::string a = Bytes(80000, 31);
  const std::string b = Changed(a, 0);
  FakeFileSystem fake;
  FaultInjectingFileSystem faults(fake);
  SearchWorld deduplicator(faults);
  deduplicator.options.placesFirst = true;
  AddAndList(fake, deduplicator.fileList, {{"a1", a}, {"b1", b}, {"a2", a}, {"b2", b}, {"a3", a}});
  Share(fake, {"a1", "a2", "a3"});
  Share(fake, {"b1", "b2"});
  {
    ConsoleCapture capture;
    deduplicator.FindDuplicates();
  }
  std::vector<std::pair<PathString, bool>> pairs;
  PairEntry pair;
  while (deduplicator.pairList.Pop(&pair)) {
    pairs.emplace_back(pair.replace.Path(), pair.sharesData);
  }
  // Each copy with the one before it, each pair saying so to the sharing pass, which need not
  // ask again.
  const std::vector<std::pair<PathString, bool>> expected = {
      {P("a2"), true}, {P("b2"), true}, {P("a3"), true}};
  EXPECT_EQ(pairs, expected);
  // The place of each file was asked before any of its bytes were read, each file opened once
  // for it, and of the files of one place only the first was opened again and read, for its
  // sample (all of it, in one read): the bytes of the others are its bytes.
  EXPECT_EQ(fake.dataPlaceCalls.load(), 5);
  EXPECT_EQ(faults.calls(FsCall::kBatchOpen), 5 + 2);
  EXPECT_EQ(faults.calls(FsCall::kBatchRead), 2);
  EXPECT_EQ(faults.calls(FsCall::kOpenRead), 0);
}

}  // namespace
}  // namespace ostrabel
