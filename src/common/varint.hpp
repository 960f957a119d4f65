// QUIC variable-length integers (RFC 9000, section 16): the two high bits of
// the first byte give the length (1, 2, 4 or 8 bytes), the rest is the value,
// big-endian. Used in HTTP/3 frames and stream headers and as the session
// prefix of datagrams. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/result.hpp"

namespace vorn {

inline constexpr uint64_t kMaxVarInt = (uint64_t{1} << 62) - 1;

// A value that does not fit a QUIC variable-length integer (2^62 and above).
struct VarIntBoundsExceeded {
  std::string message() const { return "value too large for varint encoding"; }
  friend bool operator==(const VarIntBoundsExceeded&, const VarIntBoundsExceeded&) = default;
};

// Encoded size of `value` in its shortest form: 1, 2, 4 or 8; 0 when it does
// not fit.
constexpr size_t var_int_size(uint64_t value) {
  if (value < (uint64_t{1} << 6)) return 1;
  if (value < (uint64_t{1} << 14)) return 2;
  if (value < (uint64_t{1} << 30)) return 4;
  if (value <= kMaxVarInt) return 8;
  return 0;
}
// Encoded size announced by the two high bits of the first byte.
constexpr size_t var_int_length(uint8_t first_byte) { return size_t{1} << (first_byte >> 6); }

// Appends `value` in its shortest form.
Result<void, VarIntBoundsExceeded> write_var_int(uint64_t value, std::vector<uint8_t>& out);
// Reads one varint; nothing (and the cursor unmoved) when it is incomplete.
std::optional<uint64_t> decode_var_int(ChainCursor& cursor);
// Reads one varint from the front of `bytes`: the value and its length.
std::optional<std::pair<uint64_t, size_t>> decode_var_int(std::span<const uint8_t> bytes);

}  // namespace vorn
