/*
 * Prepares and sends one voice datagram. The framing is read once, then stamp_sender may rewrite
 * the sender and the cipher may seal the bytes, each step passing its buffer on.
 * send_voice_datagram first checks the room and its join gate, then records positions and sends.
 */
#include "client_lib/room/voice_send.hpp"

#include <vector>

#include "client_lib/room/sender_stamp.hpp"
#include "common/datagram.hpp"

namespace vorn::client {

Result<OutgoingVoice, VoiceSendError> prepare_voice_datagram(std::span<const uint8_t> datagram,
                                                            std::optional<PeerId> own, CipherState* cipher) {
  auto framing = datagram::read_framing(datagram);
  OutgoingVoice out;
  // Positions come only from a readable framing with a media header; otherwise they stay empty.
  if (framing && framing->header.media) out.positions = framing->header.media->positions;
  // Each step that rewrites the datagram hands its buffer on; the last one
  // becomes the datagram without another copy.
  std::optional<std::vector<uint8_t>> rewritten;
  if (own && framing) {
    auto stamped = stamp_sender(datagram, *framing, *own);
    if (!stamped) return fail(VoiceSendError{stamped.error().message()});
    rewritten = std::move(stamped).value();
    // The span now views rewritten, so sealing works on the stamped bytes; rewritten must outlive
    // this use.
    if (rewritten) datagram = *rewritten;
  }
  if (cipher != nullptr) {
    auto sealed = cipher->seal_datagram(datagram);
    if (!sealed) return fail(VoiceSendError{std::string(sealed.error().message())});
    rewritten = std::move(sealed).value();
  }
  // Copies only when neither step produced a buffer of its own.
  out.datagram = rewritten ? Bytes(std::move(*rewritten)) : Bytes::copy_from(datagram);
  return out;
}

Result<void, VoiceSendError> send_voice_datagram(Room& room, CipherState* cipher, std::span<const uint8_t> datagram) {
  if (room.is_closed()) return fail(VoiceSendError{"room has been closed"});
  if (auto admitted = room.join_gate().admit_datagram(); !admitted) {
    return fail(VoiceSendError{std::move(admitted).error().text});
  }
  auto prepared = prepare_voice_datagram(datagram, room.own_peer_id(), cipher);
  if (!prepared) return fail(std::move(prepared).error());
  // Positions are recorded only after preparation succeeds, so a refused datagram leaves the
  // room's positions unchanged.
  room.record_sent_positions(prepared->positions.span());
  room.send_datagram(std::move(prepared->datagram));
  return {};
}

}  // namespace vorn::client
