// Decodes a QPACK field section (and the input as a Huffman string); a
// decoded section must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/h3/qpack.hpp"

using namespace vorn::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)huffman_decode(input);
  (void)utf8_error(input);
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
