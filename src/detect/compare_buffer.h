// A read buffer for file comparison, aligned for the platform's unbuffered reads.
#ifndef OSTRABEL_DETECT_COMPARE_BUFFER_H_
#define OSTRABEL_DETECT_COMPARE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrabel {

// Bytes of one compare buffer: the size of every read after the first.
constexpr uint32_t kCompareBufferSize = 4194304;

class CompareBuffer {
 public:
  // Returns the buffer, or null when the memory cannot be obtained.
  static std::unique_ptr<CompareBuffer> Create(size_t size, size_t alignment);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> storage_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace ostrabel

#endif  // OSTRABEL_DETECT_COMPARE_BUFFER_H_
