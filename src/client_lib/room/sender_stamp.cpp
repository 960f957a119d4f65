/*
 * Rewrites an outgoing voice datagram so that a media header naming sender 0 names the own peer
 * id. Datagrams of other kinds, or already naming own, give an empty optional and go as they are;
 * any other id is an error.
 */
#include "client_lib/room/sender_stamp.hpp"

namespace vorn::client {

namespace {
using Stamped = std::optional<std::vector<uint8_t>>;
}  // namespace

Result<Stamped, ForeignSenderError> stamp_sender(std::span<const uint8_t> datagram, const datagram::Framing& framing,
                                                 PeerId own) {
  const datagram::Header& header = framing.header;
  if (!header.media || (header.kind != datagram::kKindHeaderOnly && header.kind != datagram::kKindAudio)) {
    return Stamped{};
  }
  const PeerId claimed = header.media->peer_id;
  if (claimed == own) return Stamped{};
  if (claimed != 0) return fail(ForeignSenderError{claimed, own});
  datagram::Header stamped = header;
  stamped.media->peer_id = own;
  // Rebuilt as prefix, re-encoded header, then the bytes after the old header, so a header whose
  // length changes still fits.
  std::vector<uint8_t> out(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(framing.prefix_length));
  if (!datagram::append_header(stamped, out)) return Stamped{};
  const auto rest = datagram.subspan(framing.header_end);
  out.insert(out.end(), rest.begin(), rest.end());
  return Stamped(std::move(out));
}

}  // namespace vorn::client
