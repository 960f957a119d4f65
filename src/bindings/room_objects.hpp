// The room classes' shared parts: VornRoom is made by VornConnectionPool,
// and its streams by VornRoom.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "client_lib/room/room_assembly.hpp"
#include "client_lib/room/room_sink.hpp"

namespace vorn::bindings {

namespace py = pybind11;

// A new VornRoom, the only strong holder of the room.
py::object make_room(client::AssembledRoom assembled);

py::object make_datagram_stream(std::shared_ptr<client::RoomSink::DatagramQueue> queue);
py::object make_rpc_stream(std::shared_ptr<client::RoomSink::EventQueue> queue);

struct PyDecoderConfig;
// A VornRoomReceiver attached to a room's taps; `config` is None for the
// default decoder configuration.
py::object make_receiver(const std::shared_ptr<client::MediaTaps>& taps, const PyDecoderConfig* config,
                         uint32_t max_sources);

// An awaitable that is already done: a future of the running loop holding
// `result` (raises without a running loop).
py::object completed_future(py::object result);

}  // namespace vorn::bindings
