// The frame reader that pulls HTTP/3 frames from a receive stream without
// taking a byte beyond the frame it returns, and the exact varint read used
// for stream headers. Header-only coroutines over any stream type.
//
// The peer announces each frame's length; the reader buffers a frame only up
// to a limit that fits its stream, and skips reserved frames without
// buffering their payload.
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/settings.hpp"
#include "common/result.hpp"

namespace vorn::webtransport {


using h3::FrameDecoder;
using h3::Frame;
using h3::FrameError;
using h3::FrameReadError;
using h3::HeadersFrame;
using h3::ReservedFrame;

using h3::VarIntReadError;

// ---- Reading from a stream ----
//
// A receive stream, as used below, offers
//   read_chunk(size_t max) -> asio::awaitable<Result<std::optional<Bytes>, E>>
// returning between 1 and `max` bytes (as Bytes or a byte vector), or nothing
// at a clean end of stream; E has message(). The stream may be held by value
// or by pointer.

namespace detail {
inline Bytes to_bytes(Bytes b) { return b; }
inline Bytes to_bytes(std::vector<uint8_t> v) { return Bytes(std::move(v)); }

template <typename S>
auto read_chunk(S& stream, size_t max) {
  if constexpr (requires { stream->read_chunk(max); }) {
    return stream->read_chunk(max);
  } else {
    return stream.read_chunk(max);
  }
}
}  // namespace detail

// Reads exactly one varint: the first byte, then the further bytes that its
// two high bits announce.
template <typename Stream>
asio::awaitable<Result<uint64_t, VarIntReadError>> read_var_int(Stream& stream) {
  uint8_t buf[8] = {};
  size_t have = 0;
  size_t want = 1;
  while (have < want) {
    auto chunk = co_await detail::read_chunk(stream, want - have);
    if (!chunk) co_return fail(VarIntReadError{VarIntReadError::Kind::Stream, std::string(chunk.error().message())});
    if (!chunk->has_value()) co_return fail(VarIntReadError{VarIntReadError::Kind::UnexpectedEnd, {}});
    const auto& bytes = **chunk;
    const size_t n = std::min(bytes.size(), want - have);
    std::copy_n(bytes.data(), n, buf + have);
    if (have == 0 && n > 0) want = var_int_length(buf[0]);
    have += n;
  }
  co_return decode_var_int(std::span<const uint8_t>(buf, have))->first;
}

// GCC 12 reports a mismatched operator delete for the coroutine frames of
// this template once inlined (asio's frame allocator pairs its own new and
// delete); a false positive, silenced for the reader alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Pulls frames from a receive stream through the bounded frame decoder.
// Before the first decode attempt it buffers 2 bytes; after an incomplete
// attempt it reads at most the missing count, so whatever follows the
// returned frame stays on the stream. Frames beyond the stream's limits fail
// with TooLarge before their payload is read; reserved frames come back with
// an empty payload, skipped without being held.
template <typename Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream stream, h3::FrameLimits limits = {}) : stream_(std::move(stream)), decoder_(limits) {}

  // The next frame; nothing at a clean end of stream (no byte buffered).
  asio::awaitable<Result<std::optional<Frame>, FrameReadError>> read() {
    size_t need = chain_.size() < 2 ? 2 - chain_.size() : 0;
    for (;;) {
      while (need > 0) {
        auto chunk = co_await detail::read_chunk(stream_, need);
        if (!chunk) co_return fail(FrameReadError::of_stream(std::string(chunk.error().message())));
        if (!chunk->has_value()) {
          if (chain_.empty() && decoder_.skipping() == 0) co_return std::optional<Frame>{};
          co_return fail(FrameReadError{FrameReadError::Kind::UnexpectedEnd});
        }
        const size_t got = (*chunk)->size();
        chain_.push(detail::to_bytes(std::move(**chunk)));
        need -= std::min(need, got);
        if (decoder_.skipping() > 0) break;  // dropped piece by piece, never held whole
      }
      auto frame = decoder_.decode(chain_);
      if (frame) co_return std::optional<Frame>(std::move(*frame));
      if (frame.error().kind == FrameError::Kind::Incomplete) {
        uint64_t missing = std::max<uint64_t>(frame.error().value, 1);
        if (decoder_.skipping() > 0) missing = std::min<uint64_t>(missing, kSkipPiece);
        need = static_cast<size_t>(missing);
        continue;
      }
      co_return fail(FrameReadError::of_frame(std::move(frame).error()));
    }
  }

  Stream& stream() { return stream_; }
  // Received bytes of a frame not yet complete.
  const BufferChain& buffered() const { return chain_; }

 private:
  static constexpr uint64_t kSkipPiece = 16 * 1024;

  Stream stream_;
  h3::FrameDecoder decoder_;
  BufferChain chain_;
};

// True when a frame announced more than its stream's limit.
inline bool is_too_large(const FrameReadError& e) {
  return e.kind == FrameReadError::Kind::Frame && e.frame.kind == FrameError::Kind::TooLarge;
}

#pragma GCC diagnostic pop

}  // namespace vorn::webtransport
