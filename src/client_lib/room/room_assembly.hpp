// A room put together for the application in one place: its filter (the
// cipher's state, or one that passes everything), the sink behind its
// downstream, the room itself with its runner started, peer sockets, and the
// cipher's context registered for the room.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client_lib/gateway.hpp"
#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/room/cipher_context.hpp"
#include "client_lib/room/cipher_state.hpp"
#include "client_lib/room/room.hpp"
#include "client_lib/room/room_sink.hpp"
#include "common/codec/messages.hpp"

namespace vorn::client {

struct RoomSetup {
  std::optional<Gateway> gateway;
  codec::HelloRoom hello;
  // Added to "invalid initial token" should the hello's token not parse.
  std::string token_hint;
  // The state of the cipher attached to the room; null without encryption.
  std::shared_ptr<CipherState> cipher;
};

struct AssembledRoom {
  std::shared_ptr<Room> room;
  // The sink lives as long as the room; a pool that shuts down finishes it.
  std::shared_ptr<RoomSink> sink;
  RoomSink::Receivers receivers;
  // The state that seals the room's datagrams, and its context's
  // registration, which is to end with the application's room object.
  std::shared_ptr<CipherState> cipher;
  std::shared_ptr<CipherRegistration> registration;
};

// Creates the room on `pool` and starts its runner.
AssembledRoom assemble_room(const std::shared_ptr<ConnectionPool>& pool, RoomSetup setup);

}  // namespace vorn::client
