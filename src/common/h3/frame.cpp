/*
 * Encodes and decodes the HTTP/3 frames declared in frame.hpp and builds their error messages.
 * Frame::decode needs a whole frame under one cursor. FrameDecoder::decode reads from the front of
 * a buffer chain, checks its limits before waiting for a payload, and drops reserved and unknown
 * payloads across calls through skip_type_ and skip_remaining_. Both share decode_header,
 * has_buffered_payload and decode_payload, so a frame type is classified the same way in each.
 */
#include "common/h3/frame.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::h3 {

std::string FrameError::message() const {
  switch (kind) {
    case Kind::Incomplete: return "not enough data in buffer";
    case Kind::UnknownFrame: return fmt::format("unknown frame of type {:#04x}", value);
    case Kind::Settings: return fmt::format("failed parsing settings({})", settings.message());
    case Kind::Headers: return fmt::format("failed parsing headers({})", headers.message());
    case Kind::TooLarge:
      return fmt::format("frame of type {:#04x} announces {} bytes, more than the limit of {}", value, length, limit);
  }
  return "not enough data in buffer";
}

std::string FrameReadError::message() const {
  switch (kind) {
    case Kind::Frame: return frame.message();
    case Kind::Stream: return stream_error;
    case Kind::UnexpectedEnd: return "unexpected end of stream, while reading h3 frame";
  }
  return "unexpected end of stream, while reading h3 frame";
}

std::string VarIntReadError::message() const {
  if (kind == Kind::Stream) return stream_error;
  return "unexpected end of stream, while reading varint";
}

std::string_view Frame::name() const {
  struct Visitor {
    std::string_view operator()(const DataFrame&) const { return "DATA frame"; }
    std::string_view operator()(const HeadersFrame&) const { return "HEADERS frame"; }
    std::string_view operator()(const SettingsFrame&) const { return "SETTINGS frame"; }
    std::string_view operator()(const ReservedFrame&) const { return "reserved frame"; }
    std::string_view operator()(const WebTransportBidiStreamFrame&) const { return "WEBTRANSPORT_STREAM frame"; }
  };
  return std::visit(Visitor{}, value);
}

namespace {

// Does not undo partial writes on failure; Frame::encode trims out back to where the frame began.
Result<void, VarIntBoundsExceeded> write_typed(uint64_t type, std::span<const uint8_t> payload,
                                               std::vector<uint8_t>& out) {
  if (auto r = write_var_int(type, out); !r) return r;
  if (auto r = write_var_int(payload.size(), out); !r) return r;
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace

Result<void, VarIntBoundsExceeded> Frame::encode(std::vector<uint8_t>& out) const {
  // The size before this frame, so a failure at any step resizes out back to it and keeps earlier
  // content.
  const size_t start = out.size();
  Result<void, VarIntBoundsExceeded> r;
  if (const auto* d = get_if<DataFrame>()) {
    r = write_typed(kFrameData, d->payload.span(), out);
  } else if (const auto* h = get_if<HeadersFrame>()) {
    // Built in its own buffer because its byte count must be written before it.
    std::vector<uint8_t> section;
    encode_field_section(h->section, section);
    r = write_typed(kFrameHeaders, section, out);
  } else if (const auto* s = get_if<SettingsFrame>()) {
    r = write_var_int(kFrameSettings, out);
    if (r) r = write_var_int(s->settings.size(), out);
    if (r) r = s->settings.encode(out);
  } else if (const auto* x = get_if<ReservedFrame>()) {
    r = write_typed(x->type, x->payload.span(), out);
  } else if (const auto* w = get_if<WebTransportBidiStreamFrame>()) {
    r = write_var_int(kFrameWebTransportBidiStream, out);
    if (r) r = write_var_int(w->session_id, out);
  }
  if (!r) out.resize(start);
  return r;
}

namespace {

// The type varint and the next one: the payload length, or for 0x41 the
// session identifier.
struct FrameHeader {
  uint64_t type = 0;
  uint64_t second = 0;
};

// On nullopt the cursor may already be past the type varint; callers report Incomplete(1) and
// retry from the start of the buffered bytes.
std::optional<FrameHeader> decode_header(ChainCursor& cursor) {
  auto type = decode_var_int(cursor);
  if (!type) return std::nullopt;
  auto second = decode_var_int(cursor);
  if (!second) return std::nullopt;
  return FrameHeader{*type, *second};
}

bool has_buffered_payload(uint64_t type) {
  return type == kFrameData || type == kFrameHeaders || type == kFrameSettings;
}

// Decodes the complete `len`-byte payload of a DATA, HEADERS or SETTINGS
// frame at the cursor and moves the cursor past it, also on failure.
Result<Frame, FrameError> decode_payload(uint64_t type, ChainCursor& cursor, size_t len) {
  // Callers have checked len against cursor.remaining(), so read_bytes is dereferenced without a
  // check.
  if (type == kFrameData) return Frame(DataFrame{*cursor.read_bytes(len)});
  // The limited copy shows the decoders exactly the payload, and skipping the outer cursor first
  // leaves it after the frame even if decoding fails.
  ChainCursor payload = cursor.limited(len);
  cursor.skip(len);
  if (type == kFrameHeaders) {
    auto section = decode_field_section(payload);
    if (!section) {
      return fail(FrameError{FrameError::Kind::Headers, 0, {SettingsError::Kind::InvalidFormat}, section.error()});
    }
    return Frame(HeadersFrame{std::move(*section)});
  }
  auto settings = Settings::decode(payload);
  if (!settings) return fail(FrameError{FrameError::Kind::Settings, 0, settings.error()});
  return Frame(SettingsFrame{*settings});
}

// What a skipped frame of `type` is reported as.
Result<Frame, FrameError> skipped(uint64_t type) {
  // Reserved types become a ReservedFrame without payload, and any other type an UnknownFrame
  // error.
  if (is_reserved_frame_type(type)) return Frame(ReservedFrame{type, {}});
  return fail(FrameError::unknown(type));
}

}  // namespace

// Example: the bytes 00 03 61 62 63 decode as a DATA frame with payload "abc" and move the cursor
// five bytes.
Result<Frame, FrameError> Frame::decode(ChainCursor& cursor) {
  auto header = decode_header(cursor);
  if (!header) return fail(FrameError::incomplete(1));
  if (header->type == kFrameWebTransportBidiStream) return Frame(WebTransportBidiStreamFrame{header->second});

  const uint64_t length = header->second;
  // The shortfall is exact: length 10 with 4 bytes left after the header reports 6 missing.
  if (length > cursor.remaining()) return fail(FrameError::incomplete(length - cursor.remaining()));
  const auto len = static_cast<size_t>(length);
  if (has_buffered_payload(header->type)) return decode_payload(header->type, cursor, len);
  if (is_reserved_frame_type(header->type)) return Frame(ReservedFrame{header->type, *cursor.read_bytes(len)});
  cursor.skip(len);
  return fail(FrameError::unknown(header->type));
}

// A skip in progress comes first, because the chain front then holds dropped payload, not a
// header.
Result<Frame, FrameError> FrameDecoder::decode(BufferChain& chain) {
  if (skip_remaining_ > 0) return continue_skip(chain);
  // Reading goes through a copy of the cursor, so Incomplete and TooLarge leave the chain
  // untouched.
  ChainCursor cursor = chain.cursor();
  auto header = decode_header(cursor);
  if (!header) return fail(FrameError::incomplete(1));
  if (header->type == kFrameWebTransportBidiStream) {
    chain.advance(cursor.position());
    return Frame(WebTransportBidiStreamFrame{header->second});
  }
  const uint64_t length = header->second;
  // Nothing of a skipped frame is kept, so no limit applies; a zero length finishes in the first
  // continue_skip call.
  if (!has_buffered_payload(header->type)) {
    chain.advance(cursor.position());
    skip_type_ = header->type;
    skip_remaining_ = length;
    return continue_skip(chain);
  }
  // With the default limits, a HEADERS frame announcing 20000 bytes fails at once, since 20000
  // exceeds 16384, before any of its payload arrives.
  const uint64_t limit = header->type == kFrameHeaders ? limits_.max_headers_payload : limits_.max_payload;
  if (length > limit) return fail(FrameError::too_large(header->type, length, limit));
  if (length > cursor.remaining()) return fail(FrameError::incomplete(length - cursor.remaining()));
  auto frame = decode_payload(header->type, cursor, static_cast<size_t>(length));
  // Also advanced after a payload decode failure, as decode_payload moved the cursor past the
  // frame.
  chain.advance(cursor.position());
  return frame;
}

Result<Frame, FrameError> FrameDecoder::continue_skip(BufferChain& chain) {
  // With 10 bytes owed and 4 buffered, 4 are dropped and Incomplete(6) is returned.
  const auto n = static_cast<size_t>(std::min<uint64_t>(skip_remaining_, chain.size()));
  chain.advance(n);
  skip_remaining_ -= n;
  if (skip_remaining_ > 0) return fail(FrameError::incomplete(skip_remaining_));
  return skipped(skip_type_);
}

}  // namespace vorn::h3
