// The rules every server event and every outgoing call of a room passes:
// incoming events keep the room's join state current and have their user data
// and messages opened by the room's `RpcFilter` and unpacked; outgoing calls
// record the own user data and default channel mask and have their payloads
// packed and then sealed by the filter. The stored user data stays in its
// packed, unfiltered form: every hello and resend filters a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client_lib/room/downstream.hpp"
#include "client_lib/room/hooks.hpp"
#include "client_lib/connect/join_state.hpp"
#include "client_lib/room/msgpack_value.hpp"
#include "client_lib/connect/room_error.hpp"
#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct PackError {
  std::string cause;  // the MessagePack writer's message
  std::string message() const { return "packing user value: " + cause; }
};

// The packed form of user data: a byte string as it is, a structured value
// as one MessagePack object.
Result<std::vector<uint8_t>, PackError> pack_value(const codec::UserData& data);

// What a peer's payload may hold to arrive as a structured value: deeper or
// wider values arrive as their bytes, so that what a peer sends costs the
// application a bounded multiple of its size and always has a Python form.
inline constexpr size_t kPayloadMaxDepth = 64;
inline constexpr size_t kPayloadMaxElements = 65536;

// The structured value that `bytes` hold when they are exactly one complete
// MessagePack object within the payload limits, otherwise the bytes
// themselves.
msgpack_value::Value unpack_value(std::span<const uint8_t> bytes);

// The own user data after the filter's `outgoing_user_data`; the input is not
// changed.
Result<std::vector<uint8_t>, RoomError> filter_user_data(RpcFilter& filter, const codec::UserData& data);

// Why an incoming event was dropped.
struct EventDrop {
  enum class Kind : uint8_t {
    NotAnEvent,             // not a map whose first entry is a name and a field map
    SeveralEntries,         // more than one name in the outer map
    RoomGone,               // the event updates the room, which no longer exists
    DuplicateField,         // a field the rules read appears twice
    InvalidPeerId,          // the peer id is missing or not a 32-bit unsigned integer
    UserDataNotBinary,      // "PeerJoined" user data that is neither bytes nor nil
    FilterDroppedUserData,  // the filter refused a "PeerChanged" user data
    MessageNotBinary,       // a message that is not bytes
    FilterDroppedMessage,   // the filter refused a message
    ReservedName,           // a name the room gives its own events ("RoomStatusChanged")
  };
  Kind kind = Kind::NotAnEvent;
  std::string_view message() const;
};

// Why an outgoing call was refused (it is dropped, the session goes on).
struct CallRefusal {
  enum class Kind : uint8_t { Abandoned, Packing, FilterRejectedUserData, FilterRejectedMessage };
  Kind kind = Kind::Abandoned;
  std::string text;
  const std::string& message() const { return text; }
};

class RoomFilter {
 public:
  RoomFilter(std::shared_ptr<RpcFilter> filter, std::weak_ptr<JoinState> room)
      : filter_(std::move(filter)), room_(std::move(room)) {}

  // The event to deliver (possibly changed), or why it is dropped. A drop is
  // logged at debug level; it never ends the session.
  Result<msgpack_value::Value, EventDrop> filter_incoming(msgpack_value::Value event) const;

  // The call to send (possibly changed), or why it is refused.
  Result<codec::Call, CallRefusal> filter_outgoing(codec::Call call) const;

 private:
  Result<msgpack_value::Value, EventDrop> apply_incoming(msgpack_value::Value event) const;

  std::shared_ptr<RpcFilter> filter_;
  std::weak_ptr<JoinState> room_;
};

}  // namespace vorn::client
