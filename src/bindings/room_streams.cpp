// VornDatagram, VornDatagramStream and VornRpcStream: what a room delivers,
// and the async iterators over its queues.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "bindings/loop_mailbox.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/room_objects.hpp"
#include "bindings/signatures.hpp"
#include "bindings/value_convert.hpp"

namespace vorn::bindings {
namespace {

using client::ReceivedDatagram;
using client::RoomSink;

// Holds one received datagram by value, and the VornDatagram properties read straight from it on
// each access, so a datagram object never changes after it is built.
struct PyDatagram {
  ReceivedDatagram datagram;

  py::bytes data() const {
    const Bytes& bytes = datagram.data();
    // Copies the payload into a new Python bytes object of exactly data().size() bytes; the cast
    // is only needed because py::bytes takes char pointers.
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string repr() const {
    // The {:#x} spec prints the mask in hex with a prefix, so a mask of 5 shows as
    // channel_mask=0x5; len is the payload size in bytes.
    return fmt::format("VornDatagram(peer_id={}, ssrc_id={}, channel_mask={:#x}, len={})", datagram.peer_id(),
                       datagram.ssrc_id(), datagram.channel_mask, datagram.data().size());
  }
};

// Converter passed to next_item: an empty optional marks the end of the room's datagram queue and
// is thrown as EndOfStream, otherwise the datagram is moved into a new VornDatagram object.
py::object datagram_object(std::optional<ReceivedDatagram> item) {
  if (!item) throw EndOfStream{};
  return py::cast(PyDatagram{std::move(*item)});
}

// Holds the attachment through a shared_ptr, so copies of the stream object made by pybind11 all
// read from the same attachment and queue.
struct PyDatagramStream {
  std::shared_ptr<QueueAttachment<ReceivedDatagram>> attachment;

  // Each __anext__ hands the queue and the converter to next_item, which turns an empty optional
  // into the end of iteration through datagram_object.
  py::object anext() const { return next_item(attachment->queue(), datagram_object); }
};

// Same end-of-stream rule as datagram_object, but each room event is turned into its Python form
// by event_to_python.
py::object event_object(std::optional<client::RoomEvent> event) {
  if (!event) throw EndOfStream{};
  return event_to_python(event->value);
}

// Mirrors PyDatagramStream for room events, sharing define_stream, so both classes expose the same
// __aiter__ and __anext__ pair.
struct PyRpcStream {
  std::shared_ptr<QueueAttachment<client::RoomEvent>> attachment;

  py::object anext() const { return next_item(attachment->queue(), event_object); }
};

constexpr const char* kDatagramDoc = R"doc(A voice datagram received from a peer.

Example:
    async for datagram in room.datagrams():
        decoders[datagram.peer_id].push(datagram.data)
)doc";

void define_datagram(py::class_<PyDatagram> cls) {
  cls.def_property_readonly(
      "room_ref", [](const PyDatagram& d) { return d.datagram.room_ref; }, "The room reference ID");
  cls.def_property_readonly(
      "peer_id", [](const PyDatagram& d) { return d.datagram.peer_id(); }, "The peer ID of the sender");
  cls.def_property_readonly(
      "ssrc_id", [](const PyDatagram& d) { return d.datagram.ssrc_id(); },
      "Identifier of the media source, distinguishing successive streams of the same peer");
  cls.def_property_readonly(
      "channel_mask", [](const PyDatagram& d) { return d.datagram.channel_mask; },
      "Bitmask of the channels the datagram was transmitted on");
  cls.def_property_readonly("data", &PyDatagram::data, "Get the raw datagram data as bytes.");
  cls.def("__repr__", &PyDatagram::repr, "__repr__($self)\n--\n\nReturn repr(self).");
  // Must run after every def above, because it only rewrites the methods present in the type's
  // dictionary at the time of the call; a method added later would keep pybind11's own form.
  use_method_descriptors(cls);
}

// Shared by both stream classes; Stream only needs a const anext that returns the next item or
// ends the stream.
template <typename Stream>
void define_stream(py::class_<Stream> cls, const char* item_doc) {
  cls.def(
      "__aiter__", [](py::object self) { return self; }, "__aiter__($self)\n--\n\nReturn the stream itself.");
  cls.def("__anext__", &Stream::anext, item_doc);
  use_method_descriptors(cls);
}

}  // namespace

// Each call builds a fresh attachment on the given queue, so two streams made for one room each
// hold their own attachment.
py::object make_datagram_stream(std::shared_ptr<RoomSink::DatagramQueue> queue) {
  return py::cast(PyDatagramStream{std::make_shared<QueueAttachment<ReceivedDatagram>>(std::move(queue))});
}

py::object make_rpc_stream(std::shared_ptr<RoomSink::EventQueue> queue) {
  return py::cast(PyRpcStream{std::make_shared<QueueAttachment<client::RoomEvent>>(std::move(queue))});
}

void bind_datagram(py::module_& m) {
  py::class_<PyDatagram> cls(m, "VornDatagram", kDatagramDoc);
  // The class is registered with the module at once, while its members are added when define_later
  // runs the captured lambda; the py::class_ handle is captured by copy.
  define_later([cls] { define_datagram(cls); });
}

void bind_datagram_stream(py::module_& m) {
  py::class_<PyDatagramStream> cls(m, "VornDatagramStream", "Async iterator over incoming datagrams.");
  define_later([cls] {
    define_stream(cls, "__anext__($self)\n--\n\nAwait the next datagram; StopAsyncIteration once the room is gone.");
  });
}

void bind_rpc_stream(py::module_& m) {
  py::class_<PyRpcStream> cls(m, "VornRpcStream",
                              "Async iterator over incoming RPCs, each a dict with the event name as its only key.");
  define_later([cls] {
    define_stream(cls, "__anext__($self)\n--\n\nAwait the next event as a dict; StopAsyncIteration once the room is gone.");
  });
}

}  // namespace vorn::bindings
