// The peer socket classes as VornRoom hands them out.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "client_lib/room/room.hpp"
#include "client_lib/room/room_sink.hpp"

namespace vorn::bindings {

namespace py = pybind11;

// VornRoom.create_socket(remote_peer_id, kind=VornSocketType.Reliable, priority=0, label=0).
py::object create_socket(const std::shared_ptr<client::Room>& room, const py::args& args, const py::kwargs& kwargs);
// A new VornSocketStream on the room's socket queue.
py::object make_socket_stream(std::shared_ptr<client::RoomSink::SocketQueue> queue);

}  // namespace vorn::bindings
