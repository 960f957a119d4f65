// What the application asks of a room's runner, through the room's command
// channel.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "client_lib/unbounded_channel.hpp"
#include "common/codec/messages.hpp"

namespace vorn::client {

struct RoomCommand {
  struct Call {
    codec::Call call;  // checked, its payload packed (not yet sealed)
    size_t weight = 0;  // what it counts against the room's waiting calls (call_weight)
  };
  struct ResendUserData {};
  struct Close {};
  std::variant<Call, ResendUserData, Close> value;
};

using RoomCommandChannel = UnboundedChannel<RoomCommand>;

}  // namespace vorn::client
