// A room's runner: the one task per room, on the pool's thread, that
// connects, runs a worker over each session, reconnects and finally closes
// the room. It holds the room weakly: once the application lets the room go,
// the command channel closes and the runner ends with "room has been
// abandoned" at its next step.
#pragma once

#include "common/quic/asio.hpp"  // before any other asio user

#include <memory>

#include "client_lib/room/room_command.hpp"

namespace vorn::client {

class Room;

// Starts the runner of `room` on `executor` (the pool's). The task belongs
// to the pool's io_context: shutting the pool down ends it.
void start_runner(const std::shared_ptr<Room>& room, asio::any_io_executor executor,
                  RoomCommandChannel::Receiver commands);

}  // namespace vorn::client
