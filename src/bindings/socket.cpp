// VornSocket, VornSocketInfo, VornSocketMessage and VornSocketStream: peer
// sockets of a room and the messages that arrive on them.
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bindings/arguments.hpp"
#include "bindings/loop_mailbox.hpp"
#include "bindings/enum_casters.hpp"
#include "bindings/errors.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/signatures.hpp"
#include "bindings/socket_objects.hpp"
#include "client_lib/socket/socket.hpp"

namespace vorn::bindings {
namespace {

using client::ReceivedSocketMessage;
using client::RoomSink;
using client::SocketType;

// A signed 32-bit integer from `value`: TypeError for a non-integer,
// OverflowError out of range, both naming the argument.
int32_t int32_argument(const char* function, const char* name, py::handle value) {
  // Accepts any object with __index__ (ints, and bools as 0 or 1) and rejects floats by name, so
  // 1.0 is a TypeError rather than being truncated.
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) raise_argument_type(function, name, "int", value);
  // PyNumber_Index returns a new reference, or null with the Python error set; stealing it
  // releases the reference on every exit path.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  // Overflow is reported through the flag instead of an exception; the explicit bounds then narrow
  // to 32 bits, e.g. 2**31 gives v = 2147483648 > INT32_MAX and raises OverflowError, while -2**31
  // is accepted.
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0 || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "%s argument '%s': int out of range for a signed 32-bit integer", function,
                 name);
    throw py::error_already_set();
  }
  return static_cast<int32_t>(v);
}

// Plain value snapshot filled by PySocket::info; it does not follow later changes of the socket,
// such as unsent_bytes draining.
struct PySocketInfo {
  SocketType kind;
  bool is_inbound;
  uint32_t remote_peer_id;
  int32_t priority;
  int32_t label;
  uint64_t unsent_bytes;
};

// Shares ownership of the client socket, so a VornSocket keeps the socket alive as long as Python
// holds it, as does each message that arrived on it.
struct PySocket {
  std::shared_ptr<client::Socket> socket;

  uint32_t id() const { return socket->id(); }
  uint32_t remote_peer_id() const { return socket->remote_peer_id(); }
  // Queries the six getters once per call, so each read of the info property builds a new
  // snapshot.
  PySocketInfo info() const {
    return {socket->type(),     socket->is_inbound(), socket->remote_peer_id(),
            socket->priority(), socket->label(),      socket->unsent_bytes()};
  }
  void send(const py::args& args, const py::kwargs& kwargs) {
    // Parses `data` by position or keyword through bind_arguments rather than pybind11's own
    // argument handling.
    auto v = bind_arguments("send", {"data"}, 1, args, kwargs);
    // Only bytes objects and their subclasses pass; bytearray and memoryview are rejected with a
    // TypeError naming `data`.
    if (!PyBytes_Check(v[0].ptr())) raise_argument_type("send", "data", "bytes", v[0]);
    // The span points into the bytes object's own buffer without copying; args and kwargs keep
    // that object alive for the whole send call.
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(v[0].ptr()));
    auto sent = socket->send(std::span<const uint8_t>(data, static_cast<size_t>(PyBytes_GET_SIZE(v[0].ptr()))));
    // A failed send, such as a message too large or a closed socket per the docstring, becomes a
    // Python exception through raise_error.
    if (!sent) raise_error(sent.error());
  }
  void close() { socket->close(); }
  std::string repr() const {
    return fmt::format("VornSocket(id={}, remote_peer_id={}, kind={}, inbound={})", socket->id(),
                       socket->remote_peer_id(), static_cast<int>(socket->type()), socket->is_inbound());
  }
};

struct PySocketMessage {
  ReceivedSocketMessage message;

  // Builds a new VornSocket wrapper on each access; two reads give distinct Python objects that
  // drive the same shared socket.
  PySocket socket() const { return PySocket{message.socket}; }
  py::bytes data() const {
    // Copies the message bytes into a new Python bytes object each time the property is read.
    return py::bytes(reinterpret_cast<const char*>(message.message.data()), message.message.size());
  }
  std::string repr() const {
    return fmt::format("VornSocketMessage(socket_id={}, peer_id={}, len={})", message.socket->id(),
                       message.socket->remote_peer_id(), message.message.size());
  }
};

// Same pattern as the room streams: an empty optional ends iteration through EndOfStream,
// otherwise the message is moved into a VornSocketMessage.
py::object message_object(std::optional<ReceivedSocketMessage> item) {
  if (!item) throw EndOfStream{};
  return py::cast(PySocketMessage{std::move(*item)});
}

struct PySocketStream {
  std::shared_ptr<QueueAttachment<ReceivedSocketMessage>> attachment;

  // Each __anext__ waits on the room's socket queue through next_item with message_object as
  // converter.
  py::object anext() const { return next_item(attachment->queue(), message_object); }
};

constexpr const char* kSocketDoc = R"doc(A socket to one remote peer.

Created by VornRoom.create_socket, or by the peer: then it arrives with its
first message on VornRoom.sockets().

Socket data is not encrypted, also in a room joined with a VornCipher: the
server and anyone on its path can read it. Seal it in the application when it
must stay private.
)doc";

void define_socket(py::class_<PySocket> cls) {
  cls.def_property_readonly("id", &PySocket::id, "The socket's unique ID.");
  cls.def_property_readonly("remote_peer_id", &PySocket::remote_peer_id, "The peer at the other end.");
  cls.def_property_readonly("info", &PySocket::info, "A snapshot of the socket's state.");
  cls.def("send", &PySocket::send,
          "send($self, data)\n--\n\n"
          "Send one message: queued on a reliable socket, sent at once on an unreliable one.\n\n"
          "The bytes go as they are: a room's cipher does not seal socket data.\n\n"
          "Args:\n"
          "    data: The message bytes\n\n"
          "Raises:\n"
          "    VornError: If the message is too large for the socket or the socket is closed\n");
  cls.def("close", &PySocket::close,
          "close($self)\n--\n\n"
          "Shut down the sending side of the socket.\n\n"
          "Queued messages still go out; the remote peer can keep sending.\n");
  cls.def("__repr__", &PySocket::repr, "__repr__($self)\n--\n\nReturn repr(self).");
  // Runs after all defs of the class, because methods defined after it would keep pybind11's form.
  use_method_descriptors(cls);
}

void define_socket_info(py::class_<PySocketInfo> cls) {
  // The SocketType field goes through the enum caster, so Python sees a VornSocketType member.
  cls.def_readonly("kind", &PySocketInfo::kind, "Reliable or Unreliable.");
  cls.def_readonly("is_inbound", &PySocketInfo::is_inbound, "Whether the remote peer opened the socket.");
  cls.def_readonly("remote_peer_id", &PySocketInfo::remote_peer_id, "The peer at the other end.");
  cls.def_readonly("priority", &PySocketInfo::priority, "Scheduling priority relative to other sockets.");
  cls.def_readonly("label", &PySocketInfo::label, "Application-defined tag.");
  cls.def_readonly("unsent_bytes", &PySocketInfo::unsent_bytes,
                   "Bytes queued but not yet handed to the stream (always 0 for unreliable sockets).");
  use_method_descriptors(cls);
}

void define_socket_message(py::class_<PySocketMessage> cls) {
  cls.def_property_readonly("socket", &PySocketMessage::socket, "The socket the message arrived on.");
  cls.def_property_readonly("data", &PySocketMessage::data, "The message bytes.");
  cls.def("__repr__", &PySocketMessage::repr, "__repr__($self)\n--\n\nReturn repr(self).");
  use_method_descriptors(cls);
}

void define_socket_stream(py::class_<PySocketStream> cls) {
  cls.def(
      "__aiter__", [](py::object self) { return self; }, "__aiter__($self)\n--\n\nReturn the stream itself.");
  cls.def("__anext__", &PySocketStream::anext,
          "__anext__($self)\n--\n\nAwait the next socket message; StopAsyncIteration once the room is gone.");
  use_method_descriptors(cls);
}

}  // namespace

// Parses the four arguments itself so each error names the argument, then opens the socket on the
// shared room.
py::object create_socket(const std::shared_ptr<client::Room>& room, const py::args& args, const py::kwargs& kwargs) {
  constexpr const char* kName = "create_socket";
  // Only remote_peer_id is required; an omitted kind, priority or label leaves its slot of v
  // empty, which the checks below test.
  auto v = bind_arguments(kName, {"remote_peer_id", "kind", "priority", "label"}, 1, args, kwargs);
  const uint32_t remote_peer_id = unsigned_argument<uint32_t>(v[0], "remote_peer_id");
  SocketType kind = SocketType::Reliable;
  if (v[1]) {
    try {
      // A value of the wrong type makes py::cast throw cast_error, which is turned into a
      // TypeError naming `kind` and the expected VornSocketType.
      kind = py::cast<SocketType>(v[1]);
    } catch (const py::cast_error&) {
      raise_argument_type(kName, "kind", "VornSocketType", v[1]);
    }
  }
  // Omitted priority and label default to 0; given values go through int32_argument, so e.g.
  // label=2**31 raises OverflowError.
  const int32_t priority = v[2] ? int32_argument(kName, "priority", v[2]) : 0;
  const int32_t label = v[3] ? int32_argument(kName, "label", v[3]) : 0;
  // Socket::open returns either the socket or an error; the error is raised as a Python exception
  // before anything is wrapped.
  auto socket = client::Socket::open(room, kind, remote_peer_id, priority, label);
  if (!socket) raise_error(socket.error());
  // Moves the shared socket pointer out of the result into the new VornSocket.
  return py::cast(PySocket{std::move(socket).value()});
}

py::object make_socket_stream(std::shared_ptr<RoomSink::SocketQueue> queue) {
  return py::cast(PySocketStream{std::make_shared<QueueAttachment<ReceivedSocketMessage>>(std::move(queue))});
}

void bind_sockets(py::module_& m) {
  py::class_<PySocket> socket(m, "VornSocket", kSocketDoc);
  py::class_<PySocketInfo> info(m, "VornSocketInfo", "A snapshot of a socket's state.");
  py::class_<PySocketMessage> message(m, "VornSocketMessage", "A message received on a socket.");
  py::class_<PySocketStream> stream(m, "VornSocketStream", "Async iterator over incoming socket messages.");
  // All four classes are registered before any member is defined, so the types that properties
  // return (VornSocket, VornSocketInfo) already exist when define_later runs.
  define_later([socket, info, message, stream] {
    define_socket(socket);
    define_socket_info(info);
    define_socket_message(message);
    define_socket_stream(stream);
  });
}

}  // namespace vorn::bindings
