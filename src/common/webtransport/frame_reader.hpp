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

using h3::decode_var_int;
using h3::Frame;
using h3::FrameError;
using h3::FrameReadError;
using h3::HeadersFrame;
using h3::ReservedFrame;
using h3::var_int_length;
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

// How large a frame a stream may carry.
struct FrameLimits {
  uint64_t max_frame = 64 * 1024;    // any frame buffered whole
  uint64_t max_headers = 16 * 1024;  // HEADERS, checked before QPACK decoding
};

// Pulls frames from a receive stream. Before the first decode attempt it
// buffers 2 bytes; after an incomplete attempt it reads at most the missing
// count, so whatever follows the returned frame stays on the stream.
template <typename Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream stream, FrameLimits limits = {}) : stream_(std::move(stream)), limits_(limits) {}

  // The next frame; nothing at a clean end of stream (no byte buffered). A
  // reserved frame comes back with an empty payload, which was skipped.
  asio::awaitable<Result<std::optional<Frame>, FrameReadError>> read() {
    size_t need = chain_.size() < 2 ? 2 - chain_.size() : 0;
    for (;;) {
      while (need > 0) {
        auto more = co_await fill(need);
        if (!more) co_return fail(more.error());
        if (!*more) {
          if (chain_.empty()) co_return std::optional<Frame>{};
          co_return fail(FrameReadError{FrameReadError::Kind::UnexpectedEnd});
        }
        need -= std::min(need, **more);
      }
      // Look at the type and length before the payload is buffered.
      ChainCursor header = chain_.cursor();
      auto type = decode_var_int(header);
      if (!type) {
        need = 1;
        continue;
      }
      if (*type != h3::kFrameWebTransportBidiStream) {
        auto length = decode_var_int(header);
        if (!length) {
          need = 1;
          continue;
        }
        if (h3::is_reserved_frame_type(*type)) {
          chain_.advance(header.position());
          auto skipped = co_await skip(*length);
          if (!skipped) co_return fail(skipped.error());
          co_return std::optional<Frame>(Frame(ReservedFrame{*type, {}}));
        }
        uint64_t limit = *type == h3::kFrameHeaders ? limits_.max_headers : limits_.max_frame;
        if (*length > limit) co_return fail(FrameReadError::too_large(*type, *length));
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
  // Appends at most `max` bytes to the chain: their count, or nothing at the end.
  asio::awaitable<Result<std::optional<size_t>, FrameReadError>> fill(size_t max) {
    auto chunk = co_await detail::read_chunk(stream_, max);
    if (!chunk) co_return fail(FrameReadError::of_stream(std::string(chunk.error().message())));
    if (!chunk->has_value()) co_return std::optional<size_t>{};
    const size_t got = (*chunk)->size();
    chain_.push(detail::to_bytes(std::move(**chunk)));
    co_return std::optional<size_t>(got);
  }

  // Drops `length` bytes, buffered or still on the stream, a piece at a time.
  asio::awaitable<Result<void, FrameReadError>> skip(uint64_t length) {
    constexpr size_t kPiece = 16 * 1024;
    for (;;) {
      const size_t from_chain = static_cast<size_t>(std::min<uint64_t>(length, chain_.size()));
      chain_.advance(from_chain);
      length -= from_chain;
      if (length == 0) co_return Result<void, FrameReadError>{};
      auto more = co_await fill(static_cast<size_t>(std::min<uint64_t>(length, kPiece)));
      if (!more) co_return fail(more.error());
      if (!*more) co_return fail(FrameReadError{FrameReadError::Kind::UnexpectedEnd});
    }
  }

  Stream stream_;
  FrameLimits limits_;
  BufferChain chain_;
};

#pragma GCC diagnostic pop

}  // namespace vorn::webtransport
