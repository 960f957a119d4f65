// Cutting a receive stream into complete MessagePack objects: there is no
// length prefix, the next object begins where the previous one ends. Pure:
// works on the stream's buffer chain, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/buffer_chain.hpp"
#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::codec {

enum class SkipResult : uint8_t { Complete, Incomplete, Invalid };

// Advances the cursor past exactly one complete MessagePack object.
SkipResult skip_object(ChainCursor& cursor);
// The length of the complete object at the front of `bytes`, if there is one.
SkipResult skip_object(std::span<const uint8_t> bytes, size_t& length);

// The stream decoder of receive streams. `decode` returns nothing while the
// buffer holds no complete object, or removes the first complete object's
// bytes from the front of the buffer and returns them. Between calls the
// buffer may only grow at its end; the scan resumes where it stopped.
//
// An object may be at most `max_object_size` bytes long: as soon as a header
// (string, binary or extension length, array or map count) announces more,
// `decode` fails with TooLarge, before the announced bytes are waited for.
class MsgPackBytesDecoder {
 public:
  explicit MsgPackBytesDecoder(size_t max_object_size) : max_size_(max_object_size) {}

  Result<std::optional<Bytes>, DecodeError> decode(BufferChain& buffer);
  size_t max_object_size() const { return max_size_; }

 private:
  size_t max_size_;
  size_t scanned_ = 0;    // bytes of the current object already scanned
  uint64_t pending_ = 0;  // objects still to scan; 0: not started
};

}  // namespace vorn::codec
