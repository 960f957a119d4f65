/*
 * Reads the shape of an event value: event_parts splits the single entry into name and fields,
 * event_field finds a field by text key, and peer_left_from combines both to pull the peer id out
 * of a "PeerLeft" event.
 */
#include "client_lib/room/room_event.hpp"

#include <limits>

namespace vorn::client {

using msgpack_value::Map;
using msgpack_value::MapEntry;
using msgpack_value::Value;

std::optional<EventParts> event_parts(const Value& event) {
  const auto* outer = event.get<Map>();
  if (outer == nullptr || outer->size() != 1) return std::nullopt;
  const std::string* name = outer->front().key.text();
  const auto* fields = outer->front().value.get<Map>();
  if (name == nullptr || fields == nullptr) return std::nullopt;
  return EventParts{*name, *fields};
}

const Value* event_field(const Map& fields, std::string_view name) {
  const Value* found = nullptr;
  for (const MapEntry& entry : fields) {
    // The loop does not stop at a match, so of a repeated key the last value wins; keys without a
    // text form are skipped.
    if (const std::string* key = entry.key.text(); key != nullptr && *key == name) found = &entry.value;
  }
  return found;
}

std::optional<PeerId> peer_left_from(const Value& event) {
  const auto parts = event_parts(event);
  if (!parts || parts->name != "PeerLeft") return std::nullopt;
  const auto* peer = event_field(parts->fields, "peer_id");
  const auto* id = peer != nullptr ? peer->get<uint64_t>() : nullptr;
  // A peer_id too large for PeerId gives nothing instead of being narrowed.
  if (id == nullptr || *id > std::numeric_limits<PeerId>::max()) return std::nullopt;
  return static_cast<PeerId>(*id);
}

}  // namespace vorn::client
