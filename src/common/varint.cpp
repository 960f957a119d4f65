/*
 * Encodes and decodes QUIC varints. The writer picks the shortest width and stores that width's
 * code in the top two bits. Both decoders read the width from the first byte, mask off those two
 * bits and fold in the remaining bytes big-endian.
 */
#include "common/varint.hpp"

namespace vorn {

Result<void, VarIntBoundsExceeded> write_var_int(uint64_t value, std::vector<uint8_t>& out) {
  const size_t n = var_int_size(value);
  if (n == 0) return fail(VarIntBoundsExceeded{});
  const uint64_t tag = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  // For 300 (0x12C), n is 2 and tag 1, so encoded is 0x412C and the bytes written are 41 2C.
  const uint64_t encoded = value | (tag << (8 * n - 2));
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(encoded >> (8 * i)));
  return {};
}

std::optional<uint64_t> decode_var_int(ChainCursor& cursor) {
  auto first = cursor.peek_u8();
  if (!first) return std::nullopt;
  const size_t n = var_int_length(*first);
  uint8_t buf[8];
  if (!cursor.read_into({buf, n})) return std::nullopt;
  uint64_t value = buf[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) value = (value << 8) | buf[i];
  return value;
}

std::optional<std::pair<uint64_t, size_t>> decode_var_int(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const size_t n = var_int_length(bytes[0]);
  if (bytes.size() < n) return std::nullopt;
  uint64_t value = bytes[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) value = (value << 8) | bytes[i];
  return std::pair{value, n};
}

}  // namespace vorn
