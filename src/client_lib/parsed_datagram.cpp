/*
 * Reads a received datagram once: the framing gives the prefix length and header end, the body is
 * parsed from the bytes after the header, and only an audio body supplies a media id.
 */
#include "client_lib/parsed_datagram.hpp"

#include <variant>

namespace vorn::client {

Result<ParsedDatagram, datagram::ParseError> ParsedDatagram::read(Bytes bytes) {
  auto framing = datagram::read_framing(bytes.span());
  if (!framing) return fail(framing.error());
  // The body is parsed only to fail malformed datagrams and to find the media id. The datagram's
  // bytes are kept whole.
  msgpack_io::Reader rest(bytes.span().subspan(framing->header_end));
  auto body = datagram::parse_body(framing->header, rest);
  if (!body) return fail(body.error());
  const auto* audio = std::get_if<datagram::Audio>(&*body);
  // Datagrams whose body is not audio get media id 0.
  const uint32_t media_id = audio != nullptr ? audio->content.stream_id : 0;
  return ParsedDatagram{std::move(bytes), framing->prefix_length, framing->header_end, std::move(framing->header),
                        media_id};
}

}  // namespace vorn::client
