// Feeds the input in chunks to the MessagePack stream decoder with a size
// limit of 16 bytes to 512 KiB. The objects it returns must be the input's
// leading objects, back to back, as skip_object measures them, none above the
// limit; each is also read as a hello. An object within the limit is never
// refused as too large.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/codec/framing.hpp"
#include "common/codec/reader.hpp"

using namespace vorn;
using namespace vorn::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 16;
  const size_t limit = size_t{16} << (data[0] >> 4);
  const uint8_t* input = data + 1;
  const size_t n = size - 1;

  BufferChain buffer;
  MsgPackBytesDecoder decoder(limit);
  size_t fed = 0;
  size_t taken = 0;
  bool failed = false;
  while (fed < n && !failed) {
    const size_t len = std::min(step, n - fed);
    buffer.push(Bytes::copy_from(std::span<const uint8_t>(input + fed, len)));
    fed += len;
    for (;;) {
      auto object = decoder.decode(buffer);
      if (!object) {
        size_t length = 0;
        if (object.error().kind == DecodeError::Kind::TooLarge &&
            skip_object({input + taken, n - taken}, length) == SkipResult::Complete && length <= limit) {
          __builtin_trap();
        }
        failed = true;
        break;
      }
      if (!object->has_value()) break;
      const Bytes& bytes = **object;
      size_t length = 0;
      if (skip_object({input + taken, n - taken}, length) != SkipResult::Complete || length != bytes.size() ||
          length > limit ||
          std::memcmp(bytes.data(), input + taken, length) != 0) {
        __builtin_trap();
      }
      taken += length;
      (void)decode_bidi_hello_response(bytes.span());
      (void)decode_uni_hello(bytes.span());
    }
  }
  if (!failed && taken + buffer.size() != n) __builtin_trap();
  return 0;
}
