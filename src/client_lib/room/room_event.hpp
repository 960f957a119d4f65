// One event on its way to the application: a server event after the room's
// incoming rules, or one the room or its cipher makes. Its value is a map
// with one entry, the event's name and a map of its fields, and every map key
// in it has a text form (msgpack_value::measure); `bytes` is what it holds in
// memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client_lib/room/msgpack_value.hpp"
#include "common/position.hpp"

namespace vorn::client {

struct RoomEvent {
  msgpack_value::Value value;
  size_t bytes = 0;

  // An event the room makes itself, measured here.
  static RoomEvent of(msgpack_value::Value value) {
    const size_t bytes = msgpack_value::measure(value).bytes;
    return RoomEvent{std::move(value), bytes};
  }
};

// The name and fields of an event value; nothing for a value of another
// shape.
struct EventParts {
  const std::string& name;
  const msgpack_value::Map& fields;
};
std::optional<EventParts> event_parts(const msgpack_value::Value& event);

// The field the application sees under `name` (of a repeated key, the last),
// or nullptr.
const msgpack_value::Value* event_field(const msgpack_value::Map& fields, std::string_view name);

// The peer of a "PeerLeft" event; nothing for any other event.
std::optional<PeerId> peer_left_from(const msgpack_value::Value& event);

}  // namespace vorn::client
