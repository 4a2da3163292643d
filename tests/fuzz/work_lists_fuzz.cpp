// Fuzz target: the three work lists against a model of their behaviour. Each input byte is one
// operation on one list; the bytes after an Add give its text. Every result, every out-parameter
// and every count must be what the model says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "lists/work_lists.h"

namespace {

using ostrabel::PathBuffer;
using ostrabel::PathString;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The entries in insertion order and the position of the read cursor (size() once the reads
// have reached the end).
template <typename Entry>
struct Model {
  std::deque<Entry> entries;
  size_t cursor = 0;

  void Add(const Entry& entry) {
    entries.push_back(entry);
    cursor = 0;
  }
  const Entry* Next() { return cursor < entries.size() ? &entries[cursor++] : nullptr; }
  bool Pop(Entry* entry) {
    if (entries.empty()) return false;
    *entry = entries.front();
    entries.pop_front();
    cursor = 0;
    return true;
  }
};

struct File {
  PathString path;
  int64_t size;
};
struct Pair {
  PathString keep;
  PathString replace;
  int64_t size;
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A text of up to 15 characters, also empty; zero bytes end it early, as a path would.
  PathString Text() {
    size_t length = Byte() % 16;
    PathString text;
    for (size_t i = 0; i < length && !empty(); ++i) {
      uint8_t c = Byte();
      if (c == 0) break;
      text.push_back(static_cast<ostrabel::PathChar>(c));
    }
    return text;
  }
  int64_t Size() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | Byte();
    return static_cast<int64_t>(value);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  ostrabel::FolderQueue folders;
  ostrabel::FileList files;
  ostrabel::PairList pairs;
  Model<PathString> folderModel;
  Model<File> fileModel;
  Model<Pair> pairModel;
  int64_t totalBytes = 0;
  int32_t pairCount = 0;
  const PathString untouched(1, 'u');
  PathBuffer a;
  PathBuffer b;
  while (!input.empty()) {
    a.Assign(untouched);
    b.Assign(untouched);
    int64_t listed = -7;
    switch (input.Byte() % 8) {
      case 0: {
        PathString path = input.Text();
        folders.Add(path);
        folderModel.Add(path);
        break;
      }
      case 1: {
        PathString expected;
        bool popped = folderModel.Pop(&expected);
        Check(folders.Pop(&a) == popped);
        Check(a.str() == (popped ? expected : untouched));
        break;
      }
      case 2: {
        File file{input.Text(), input.Size()};
        files.Add(file.path, file.size);
        fileModel.Add(file);
        break;
      }
      case 3: {
        // The search asks only for entries that exist; past the end nothing may change.
        const File* expected = fileModel.Next();
        files.PeekNext(&a, &listed);
        Check(a.str() == (expected ? expected->path : untouched));
        Check(listed == (expected ? expected->size : -7));
        break;
      }
      case 4: {
        File expected;
        bool popped = fileModel.Pop(&expected);
        Check(files.Pop(&a, &listed) == popped);
        Check(a.str() == (popped ? expected.path : untouched));
        Check(listed == (popped ? expected.size : -7));
        break;
      }
      case 5: {
        Pair pair{input.Text(), input.Text(), static_cast<int64_t>(input.Byte()) << 24};
        pairs.Add(pair.keep, pair.replace, pair.size);
        pairModel.Add(pair);
        totalBytes += pair.size;
        ++pairCount;
        break;
      }
      case 6: {
        const Pair* expected = pairModel.Next();
        Check(pairs.PeekNext(&a, &b, &listed) == (expected != nullptr));
        Check(a.str() == (expected ? expected->keep : untouched));
        Check(b.str() == (expected ? expected->replace : untouched));
        Check(listed == (expected ? expected->size : -7));
        break;
      }
      case 7: {
        Pair expected;
        bool popped = pairModel.Pop(&expected);
        Check(pairs.Pop(&a, &b, &listed) == popped);
        Check(a.str() == (popped ? expected.keep : untouched));
        Check(b.str() == (popped ? expected.replace : untouched));
        Check(listed == (popped ? expected.size : -7));
        break;
      }
    }
    Check(folders.Count() == static_cast<int32_t>(folderModel.entries.size()));
    Check(files.Count() == static_cast<int32_t>(fileModel.entries.size()));
    Check(pairs.Count() == static_cast<int32_t>(pairModel.entries.size()));
    Check(pairs.pairCount == pairCount && pairs.totalBytes == totalBytes);
  }
  return 0;
}
