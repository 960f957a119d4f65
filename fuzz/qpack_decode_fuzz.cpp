// Decodes a QPACK field section (and the input as a Huffman string and as
// UTF-8); a decoded section must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/h3/qpack.hpp"
#include "common/utf8.hpp"

using namespace vorn::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)huffman_decode(input);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vorn::utf8_error(input).has_value() == vorn::is_valid_utf8(text)) __builtin_trap();
  auto section = decode_field_section(input);
  if (!section) {
    (void)section.error().message();
    return 0;
  }
  std::vector<uint8_t> encoded;
  encode_field_section(*section, encoded);
  auto back = decode_field_section(std::span<const uint8_t>(encoded));
  if (!back || !(*back == *section)) __builtin_trap();
  return 0;
}
