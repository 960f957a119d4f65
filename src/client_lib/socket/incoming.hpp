// Data that peers send to this peer's sockets: the room hands each socket
// stream (its UniHello already read) and each socket datagram here; they are
// matched to the socket they answer or to one the peer opened (created with
// its first data), and their messages go to the room's downstream.
#pragma once

#include <memory>

#include "client_lib/room/room.hpp"

namespace vorn::client {

class IncomingSockets final : public SocketHook {
 public:
  void incoming_stream(Room& room, room::IncomingUniStream stream) override;
  void incoming_datagram(Room& room, const datagram::SocketHeader& header, Bytes datagram) override;
};

// Lets `room` receive on peer sockets.
void enable_sockets(Room& room);

}  // namespace vorn::client
