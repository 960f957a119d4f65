/*
 * Validates UTF-8 in one pass that stops at the first bad sequence; utf8_error turns where it
 * stopped into a message, and is_valid_utf8 turns it into a yes or no. Each lead byte sets the
 * sequence width, and the lead bytes E0, ED, F0 and F4 narrow the range allowed for the second
 * byte.
 */
#include "common/utf8.hpp"

#include <fmt/format.h>

namespace vorn {

namespace {

struct Utf8Fault {
  size_t index = 0;         // where the invalid sequence starts
  size_t valid_length = 0;  // bytes of it that were valid; 0: incomplete at the end
};

std::optional<Utf8Fault> find_fault(std::span<const uint8_t> bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      width = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      width = 3;
      if (b == 0xe0) lo = 0xa0;  // overlong
      if (b == 0xed) hi = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      width = 4;
      if (b == 0xf0) lo = 0x90;  // overlong
      if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      // Stray continuation bytes 80–BF, the overlong leads C0 and C1, and F5–FF all land here as
      // 1-byte faults.
      return Utf8Fault{i, 1};
    }
    for (size_t good = 1; good < width; ++good) {
      // A lead cut off by the end of input, such as F0 9F as the last two bytes, gives length 0,
      // which utf8_error reports as "incomplete".
      if (i + good >= n) return Utf8Fault{i, 0};
      const uint8_t c = bytes[i + good];
      const uint8_t min = good == 1 ? lo : 0x80;
      const uint8_t max = good == 1 ? hi : 0xbf;
      // good counts the bytes already accepted: for E2 82 41 the third byte fails at good 2,
      // giving "invalid utf-8 sequence of 2 bytes".
      if (c < min || c > max) return Utf8Fault{i, good};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_error(std::span<const uint8_t> bytes) {
  const auto fault = find_fault(bytes);
  if (!fault) return std::nullopt;
  if (fault->valid_length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->valid_length, fault->index);
}

bool is_valid_utf8(std::string_view text) {
  return !find_fault({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace vorn
