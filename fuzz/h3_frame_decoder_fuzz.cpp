// Drives the bounded frame decoder as a stream reader does (reads of at most
// the missing count, in chunks of 1 to 64 bytes) under small limits, and
// checks every outcome against Frame::decode over the same bytes: the same
// frame (a reserved one without its payload) or error, the same bytes
// consumed, TooLarge only beyond a limit, and never more buffered than one
// frame within the limits or one chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/h3/frame.hpp"

using namespace vorn;
using namespace vorn::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const FrameLimits limits{uint64_t{data[1]} * 4, uint64_t{data[1]} * 2};
  const std::span<const uint8_t> input(data + 2, size - 2);

  FrameDecoder decoder(limits);
  BufferChain chain;
  size_t fed = 0;
  size_t frame_start = 0;  // input offset where the frame being decoded begins
  for (;;) {
    auto r = decoder.decode(chain);
    if (!r && r.error().kind == FrameError::Kind::Incomplete) {
      if (chain.size() > std::max<size_t>(chunk, limits.max_payload + 16)) __builtin_trap();
      const size_t n = static_cast<size_t>(std::min<uint64_t>({r.error().value, chunk, input.size() - fed}));
      if (n == 0) break;
      chain.push(Bytes::copy_from(input.subspan(fed, n)));
      fed += n;
      continue;
    }
    if (!r && r.error().kind == FrameError::Kind::TooLarge) {
      if (r.error().length <= r.error().limit) __builtin_trap();
      break;
    }
    const size_t consumed = fed - chain.size() - frame_start;
    BufferChain whole;
    whole.push(Bytes::copy_from(input.subspan(frame_start)));
    ChainCursor cursor = whole.cursor();
    auto expected = Frame::decode(cursor);
    if (cursor.position() != consumed) __builtin_trap();
    if (r) {
      if (!expected) __builtin_trap();
      if (const auto* reserved = expected->get_if<ReservedFrame>()) {
        if (!(*r == Frame(ReservedFrame{reserved->type, {}}))) __builtin_trap();
      } else if (!(*r == *expected)) {
        __builtin_trap();
      }
    } else if (expected || !(r.error() == expected.error())) {
      __builtin_trap();
    }
    frame_start += consumed;
  }
  return 0;
}
