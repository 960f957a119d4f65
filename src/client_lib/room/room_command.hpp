// What the application asks of a room's runner, through the room's command
// channel.
#pragma once

#include <string>
#include <variant>

#include "client_lib/unbounded_channel.hpp"

namespace vorn::client {

struct RoomCommand {
  struct Call {
    std::string text;  // one JSON object naming one call
  };
  struct ResendUserData {};
  struct Close {};
  std::variant<Call, ResendUserData, Close> value;
};

using RoomCommandChannel = UnboundedChannel<RoomCommand>;

}  // namespace vorn::client
