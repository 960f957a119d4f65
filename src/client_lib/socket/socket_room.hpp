// What the peer sockets of a room need of it, so that they stand below the
// room: the current session and the socket map under the room's
// connection-state lock, the room's ports and pool, and a way to hand what
// arrives to the application. The room implements it; a socket holds it
// weakly. The room hands its session's socket streams and datagrams to a
// SocketHook.
#pragma once

#include <cstdint>
#include <memory>

#include "client_lib/flow_gate.hpp"
#include "client_lib/parsed_datagram.hpp"
#include "client_lib/socket/socket_map.hpp"
#include "common/buffer_chain.hpp"
#include "room_protocol/message_stream.hpp"

namespace vorn::client {

class ConnectionPool;
class SessionWriter;
class Socket;

class SocketRoom {
 public:
  // The current session's writer (null without one) and the count of
  // sessions ended so far: a socket belongs to the session of its creation
  // and stops sending once that count moves on.
  struct SessionSlot {
    std::shared_ptr<SessionWriter> writer;
    uint64_t epoch = 0;
  };
  virtual SessionSlot session_slot() const = 0;
  // Files `socket` under `key` (replacing any earlier one) unless the session
  // of `epoch` has ended; false then.
  virtual bool insert_socket(const SocketKey& key, std::shared_ptr<Socket> socket, uint64_t epoch) = 0;
  virtual std::shared_ptr<Socket> find_socket(const SocketKey& key) const = 0;
  // The next port of this room: 1, 2, ... (never reused).
  virtual uint32_t take_socket_port() = 0;
  virtual const std::weak_ptr<ConnectionPool>& pool() const = 0;
  // A message that arrived on `socket`, for the application.
  virtual void deliver_socket_message(std::shared_ptr<Socket> socket, Bytes message) = 0;
  // The gate the application's side closes while it is behind on socket
  // messages; null when nothing holds socket streams back.
  virtual std::shared_ptr<FlowGate> socket_gate() const = 0;
  // Whether the room is joined now, and whether `peer` is in it as far as the
  // room knows.
  virtual bool is_joined() const = 0;
  // The executor of the thread all of the room's work runs on.
  virtual const asio::any_io_executor& executor() const = 0;
  virtual bool has_peer(PeerId peer) const = 0;

  virtual ~SocketRoom() = default;
};

// Where socket streams and socket datagrams of a session go. Called on the
// room's runner. Without a hook they are dropped.
class SocketHook {
 public:
  virtual ~SocketHook() = default;
  virtual void incoming_stream(const std::shared_ptr<SocketRoom>& room, room::IncomingUniStream stream) = 0;
  virtual void incoming_datagram(const std::shared_ptr<SocketRoom>& room, const ParsedDatagram& datagram) = 0;
};

}  // namespace vorn::client
