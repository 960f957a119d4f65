// The frame reader that pulls HTTP/3 frames from a receive stream without
// taking a byte beyond the frame it returns, and the exact varint read used
// for stream headers. Header-only coroutines over any stream type.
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
#include "common/result.hpp"

namespace vorn::h3 {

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

// Pulls frames from a receive stream. Before the first decode attempt it
// buffers 2 bytes; after an incomplete attempt it reads at most the missing
// count, so whatever follows the returned frame stays on the stream.
template <typename Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream stream) : stream_(std::move(stream)) {}

  // The next frame; nothing at a clean end of stream (no byte buffered).
  asio::awaitable<Result<std::optional<Frame>, FrameReadError>> read() {
    size_t need = chain_.size() < 2 ? 2 - chain_.size() : 0;
    for (;;) {
      while (need > 0) {
        auto chunk = co_await detail::read_chunk(stream_, need);
        if (!chunk) co_return fail(FrameReadError::of_stream(std::string(chunk.error().message())));
        if (!chunk->has_value()) {
          if (chain_.empty()) co_return std::optional<Frame>{};
          co_return fail(FrameReadError{FrameReadError::Kind::UnexpectedEnd});
        }
        const size_t got = (*chunk)->size();
        chain_.push(detail::to_bytes(std::move(**chunk)));
        need -= std::min(need, got);
      }
      ChainCursor cursor = chain_.cursor();
      auto frame = Frame::decode(cursor);
      if (frame) {
        chain_.advance(cursor.position());
        co_return std::optional<Frame>(std::move(*frame));
      }
      if (frame.error().kind == FrameError::Kind::Incomplete) {
        need = static_cast<size_t>(std::max<uint64_t>(frame.error().value, 1));
        continue;
      }
      chain_.advance(cursor.position());  // the faulty or unknown frame is dropped
      co_return fail(FrameReadError::of_frame(std::move(frame).error()));
    }
  }

  Stream& stream() { return stream_; }
  // Received bytes of a frame not yet complete.
  const BufferChain& buffered() const { return chain_; }

 private:
  Stream stream_;
  BufferChain chain_;
};

}  // namespace vorn::h3
