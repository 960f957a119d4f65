#include "common/h3/frame.hpp"

#include <fmt/format.h>

namespace vorn::h3 {

Result<void, VarIntBoundsExceeded> write_var_int(uint64_t value, std::vector<uint8_t>& out) {
  const size_t n = var_int_size(value);
  if (n == 0) return fail(VarIntBoundsExceeded{});
  const uint64_t tag = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  const uint64_t encoded = value | (tag << (8 * n - 2));
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(encoded >> (8 * i)));
  return {};
}

std::optional<uint64_t> decode_var_int(ChainCursor& cursor) {
  auto first = cursor.peek_u8();
  if (!first) return std::nullopt;
  const size_t n = var_int_length(*first);
  uint8_t buf[8];
  if (!cursor.read_into({buf, n})) return std::nullopt;
  uint64_t value = buf[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) value = (value << 8) | buf[i];
  return value;
}

std::optional<std::pair<uint64_t, size_t>> decode_var_int(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const size_t n = var_int_length(bytes[0]);
  if (bytes.size() < n) return std::nullopt;
  uint64_t value = bytes[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) value = (value << 8) | bytes[i];
  return std::pair{value, n};
}

std::string FrameError::message() const {
  switch (kind) {
    case Kind::Incomplete: return "not enough data in buffer";
    case Kind::UnknownFrame: return fmt::format("unknown frame of type {:#04x}", value);
    case Kind::Settings: return fmt::format("failed parsing settings({})", settings.message());
    case Kind::Headers: return fmt::format("failed parsing headers({})", headers.message());
  }
  return "not enough data in buffer";
}

std::string FrameReadError::message() const {
  switch (kind) {
    case Kind::Frame: return frame.message();
    case Kind::Stream: return stream_error;
    case Kind::UnexpectedEnd: return "unexpected end of stream, while reading h3 frame";
    case Kind::TooLarge:
      return fmt::format("h3 frame of type 0x{:x} announces {} bytes, more than this stream allows", frame.value,
                         length);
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

Result<void, VarIntBoundsExceeded> write_typed(uint64_t type, std::span<const uint8_t> payload,
                                               std::vector<uint8_t>& out) {
  if (auto r = write_var_int(type, out); !r) return r;
  if (auto r = write_var_int(payload.size(), out); !r) return r;
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace

Result<void, VarIntBoundsExceeded> Frame::encode(std::vector<uint8_t>& out) const {
  const size_t start = out.size();
  Result<void, VarIntBoundsExceeded> r;
  if (const auto* d = get_if<DataFrame>()) {
    r = write_typed(kFrameData, d->payload.span(), out);
  } else if (const auto* h = get_if<HeadersFrame>()) {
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

Result<Frame, FrameError> Frame::decode(ChainCursor& cursor) {
  auto type = decode_var_int(cursor);
  if (!type) return fail(FrameError::incomplete(1));
  auto second = decode_var_int(cursor);
  if (!second) return fail(FrameError::incomplete(1));
  if (*type == kFrameWebTransportBidiStream) return Frame(WebTransportBidiStreamFrame{*second});

  const uint64_t length = *second;
  if (length > cursor.remaining()) return fail(FrameError::incomplete(length - cursor.remaining()));
  const auto len = static_cast<size_t>(length);
  switch (*type) {
    case kFrameData:
      return Frame(DataFrame{*cursor.read_bytes(len)});
    case kFrameHeaders: {
      ChainCursor payload = cursor.limited(len);
      cursor.skip(len);
      auto section = decode_field_section(payload);
      if (!section) return fail(FrameError{FrameError::Kind::Headers, 0, {SettingsError::Kind::InvalidFormat}, section.error()});
      return Frame(HeadersFrame{std::move(*section)});
    }
    case kFrameSettings: {
      ChainCursor payload = cursor.limited(len);
      cursor.skip(len);
      auto settings = Settings::decode(payload);
      if (!settings) return fail(FrameError{FrameError::Kind::Settings, 0, settings.error()});
      return Frame(SettingsFrame{*settings});
    }
    default:
      if (is_reserved_frame_type(*type)) return Frame(ReservedFrame{*type, *cursor.read_bytes(len)});
      cursor.skip(len);
      return fail(FrameError::unknown(*type));
  }
}

}  // namespace vorn::h3
