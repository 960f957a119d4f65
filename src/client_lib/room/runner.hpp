// A room's runner: the one task per room, on the pool's thread, that
// connects, runs a worker over each session, reconnects and finally closes
// the room. It holds the room weakly: once the application lets the room go,
// the command channel closes and the runner ends with "room has been
// abandoned" at its next step.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <chrono>
#include <memory>

#include "client_lib/room/room_command.hpp"

namespace vorn::client {

class Room;

// How long an opened session may take to join: without the server's
// "Joined" by then, the session ends with "join timeout", a failed attempt of
// the connect cycle (counted like a connect timeout).
inline constexpr std::chrono::steady_clock::duration kJoinLimit = std::chrono::seconds(10);

// Starts the runner of `room` on `executor` (the pool's). The task belongs
// to the pool's io_context: shutting the pool down ends it.
void start_runner(const std::shared_ptr<Room>& room, asio::any_io_executor executor,
                  RoomCommandChannel::Receiver commands, std::chrono::steady_clock::duration join_limit);

}  // namespace vorn::client
