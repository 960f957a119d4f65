// One session datagram as received, read once on the pool's thread: where
// its session prefix and header end, the header itself and the media id.
// It travels with its bytes to the socket demux, the cipher, the sink and
// the application, none of which reads the prefix or the header again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/buffer_chain.hpp"
#include "common/datagram.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct ParsedDatagram {
  Bytes bytes;  // the whole datagram, session prefix included
  size_t prefix_length = 1;
  size_t header_end = 0;  // where what follows the kind byte and header starts
  datagram::Header header;
  uint32_t media_id = 0;  // the audio content's stream id

  // Reads the whole datagram by the rules of the datagram format; the error
  // is what a malformed datagram ends its session with.
  static Result<ParsedDatagram, datagram::ParseError> read(Bytes bytes);

  // A voice datagram's header (header-only, audio, or an unknown kind whose
  // media header read); null for a socket datagram or an unreadable one.
  const datagram::MediaHeader* media() const {
    return header.kind != datagram::kKindSocket && header.media ? &*header.media : nullptr;
  }
  bool is_socket() const { return header.kind == datagram::kKindSocket; }
  PeerId sender() const { return header.media ? header.media->peer_id : 0; }
  // What follows the header: a socket datagram's payload.
  Bytes after_header() const { return bytes.slice(header_end, bytes.size() - header_end); }
  // The same datagram with other bytes after its header (the opened form of
  // a sealed one): prefix and header, and so where they end, are the same.
  ParsedDatagram with_bytes(Bytes replaced) const {
    return ParsedDatagram{std::move(replaced), prefix_length, header_end, header, media_id};
  }
};

}  // namespace vorn::client
