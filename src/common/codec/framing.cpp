#include "common/codec/framing.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/msgpack_io.hpp"

namespace vorn::codec {

namespace {

using msgpack_io::Family;
using msgpack_io::marker_info;
using msgpack_io::MarkerInfo;

enum class Step : uint8_t { Done, Incomplete, Invalid, TooLarge };

// Whether an object that has `scanned` bytes so far, announces `data` more
// and still has `rest` nested objects to come (at least one byte each) would
// exceed `max_size`.
bool exceeds(uint64_t scanned, uint64_t data, uint64_t rest, uint64_t max_size) {
  if (scanned > max_size) return true;
  const uint64_t room = max_size - scanned;
  return rest > room || data > room - rest;
}

// Scans markers until `pending` objects are complete, failing with TooLarge
// as soon as a header announces more than `max_size` bytes in total. `mark`
// is the offset of the first marker not fully scanned; on Incomplete the
// caller resumes there.
Step scan(ChainCursor& c, uint64_t& pending, size_t& mark, uint64_t max_size) {
  while (pending > 0) {
    mark = c.position();
    auto m = c.read_u8();
    if (!m) return Step::Incomplete;
    const MarkerInfo& info = marker_info(*m);
    if (info.family == Family::Unassigned) return Step::Invalid;
    uint64_t length = info.inline_length;
    if (info.length_field != 0) {
      uint8_t buf[4];
      if (!c.read_into({buf, info.length_field})) return Step::Incomplete;
      length = 0;
      for (size_t i = 0; i < info.length_field; ++i) length = (length << 8) | buf[i];
    }
    const msgpack_io::Extent e = msgpack_io::extent(info, length);
    if (e.children > std::numeric_limits<uint64_t>::max() - (pending - 1)) return Step::Invalid;
    const uint64_t rest = pending - 1 + e.children;
    if (exceeds(c.position(), e.data, rest, max_size)) return Step::TooLarge;
    if (e.data > c.remaining()) return Step::Incomplete;
    c.skip(static_cast<size_t>(e.data));
    pending = rest;
  }
  mark = c.position();
  return Step::Done;
}

}  // namespace

SkipResult skip_object(ChainCursor& cursor) {
  uint64_t pending = 1;
  size_t mark = 0;
  switch (scan(cursor, pending, mark, std::numeric_limits<uint64_t>::max())) {
    case Step::Done: return SkipResult::Complete;
    case Step::Incomplete: return SkipResult::Incomplete;
    case Step::Invalid:
    case Step::TooLarge: break;
  }
  return SkipResult::Invalid;
}

SkipResult skip_object(std::span<const uint8_t> bytes, size_t& length) {
  BufferChain chain;
  chain.push(Bytes::copy_from(bytes));
  ChainCursor c = chain.cursor();
  const SkipResult r = skip_object(c);
  length = r == SkipResult::Complete ? c.position() : 0;
  return r;
}

Result<std::optional<Bytes>, DecodeError> MsgPackBytesDecoder::decode(BufferChain& buffer) {
  if (buffer.empty()) return std::optional<Bytes>{};
  if (pending_ == 0) {
    scanned_ = 0;
    pending_ = 1;
  }
  ChainCursor c = buffer.cursor();
  c.skip(scanned_);
  size_t mark = scanned_;
  const Step s = scan(c, pending_, mark, max_size_);
  // The cursor started at the front, so its position is an offset from it.
  scanned_ = mark;
  if (s == Step::Incomplete) return std::optional<Bytes>{};
  const size_t length = scanned_;
  pending_ = 0;
  scanned_ = 0;
  switch (s) {
    case Step::Invalid: return fail(DecodeError{DecodeError::Kind::InvalidData, "invalid MessagePack data"});
    case Step::TooLarge:
      return fail(DecodeError{DecodeError::Kind::TooLarge,
                              fmt::format("MessagePack object larger than the limit of {} bytes", max_size_)});
    case Step::Done:
    case Step::Incomplete: break;
  }
  return std::optional<Bytes>(buffer.split_to(length));
}

}  // namespace vorn::codec
