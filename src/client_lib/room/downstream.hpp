// Everything a room produces for the application leaves through one
// Downstream: status changes, server events, voice datagrams and socket
// messages, handed one at a time to one callback on the room's runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client_lib/flow_gate.hpp"
#include "client_lib/parsed_datagram.hpp"
#include "client_lib/room/room_event.hpp"
#include "common/buffer_chain.hpp"
#include "common/position.hpp"

namespace vorn::client {

class Room;
class Socket;  // a peer socket

enum class RoomStatus : uint8_t { Joining, Joined, Closed };

// "joining", "joined" or "closed".
std::string_view to_json_string(RoomStatus status);

// The name of the event that reports a status change to the application.
// Only the room makes it; the same name from the server is dropped.
inline constexpr std::string_view kRoomStatusEvent = "RoomStatusChanged";

struct DownstreamMessage {
  struct Status {
    std::shared_ptr<Room> room;
    RoomStatus status = RoomStatus::Joining;
    std::string message;  // may be empty
  };
  struct Event {
    std::shared_ptr<Room> room;
    RoomEvent event;  // one server event after the room's incoming rules
  };
  struct Media {
    std::shared_ptr<Room> room;
    ChannelMask channel_mask = 0;
    ParsedDatagram datagram;  // a voice datagram as received (its sender and media id inside)
  };
  struct SocketMessage {
    std::shared_ptr<Socket> socket;
    Bytes message;
  };
  std::variant<Status, Event, Media, SocketMessage> value;
};

// A shared handle around the application's callback. The callback must not
// block: it runs on the pool's thread.
class Downstream {
 public:
  using Callback = std::function<void(DownstreamMessage)>;

  // Gates that the application's side closes while it is behind: the
  // runner stops reading the room stream while `events` is held, socket
  // streams while `sockets` is held.
  struct Gates {
    std::shared_ptr<FlowGate> events;
    std::shared_ptr<FlowGate> sockets;
  };

  explicit Downstream(Callback callback, Gates gates = {})
      : callback_(std::make_shared<const Callback>(std::move(callback))), gates_(std::move(gates)) {}

  const Gates& gates() const { return gates_; }

  void emit(DownstreamMessage message) const { (*callback_)(std::move(message)); }
  void emit_room_status(std::shared_ptr<Room> room, RoomStatus status, std::string message) const {
    emit({DownstreamMessage::Status{std::move(room), status, std::move(message)}});
  }
  void emit_event(std::shared_ptr<Room> room, RoomEvent event) const {
    emit({DownstreamMessage::Event{std::move(room), std::move(event)}});
  }
  void emit_media(std::shared_ptr<Room> room, ChannelMask mask, ParsedDatagram datagram) const {
    emit({DownstreamMessage::Media{std::move(room), mask, std::move(datagram)}});
  }
  void emit_socket(std::shared_ptr<Socket> socket, Bytes message) const {
    emit({DownstreamMessage::SocketMessage{std::move(socket), std::move(message)}});
  }

 private:
  std::shared_ptr<const Callback> callback_;
  Gates gates_;
};

}  // namespace vorn::client
