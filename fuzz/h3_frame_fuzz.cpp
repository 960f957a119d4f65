// Decodes HTTP/3 frames from input split into two chunks; every decoded
// frame must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/h3/frame.hpp"

using namespace vorn;
using namespace vorn::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the rest is split into two chunks. For example, with size 10 and
  // data[0] 23, cut is 3, giving chunks of 3 and 6 bytes.
  const size_t cut = data[0] % size;
  BufferChain chain;
  chain.push(Bytes::copy_from(std::span<const uint8_t>(data + 1, cut)));
  chain.push(Bytes::copy_from(std::span<const uint8_t>(data + 1 + cut, size - 1 - cut)));
  while (!chain.empty()) {
    ChainCursor cursor = chain.cursor();
    auto frame = Frame::decode(cursor);
    // A decode must never move the cursor past the buffered bytes.
    if (cursor.position() > chain.size()) __builtin_trap();
    if (!frame) {
      // Incomplete ends the run. An error that consumed nothing would repeat forever, so it also
      // stops. Other errors skip what they consumed and decoding goes on.
      if (frame.error().kind == FrameError::Kind::Incomplete || cursor.position() == 0) break;
      (void)frame.error().message();
      chain.advance(cursor.position());
      continue;
    }
    chain.advance(cursor.position());
    std::vector<uint8_t> encoded;
    if (!frame->encode(encoded)) __builtin_trap();
    BufferChain again;
    again.push(Bytes(encoded));
    ChainCursor c2 = again.cursor();
    auto back = Frame::decode(c2);
    // Decoding the re-encoded frame must give an equal frame and consume exactly the encoded
    // bytes.
    if (!back || !(*back == *frame) || c2.position() != encoded.size()) __builtin_trap();
  }
  return 0;
}
