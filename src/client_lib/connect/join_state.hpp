// The join state a room keeps across sessions, as its filters and connect
// logic see it: the hello (token, room id, packed user data, peer-0 channel
// masks, positions) under the session lock, and the own peer id.
//
// The room embeds one and hands out weak references to it that share the
// room's lifetime (an aliasing pointer), so a filter or connect step notices
// when the room is gone.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/codec/messages.hpp"
#include "common/position.hpp"

namespace vorn::client {

struct JoinState {
  std::mutex session_lock;  // held only to copy or update `hello`
  codec::HelloRoom hello;
  std::atomic<PeerId> own_peer_id{0};  // 0: none assigned yet
  // Why the hello's first token may not parse (for example "the
  // authorization is not JSON"); set before the runner starts, then fixed.
  std::string token_hint;
};

}  // namespace vorn::client
