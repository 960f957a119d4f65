// Data that peers send to this peer's sockets: the room hands each socket
// stream (its UniHello already read) and each socket datagram here; they are
// matched to the socket they answer or to one the peer opened (created with
// its first data), and their messages go to the room's application.
#pragma once

#include <memory>

#include "client_lib/socket/socket_room.hpp"

namespace vorn::client {

class IncomingSockets final : public SocketHook {
 public:
  void incoming_stream(const std::shared_ptr<SocketRoom>& room, room::IncomingUniStream stream) override;
  void incoming_datagram(const std::shared_ptr<SocketRoom>& room, const ParsedDatagram& datagram) override;
};

}  // namespace vorn::client
