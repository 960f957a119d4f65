/*
 * Parses and writes voice datagrams encoded with MessagePack. Parsing runs in two steps.
 * parse_header reads the kind byte and then a media header (kinds 0 and 1, tried for other kinds)
 * or a socket header (kind 2). parse_body then reads the rest by kind. parse runs both steps, and
 * read_framing first skips the session prefix and reports where the header ends. Writing goes
 * through write_datagram, shared by append (a growable vector, cut back on failure) and write (a
 * fixed span that reports overflow). Parsed audio and socket payloads are spans into the input, so
 * that buffer must outlive the Datagram.
 */
#include "common/datagram.hpp"

#include <limits>

#include "common/varint.hpp"

namespace vorn::datagram {

using msgpack_io::Reader;
using msgpack_io::ReadError;
using msgpack_io::Writer;

std::string_view ParseError::message() const {
  switch (kind) {
    case Kind::TrailingBytes: return "trailing bytes";
    case Kind::Only3d: return "only 3d position supported";
    case Kind::TooManyChannels: return "too many channels";
    case Kind::InvalidChannel: return "invalid channel";
    // Reader errors reuse the reader's own text; the fallback after the switch covers values
    // outside the enum.
    case Kind::MsgPack: return msgpack_io::message(msgpack);
  }
  return "invalid datagram";
}

std::string_view WriteError::message() const {
  switch (kind) {
    case Kind::BufferFull: return "error while writing multi-byte MessagePack value";
    case Kind::Unsupported: return "unsupported";
    case Kind::NegativeSocketField: return "socket priority and label must not be negative";
  }
  return "datagram write failed";
}

namespace {

ParseError mp(ReadError e) { return ParseError{ParseError::Kind::MsgPack, e}; }

// Declares `var` from `expr` and returns the wrapped reader error when it failed; it is undefined
// again after the parsers.
#define VORN_TRY_READ(var, expr)            \
  auto var = (expr);                        \
  if (!var) return fail(mp(var.error()))

// A position is an array of up to four elements [channel, x, y, z]; omitted trailing elements stay
// 0. For example, [3, 10] gives channel 3, x 10, and y = z = 0. Five or more elements fail as
// Only3d before anything is read.
Result<Position, ParseError> parse_position(Reader& r) {
  VORN_TRY_READ(len, r.read_array_len());
  if (*len > 4) return fail(ParseError{ParseError::Kind::Only3d});
  Position p;
  if (*len >= 1) {
    // The channel is read up to 255 and then checked with is_valid_channel.
    VORN_TRY_READ(channel, r.read_uint(std::numeric_limits<uint8_t>::max()));
    if (!is_valid_channel(*channel)) return fail(ParseError{ParseError::Kind::InvalidChannel});
    p.channel = static_cast<uint8_t>(*channel);
  }
  // Element 0 is the channel, so element i lands in coordinate i - 1; a length of at most 4 keeps
  // that index at 2 or less.
  int32_t* coords[3] = {&p.x, &p.y, &p.z};
  for (uint32_t i = 1; i < *len; ++i) {
    VORN_TRY_READ(v, r.read_int(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    *coords[i - 1] = static_cast<int32_t>(*v);
  }
  return p;
}

Result<MediaHeader, ParseError> parse_media_header(Reader& r) {
  MediaHeader h;
  VORN_TRY_READ(peer, r.read_uint(std::numeric_limits<uint32_t>::max()));
  h.peer_id = static_cast<PeerId>(*peer);
  VORN_TRY_READ(count, r.read_array_len());
  // The count is checked before any position is read, so an oversized list fails without parsing
  // its entries.
  if (*count > kMaxPositions) return fail(ParseError{ParseError::Kind::TooManyChannels});
  for (uint32_t i = 0; i < *count; ++i) {
    auto p = parse_position(r);
    if (!p) return fail(p.error());
    h.positions.push_back(*p);
  }
  return h;
}

Result<SocketHeader, ParseError> parse_socket_header(Reader& r) {
  SocketHeader h;
  VORN_TRY_READ(id, r.read_any_int());
  // Socket IDs are 53-bit; any integer form holding a larger value is refused
  // (not only the uint64 form), so every accepted header can be written again.
  if (id->negative || id->u > kMaxSocketId) return fail(mp(ReadError::OutOfRange));
  h.socket_id = id->u;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  VORN_TRY_READ(priority, r.read_int(kMin, kMax));
  VORN_TRY_READ(label, r.read_int(kMin, kMax));
  h.priority = static_cast<int32_t>(*priority);
  h.label = static_cast<int32_t>(*label);
  return h;
}

// A map keyed by positive fixints 1 to 4; values under other keys are skipped. Absent keys keep
// their defaults and a repeated key overwrites. The payload span points into the input.
Result<AudioContent, ParseError> parse_audio_content(Reader& r) {
  AudioContent c;
  VORN_TRY_READ(entries, r.read_map_len());
  for (uint32_t i = 0; i < *entries; ++i) {
    VORN_TRY_READ(key, r.read_pfix());
    switch (*key) {
      case 1: {
        VORN_TRY_READ(v, r.read_uint(std::numeric_limits<uint32_t>::max()));
        c.sequence_number = static_cast<uint32_t>(*v);
        break;
      }
      case 2: {
        VORN_TRY_READ(v, r.read_uint(std::numeric_limits<uint32_t>::max()));
        c.time_point = static_cast<uint32_t>(*v);
        break;
      }
      case 3: {
        VORN_TRY_READ(v, r.read_bool());
        c.end_of_spurt = *v;
        break;
      }
      case 4: {
        VORN_TRY_READ(v, r.read_bin());
        c.payload = *v;
        break;
      }
      default: {
        auto skipped = r.skip_value();
        if (!skipped) return fail(mp(skipped.error()));
        break;
      }
    }
  }
  return c;
}

#undef VORN_TRY_READ

void write_media_header(const MediaHeader& h, Writer& w) {
  w.uint(h.peer_id);
  w.array_header(static_cast<uint32_t>(h.positions.size()));
  for (const Position& p : h.positions) {
    // Writes the shortest array that keeps the last nonzero element. For example, channel 2, x 0,
    // y 5, z 0 gives n = 3 and [2, 0, 5]; an all-zero position gives an empty array, which parses
    // back to zeros.
    const uint32_t n = p.z != 0 ? 4 : p.y != 0 ? 3 : p.x != 0 ? 2 : p.channel != 0 ? 1 : 0;
    w.array_header(n);
    if (n >= 1) w.uint(p.channel);
    if (n >= 2) w.sint(p.x);
    if (n >= 3) w.sint(p.y);
    if (n >= 4) w.sint(p.z);
  }
}

Result<void, WriteError> write_socket_header(const SocketHeader& h, Writer& w) {
  // Negative fields are refused before anything is written, so priority and label can go out as
  // unsigned integers.
  if (h.priority < 0 || h.label < 0) return fail(WriteError{WriteError::Kind::NegativeSocketField});
  w.uint(h.socket_id);
  w.uint(static_cast<uint64_t>(h.priority));
  w.uint(static_cast<uint64_t>(h.label));
  return {};
}

}  // namespace

Result<Header, ParseError> parse_header(Reader& r) {
  auto kind = r.read_pfix();
  if (!kind) return fail(mp(kind.error()));
  Header h;
  h.kind = *kind;
  // For kinds 0 and 1 the media header is required.
  if (h.kind == kKindHeaderOnly || h.kind == kKindAudio) {
    auto media = parse_media_header(r);
    if (!media) return fail(media.error());
    h.media = *media;
  } else if (h.kind == kKindSocket) {
    auto socket = parse_socket_header(r);
    if (!socket) return fail(socket.error());
    h.socket = *socket;
  } else {
    // For unknown kinds a failing media header is not an error: media stays empty and the reader
    // stays where parsing stopped.
    auto media = parse_media_header(r);
    if (media) h.media = *media;
  }
  return h;
}

// Expects the Header that parse_header returned for this same reader; kinds 0 and 1 rely on the
// media it filled.
Result<Datagram, ParseError> parse_body(const Header& h, Reader& r) {
  switch (h.kind) {
    case kKindHeaderOnly:
      if (r.remaining() != 0) return fail(ParseError{ParseError::Kind::TrailingBytes});
      return Datagram{HeaderOnly{*h.media}};
    case kKindAudio: {
      auto content = parse_audio_content(r);
      if (!content) return fail(content.error());
      if (r.remaining() != 0) return fail(ParseError{ParseError::Kind::TrailingBytes});
      return Datagram{Audio{*h.media, *content}};
    }
    case kKindSocket:
      // The socket payload is all remaining bytes, taken as a span without copying.
      return Datagram{Socket{h.socket, r.rest()}};
    default:
      // Unknown kinds ignore whatever follows their header.
      return Datagram{Unknown{h.kind, h.media}};
  }
}

Result<Datagram, ParseError> parse(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto header = parse_header(r);
  if (!header) return fail(header.error());
  return parse_body(*header, r);
}

std::optional<size_t> session_prefix_length(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  // The first byte alone gives the prefix length; only the length is used, never the prefix's
  // value.
  const size_t length = var_int_length(datagram[0]);
  if (datagram.size() < length) return std::nullopt;
  return length;
}

Result<Framing, ParseError> read_framing(std::span<const uint8_t> datagram) {
  const std::optional<size_t> prefix = session_prefix_length(datagram);
  // Both an empty datagram and one shorter than its prefix report a marker-read error.
  if (!prefix) return fail(mp(ReadError::MarkerRead));
  Reader r(datagram.subspan(*prefix));
  auto header = parse_header(r);
  if (!header) return fail(header.error());
  // header_end counts from the start of the whole datagram: a 2-byte prefix and a 7-byte kind and
  // header give header_end 9.
  return Framing{*prefix, *prefix + r.position(), std::move(*header)};
}

Result<void, WriteError> append_header(const Header& h, std::vector<uint8_t>& out) {
  Writer w(out);
  if (h.kind == kKindHeaderOnly || h.kind == kKindAudio) {
    w.uint(h.kind);
    // A kind 0 or 1 header without media writes an empty media header, with peer 0 and no
    // positions.
    write_media_header(h.media ? *h.media : MediaHeader{}, w);
    return {};
  }
  if (h.kind == kKindSocket) {
    const size_t mark = out.size();
    w.uint(h.kind);
    auto written = write_socket_header(h.socket, w);
    // A refused socket header also removes its kind byte, so nothing is left behind.
    if (!written) out.resize(mark);
    return written;
  }
  // Other kinds write nothing.
  return fail(WriteError{WriteError::Kind::Unsupported});
}

namespace {

Result<void, WriteError> write_datagram(const Datagram& datagram, Writer& w) {
  // Starts as success; only the socket and unknown branches can change it.
  Result<void, WriteError> result;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, HeaderOnly>) {
          w.uint(kKindHeaderOnly);
          write_media_header(d.header, w);
        } else if constexpr (std::is_same_v<T, Audio>) {
          w.uint(kKindAudio);
          write_media_header(d.header, w);
          // The entry count is 4 only when end_of_spurt is true, because key 3 is written only
          // then.
          w.map_header(d.content.end_of_spurt ? 4 : 3);
          w.uint(1);
          // Sequence number and time point use the fixed 32-bit form, so their width does not
          // depend on the value.
          w.uint32_fixed(d.content.sequence_number);
          w.uint(2);
          w.uint32_fixed(d.content.time_point);
          if (d.content.end_of_spurt) {
            w.uint(3);
            w.boolean(true);
          }
          w.uint(4);
          w.bin(d.content.payload);
        } else if constexpr (std::is_same_v<T, Socket>) {
          w.uint(kKindSocket);
          result = write_socket_header(d.header, w);
          // The raw payload follows only when the socket header was accepted.
          if (result) w.raw(d.payload);
        } else {
          result = fail(WriteError{WriteError::Kind::Unsupported});
        }
      },
      datagram);
  return result;
}

}  // namespace

Result<void, WriteError> append(const Datagram& datagram, std::vector<uint8_t>& out) {
  const size_t mark = out.size();
  Writer w(out);
  auto result = write_datagram(datagram, w);
  // Cuts back to the mark so a failed datagram leaves out as it was.
  if (!result) out.resize(mark);
  return result;
}

Result<size_t, WriteError> write(const Datagram& datagram, std::span<uint8_t> out) {
  Writer w(out);
  auto result = write_datagram(datagram, w);
  if (!result) return fail(result.error());
  // Overflow is checked after the whole write, so a buffer that ran out yields only the error and
  // no length.
  if (w.overflowed()) return fail(WriteError{WriteError::Kind::BufferFull});
  return w.written();
}

}  // namespace vorn::datagram
