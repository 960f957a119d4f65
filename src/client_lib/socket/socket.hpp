// A peer socket: application messages to or from one peer of a room, over
// the room's current session. Reliable sockets write one WebTransport
// stream per direction (a UniHello, then length-prefixed messages), from a
// writer task that starts with the first send; unreliable sockets send one
// socket datagram per message. A socket belongs to the session current at
// its creation: once that session ends every send fails with "socket closed".
//
// `send` and `close` may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "client_lib/socket/address.hpp"
#include "client_lib/socket/socket_room.hpp"
#include "client_lib/socket/socket_type.hpp"
#include "client_lib/unbounded_channel.hpp"
#include "common/buffer_chain.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct SocketError {
  // Unwritable: a datagram header cannot carry the socket's fields.
  enum class Kind : uint8_t { NoPortsLeft, NotConnected, NotInRoom, TooLarge, Closed, Unwritable };
  Kind kind = Kind::Closed;
  std::string text;  // the display text, complete
  const std::string& message() const { return text; }

  static SocketError no_ports_left() { return {Kind::NoPortsLeft, "no socket ports left on this room"}; }
  static SocketError not_connected() {
    return {Kind::NotConnected, "failed to create socket; the room is not connected"};
  }
  static SocketError too_large(size_t limit) {
    return {Kind::TooLarge, "message can be at most " + std::to_string(limit) + " bytes long"};
  }
  static SocketError closed() { return {Kind::Closed, "socket closed"}; }
  static SocketError not_in_room(uint32_t peer) {
    return {Kind::NotInRoom, "failed to create socket; peer " + std::to_string(peer) + " is not in the room"};
  }
};

class Socket {
  struct Private {};

 public:
  // Opens a socket to `remote_peer` on the next port of `room` and files it
  // in the room's socket map. Nothing is sent before the first `send`. The
  // room must be joined and the peer in it.
  static Result<std::shared_ptr<Socket>, SocketError> open(const std::shared_ptr<SocketRoom>& room, SocketType type,
                                                           PeerId remote_peer, int32_t priority, int32_t label);
  // A socket the peer opened, as its first data (from `address`) arrived.
  // Not filed in the map.
  static std::shared_ptr<Socket> incoming(const std::shared_ptr<SocketRoom>& room, SocketType type, SocketAddress address,
                                          int32_t priority, int32_t label);

  struct Setup {
    uint32_t id;
    SocketType type;
    SocketAddress own_address;
    int32_t priority;
    int32_t label;
    std::weak_ptr<SocketRoom> room;
    std::weak_ptr<SessionWriter> writer;
    uint64_t epoch;
  };
  Socket(Private, Setup setup);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  uint32_t id() const { return setup_.id; }
  SocketType type() const { return setup_.type; }
  // The address this side writes into its data.
  SocketAddress own_address() const { return setup_.own_address; }
  PeerId remote_peer_id() const { return setup_.own_address.peer_id; }
  // The peer opened it.
  bool is_inbound() const { return setup_.own_address.reply; }
  int32_t priority() const { return setup_.priority; }
  int32_t label() const { return setup_.label; }
  // Which of the room's sessions the socket belongs to.
  uint64_t session_epoch() const { return setup_.epoch; }
  // Bytes queued but not yet handed to the stream; 0 for unreliable sockets.
  uint64_t unsent_bytes() const { return shared_->unsent.load(std::memory_order_relaxed); }

  // Reliable: queues one message. Unreliable: sends it as one datagram, or
  // drops it while the session is not established yet.
  Result<void, SocketError> send(std::span<const uint8_t> message);
  // Ends the sending side: what is queued still goes out, then the stream
  // ends; later sends fail. Receiving is not affected.
  void close();

  // What the writer task shares with the socket.
  struct Shared {
    std::atomic<uint64_t> unsent{0};
  };
  using Queue = UnboundedChannel<Bytes>;

 private:
  Result<void, SocketError> send_reliable(std::span<const uint8_t> message);
  Result<void, SocketError> send_unreliable(std::span<const uint8_t> message);
  // The room while the socket's session is current.
  std::shared_ptr<SocketRoom> current_room() const;

  const Setup setup_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex lock_;  // guards the two below
  std::unique_ptr<Queue::Sender> queue_;  // reliable: present while the writer runs
  bool closed_ = false;
};

}  // namespace vorn::client
