// The process-wide registry through which a room's cipher state acts on its
// room: a map from context key to a weak reference to the room's context,
// which holds the room weakly and a sender into the room's event stream.
// Nothing here keeps a room alive.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "client_lib/room/hooks.hpp"
#include "client_lib/room/msgpack_value.hpp"
#include "client_lib/room/room_sink.hpp"
#include "common/position.hpp"

namespace vorn::client {

class Room;

// The "PeerChanged" event for user data that opened late: the data as the
// one MessagePack value it holds when that has a form for the application
// (unpack_value, msgpack_value::measure), otherwise as its bytes.
msgpack_value::Value peer_changed_event(PeerId peer, std::span<const uint8_t> user_data);

class RoomCipherContext final : public RoomCallbacks {
 public:
  RoomCipherContext(std::weak_ptr<Room> room, std::weak_ptr<RoomSink> sink)
      : room_(std::move(room)), sink_(std::move(sink)) {}

  void set_user_data(PeerId peer_id, std::span<const uint8_t> user_data) override;
  void resend_user_data() override;

 private:
  std::weak_ptr<Room> room_;
  std::weak_ptr<RoomSink> sink_;
};

namespace cipher_registry {

// A new context key, one per attach.
uint64_t next_key();
void add(uint64_t key, std::weak_ptr<RoomCallbacks> context);
void remove(uint64_t key);
// The live context under `key`, or null.
std::shared_ptr<RoomCallbacks> find(uint64_t key);

}  // namespace cipher_registry

// Keeps a context registered for as long as it lives.
class CipherRegistration {
 public:
  CipherRegistration(uint64_t key, std::shared_ptr<RoomCallbacks> context);
  ~CipherRegistration();
  CipherRegistration(const CipherRegistration&) = delete;
  CipherRegistration& operator=(const CipherRegistration&) = delete;

 private:
  uint64_t key_;
  std::shared_ptr<RoomCallbacks> context_;
};

}  // namespace vorn::client
