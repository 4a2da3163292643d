#include "detect/compare_buffer.h"

#include <new>

namespace ostrabel {

std::unique_ptr<CompareBuffer> CompareBuffer::Create(size_t size, size_t alignment) {
  try {
    auto buffer = std::make_unique<CompareBuffer>();
    // Not zeroed: the reads fill what is compared, and a comparison of small files then
    // touches no more of the memory than they hold.
    buffer->storage_.reset(new uint8_t[size + alignment]);
    uintptr_t address = reinterpret_cast<uintptr_t>(buffer->storage_.get());
    uintptr_t aligned = (address + alignment - 1) / alignment * alignment;
    buffer->data_ = buffer->storage_.get() + (aligned - address);
    buffer->size_ = size;
    return buffer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace ostrabel
