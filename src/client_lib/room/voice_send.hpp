// The application's way to send one voice datagram into a room.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "client_lib/room/cipher_state.hpp"
#include "client_lib/room/room.hpp"
#include "common/buffer_chain.hpp"
#include "common/position.hpp"
#include "common/result.hpp"

namespace vorn::client {

// Why a datagram was refused; its text is the whole message.
struct VoiceSendError {
  std::string text;
  const std::string& message() const { return text; }
};

// A datagram ready to go out, and the positions its header carried.
struct OutgoingVoice {
  Bytes datagram;
  PositionList positions;
};

// `datagram` (session prefix included, as an encoder makes it) made ready,
// its prefix and header read once: a voice header naming sender 0 gets
// `own` once there is one, and one naming another sender is refused; with a
// cipher the datagram is sealed (a sealing failure refuses it). A datagram
// whose header does not read is sealed and sent as it is, and carries no
// positions.
Result<OutgoingVoice, VoiceSendError> prepare_voice_datagram(std::span<const uint8_t> datagram,
                                                            std::optional<PeerId> own, CipherState* cipher);

// Refused on a closed room and while the room is not joined. Otherwise
// prepares `datagram` with the room's own peer id; its positions become the
// room's own; then the room sends it on its current session, or drops it
// without one.
Result<void, VoiceSendError> send_voice_datagram(Room& room, CipherState* cipher, std::span<const uint8_t> datagram);

}  // namespace vorn::client
