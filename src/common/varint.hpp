// QUIC variable-length integers (RFC 9000, section 16): sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::varint {

inline constexpr uint64_t kMax = (uint64_t{1} << 62) - 1;

// Encoded size of `value` in its shortest form: 1, 2, 4 or 8; 0 when it does
// not fit.
constexpr size_t size(uint64_t value) {
  if (value < (uint64_t{1} << 6)) return 1;
  if (value < (uint64_t{1} << 14)) return 2;
  if (value < (uint64_t{1} << 30)) return 4;
  if (value <= kMax) return 8;
  return 0;
}

}  // namespace vorn::varint
