// The open peer sockets of a room, keyed by type and address: a socket
// opened here under (peer 0, its port, reply 1), the form in which the
// peer's answers arrive once their peer ID is ignored; a socket the peer
// opened under its address as it arrived (peer, port, reply 0).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>

#include "client_lib/socket/socket_type.hpp"

namespace vorn::client {

class Socket;

struct SocketKey {
  SocketType type = SocketType::Reliable;
  uint64_t address = 0;  // packed
  friend auto operator<=>(const SocketKey&, const SocketKey&) = default;
};

struct SocketMap {
  std::map<SocketKey, std::shared_ptr<Socket>> entries;
};

}  // namespace vorn::client
