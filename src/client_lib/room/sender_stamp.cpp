#include "client_lib/room/sender_stamp.hpp"

#include "common/datagram.hpp"
#include "common/msgpack_io.hpp"
#include "common/varint.hpp"

namespace vorn::client {

namespace {
using Stamped = std::optional<std::vector<uint8_t>>;
}  // namespace

Result<Stamped, ForeignSenderError> stamp_sender(std::span<const uint8_t> datagram, PeerId own) {
  if (datagram.empty()) return Stamped{};
  const size_t prefix = var_int_length(datagram[0]);
  if (datagram.size() < prefix) return Stamped{};
  msgpack_io::Reader reader(datagram.subspan(prefix));
  auto header = datagram::parse_header(reader);
  if (!header || !header->media ||
      (header->kind != datagram::kKindHeaderOnly && header->kind != datagram::kKindAudio)) {
    return Stamped{};
  }
  const PeerId claimed = header->media->peer_id;
  if (claimed == own) return Stamped{};
  if (claimed != 0) return fail(ForeignSenderError{claimed, own});
  header->media->peer_id = own;
  std::vector<uint8_t> out(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(prefix));
  if (!datagram::append_header(*header, out)) return Stamped{};
  const auto rest = datagram.subspan(prefix + reader.position());
  out.insert(out.end(), rest.begin(), rest.end());
  return Stamped(std::move(out));
}

}  // namespace vorn::client
