// Deterministic file contents for tests.
#ifndef OSTRABEL_TESTS_TEST_BYTES_H_
#define OSTRABEL_TESTS_TEST_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrabel {

// `count` bytes, each made by `shape` from the next value of a generator seeded by `variant`.
template <typename Shape>
std::string Generated(size_t count, uint32_t variant, const Shape& shape) {
  std::string bytes(count, '\0');
  uint32_t state = 2463534242u ^ (variant * 2654435761u);
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = shape(state);
  }
  return bytes;
}

// `count` bytes of every value, that differ from one variant to the next from the first byte on.
inline std::string Bytes(size_t count, uint32_t variant = 1) {
  return Generated(count, variant, [](uint32_t value) { return static_cast<char>(value); });
}

// `count` bytes of lower-case letters, that differ from one variant to the next.
inline std::string Pattern(size_t count, unsigned variant) {
  return Generated(count, variant,
                   [](uint32_t value) { return static_cast<char>('a' + value % 26); });
}

}  // namespace ostrabel

#endif  // OSTRABEL_TESTS_TEST_BYTES_H_
