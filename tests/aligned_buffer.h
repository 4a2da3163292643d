// Memory for the layer's sequential reads in tests, aligned as those reads ask.
#ifndef OSTRABEL_TESTS_ALIGNED_BUFFER_H_
#define OSTRABEL_TESTS_ALIGNED_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/fs.h"

namespace ostrabel {

// A buffer of `size` bytes aligned as Read asks.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t size) : storage_(size + kReadAlignment) {}
  uint8_t* data() {
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage_.data());
    return storage_.data() + (kReadAlignment - at % kReadAlignment) % kReadAlignment;
  }

 private:
  std::vector<uint8_t> storage_;
};

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_ALIGNED_BUFFER_H_
