// The voice datagram format: session prefix, kind byte, media or socket
// header, body. Pure functions over byte spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/msgpack_io.hpp"
#include "common/position.hpp"
#include "common/result.hpp"

namespace vorn::datagram {

inline constexpr uint8_t kKindHeaderOnly = 0;
inline constexpr uint8_t kKindAudio = 1;
inline constexpr uint8_t kKindSocket = 2;
inline constexpr uint64_t kMaxSocketId = (uint64_t{1} << 53) - 1;

struct MediaHeader {
  PeerId peer_id = 0;
  PositionList positions;
  friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

struct SocketHeader {
  uint64_t socket_id = 0;
  int32_t priority = 0;
  int32_t label = 0;
  friend bool operator==(const SocketHeader&, const SocketHeader&) = default;
};

// Audio content; the payload borrows from the parsed buffer.
struct AudioContent {
  uint32_t sequence_number = 0;
  uint32_t time_point = 0;
  bool end_of_spurt = false;
  std::span<const uint8_t> payload;
  uint32_t stream_id = 0;  // never written nor read by this format
};

struct HeaderOnly {
  MediaHeader header;
};
struct Audio {
  MediaHeader header;
  AudioContent content;
};
struct Socket {
  SocketHeader header;
  std::span<const uint8_t> payload;
};
struct Unknown {
  uint8_t kind = 3;
  std::optional<MediaHeader> header;
};
using Datagram = std::variant<HeaderOnly, Audio, Socket, Unknown>;

// The kind byte with what the header read: media (kinds 0, 1 and readable
// unknown kinds) or socket (kind 2).
struct Header {
  uint8_t kind = 0;
  std::optional<MediaHeader> media;
  SocketHeader socket;
};

struct ParseError {
  enum class Kind : uint8_t { TrailingBytes, Only3d, TooManyChannels, InvalidChannel, MsgPack } kind;
  msgpack_io::ReadError msgpack = msgpack_io::ReadError::MarkerRead;
  std::string_view message() const;
};

struct WriteError {
  enum class Kind : uint8_t { BufferFull, Unsupported, NegativeSocketField } kind;
  std::string_view message() const;
};

// The length of the session prefix that starts every session datagram (a
// QUIC variable-length integer: 1, 2, 4 or 8 bytes by its first byte);
// nothing when `datagram` is shorter than that. The one rule by which the
// prefix is skipped.
std::optional<size_t> session_prefix_length(std::span<const uint8_t> datagram);

// Where the parts of a whole session datagram lie, and its header.
struct Framing {
  size_t prefix_length = 1;
  size_t header_end = 0;  // where what follows the kind byte and header starts
  Header header;
};

// Reads the session prefix, the kind byte and the header of a whole session
// datagram; a datagram shorter than its prefix fails like an empty body.
// For an unknown kind without a readable media header `header_end` is where
// reading stopped.
Result<Framing, ParseError> read_framing(std::span<const uint8_t> datagram);

// Reads the kind byte and header, leaving the reader after the header.
Result<Header, ParseError> parse_header(msgpack_io::Reader& reader);
// Reads the rest of the datagram after `parse_header`.
Result<Datagram, ParseError> parse_body(const Header& header, msgpack_io::Reader& reader);
// Both steps over a whole datagram body (after the session prefix).
Result<Datagram, ParseError> parse(std::span<const uint8_t> bytes);

// Appends kind byte and body to a growable buffer.
Result<void, WriteError> append(const Datagram& datagram, std::vector<uint8_t>& out);
// Writes kind byte and body into a fixed buffer; returns the length written.
// Nothing partial is reported when the buffer runs out.
Result<size_t, WriteError> write(const Datagram& datagram, std::span<uint8_t> out);
// Appends only the kind byte and header (media for kinds 0 and 1, socket for
// kind 2); used to re-write a header, e.g. with a stamped sender.
Result<void, WriteError> append_header(const Header& header, std::vector<uint8_t>& out);

}  // namespace vorn::datagram
