// VornRoom and VornConnectionStats: the application's handle on one room.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "bindings/arguments.hpp"
#include "bindings/audio_buffers.hpp"
#include "bindings/loop_mailbox.hpp"
#include "bindings/value_convert.hpp"
#include "bindings/enum_casters.hpp"
#include "bindings/errors.hpp"
#include "bindings/json_convert.hpp"
#include "bindings/module_parts.hpp"
#include "bindings/room_objects.hpp"
#include "bindings/signatures.hpp"
#include "bindings/socket_objects.hpp"
#include "client_lib/room/msgpack_value.hpp"
#include "client_lib/room/outgoing_call.hpp"
#include "client_lib/room/voice_send.hpp"

namespace vorn::bindings {
namespace {

using client::JoinResult;
using client::RoomSink;

// Exposes one assembled room to Python. PyRoom takes over the room, its cipher state and
// registration, and the sink's join watch and delivery queues, and every property reads this
// shared state again on each access. Calls go through checks before anything is sent: send_rpc
// parses a dict through JSON text with the protocol reader, set_channel_masks builds its call
// directly, and both check size against the current sealing. stats_of, redacted_hello and
// join_text turn native state into Python-facing values, and dump gathers them for debugging.
// bind_room and bind_connection_stats create the Python types at once and define their members
// later through define_later.
struct PyConnectionStats {
  uint64_t udp_tx_datagrams = 0;
  uint64_t udp_tx_bytes = 0;
  float udp_tx_loss = 0;
  uint64_t udp_rx_datagrams = 0;
  uint64_t udp_rx_bytes = 0;
  uint64_t cwnd = 0;
  uint64_t congestion_events = 0;
  float rtt = 0;
};

PyConnectionStats stats_of(const quic::Stats& s) {
  PyConnectionStats out;
  out.udp_tx_datagrams = s.udp_tx_datagrams;
  out.udp_tx_bytes = s.udp_tx_bytes;
  // Loss is lost over sent packets as a percentage, and 0 when nothing has been sent. For example,
  // 3 lost of 200 sent gives 1.5.
  out.udp_tx_loss = s.packets_sent == 0 ? 0.0F
                                        : static_cast<float>(s.packets_lost) / static_cast<float>(s.packets_sent) * 100.0F;
  out.udp_rx_datagrams = s.udp_rx_datagrams;
  out.udp_rx_bytes = s.udp_rx_bytes;
  out.cwnd = s.congestion_window;
  out.congestion_events = s.congestion_events;
  // Splits rtt into whole seconds and a remainder. The remainder's tick count is divided by 1e9,
  // which treats rtt's ticks as nanoseconds. For example, 1 s plus 23,500,000 ns gives 1.0235 s,
  // which is 1023.5 ms.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(s.rtt);
  const auto nanos = (s.rtt - whole).count();
  out.rtt = static_cast<float>((static_cast<double>(whole.count()) + static_cast<double>(nanos) / 1e9) * 1000.0);
  return out;
}

// The hello in its JSON form (the message format's field names and omission
// rules), its token redacted.
nlohmann::json redacted_hello(const codec::HelloRoom& hello) {
  // Starts as an object so the result is a JSON object even when every optional field is left out;
  // the token is always replaced.
  nlohmann::json out = nlohmann::json::object();
  out["token"] = "<redacted>";
  if (hello.room_id) out["room_id"] = *hello.room_id;
  // user_data is left out when it is empty bytes. Bytes become a list of byte values, and any
  // other value is written in its value form.
  if (!hello.user_data.is_empty_bytes()) {
    if (const auto* bytes = hello.user_data.bytes()) {
      out["user_data"] = *bytes;  // a list of byte values
    } else {
      out["user_data"] = *hello.user_data.value();
    }
  }
  if (!hello.parameters.empty()) out["parameters"] = hello.parameters;
  if (!hello.channel_masks.empty()) {
    auto masks = nlohmann::json::array();
    // Each entry becomes a two-element array [peer_id, mask].
    for (const auto& entry : hello.channel_masks) masks.push_back({entry.peer_id, entry.mask});
    out["channel_masks"] = std::move(masks);
  }
  if (!hello.positions.empty()) {
    auto positions = nlohmann::json::array();
    for (const auto& p : hello.positions) {
      // Each coordinate is nested as an object under "bits", next to the channel.
      positions.push_back(
          {{"channel", p.channel}, {"x", {{"bits", p.x}}}, {"y", {{"bits", p.y}}}, {"z", {{"bits", p.z}}}});
    }
    out["positions"] = std::move(positions);
  }
  if (!hello.platform_identifiers.empty()) out["platform_identifiers"] = hello.platform_identifiers;
  return out;
}

// A failed join carries its message, as in "failed: <message>".
std::string join_text(const JoinResult& result) {
  switch (result.state) {
    case JoinResult::State::Pending: return "pending";
    case JoinResult::State::Joined: return "joined";
    case JoinResult::State::Failed: return "failed: " + result.message;
  }
  // Reached only for a state outside the three enum values, which is then reported as pending.
  return "pending";
}

class PyRoom {
 public:
  explicit PyRoom(client::AssembledRoom assembled)
      : registration_(std::move(assembled.registration)),
        cipher_(std::move(assembled.cipher)),
        room_(std::move(assembled.room)),
        join_(std::move(assembled.receivers.join)),
        datagrams_(std::move(assembled.receivers.datagrams)),
        events_(std::move(assembled.receivers.events)),
        sockets_(std::move(assembled.receivers.sockets)),
        taps_(std::move(assembled.receivers.taps)) {}

  uint32_t id() const { return room_->id(); }
  std::optional<std::string> name() const {
    // Read under the room's hello, so the name appears once the hello carries a room_id.
    return room_->with_hello([](const codec::HelloRoom& hello) { return hello.room_id; });
  }
  std::optional<std::string> customer() const {
    auto snapshot = join_.current();
    // Only a joined snapshot gives a customer; pending or failed gives None.
    if (snapshot.value.state != JoinResult::State::Joined) return std::nullopt;
    return snapshot.value.customer;
  }
  std::optional<PeerId> own_peer_id() const { return room_->own_peer_id(); }
  py::dict peers() const {
    py::dict out;
    // Builds a new dict from a snapshot of the roster on every read, so later changes never show
    // up in a dict already returned.
    for (auto& [peer, user_data] : room_->roster().snapshot()) out[py::int_(peer)] = event_to_python(user_data);  // as the events show it
    return out;
  }
  std::optional<PyConnectionStats> stats() const {
    auto writer = room_->session_writer();
    // Without a session writer, meaning no live session, the property is None.
    if (!writer) return std::nullopt;
    return stats_of(writer->connection_stats());
  }

  py::object joined() const {
    // Only a Joined or Failed state counts as decided for the wait.
    const auto decided = [](const JoinResult& result) { return result.state != JoinResult::State::Pending; };
    return decided_value<JoinResult>(join_, decided, [](RoomSink::JoinWatch::Snapshot snapshot) -> py::object {
      const auto& result = snapshot.value;
      switch (result.state) {
        case JoinResult::State::Joined:
          return py::make_tuple(result.own_peer_id, result.room_id, result.customer);
        // raise does not return, so the Failed case never falls through to the Pending case.
        case JoinResult::State::Failed: raise("failed to join room: " + result.message);
        case JoinResult::State::Pending: break;
      }
      // A snapshot that is still Pending when it is mapped is reported as a closed room.
      raise("room has been closed");
    });
  }

  void send_datagram(const py::args& args, const py::kwargs& kwargs) {
    auto v = bind_arguments("send_datagram", {"data"}, 1, args, kwargs);
    // Accepts bytes and bytes subclasses only, so bytearray and memoryview are refused with a type
    // error.
    if (!PyBytes_Check(v[0].ptr())) raise_argument_type("send_datagram", "data", "bytes", v[0]);
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(v[0].ptr()));
    // The span points into the bytes object's own buffer. It stays valid because v holds the
    // reference and the GIL is held during the send.
    std::span<const uint8_t> datagram(data, static_cast<size_t>(PyBytes_GET_SIZE(v[0].ptr())));
    // cipher_.get() is null when no cipher is attached.
    unwrap_void(client::send_voice_datagram(*room_, cipher_.get(), datagram));
  }

  void send_rpc(const py::args& args, const py::kwargs& kwargs) {
    auto v = bind_arguments("send_rpc", {"rpc"}, 1, args, kwargs);
    // Goes dict to JSON to text to read_call, so the same reader that reads the room protocol
    // checks the call. The callback gives the hello's size for a given user data size, read under
    // the room's hello.
    auto call = client::read_call(json_text(python_to_json(v[0], "rpc")), sealing(), [this](size_t user_data) {
      return room_->with_hello([&](const codec::HelloRoom& hello) { return client::hello_size(hello, user_data); });
    });
    // A call that fails to parse or check raises here, so nothing reaches the room.
    if (!call) raise_error(call.error());
    unwrap_void(room_->send_rpc(std::move(call).value()));
  }

  void set_channel_masks(const py::args& args, const py::kwargs& kwargs) {
    auto v = bind_arguments("set_channel_masks", {"masks", "reset"}, 1, args, kwargs);
    if (!PyDict_Check(v[0].ptr())) raise_argument_type("set_channel_masks", "masks", "dict", v[0]);
    // reset must be a real bool; 1 or 0 is refused. v[1] is empty when reset was not passed.
    if (v[1] && !PyBool_Check(v[1].ptr())) raise_argument_type("set_channel_masks", "reset", "bool", v[1]);
    // reset defaults to true when omitted: no reset gives true, reset=False gives false.
    const bool reset = !v[1] || v[1].ptr() == Py_True;
    std::vector<codec::ChannelMaskEntry> masks;
    for (auto [peer, mask] : py::reinterpret_borrow<py::dict>(v[0])) {
      // Each key and value is checked as unsigned and converted, the peer ID to 32 bits and the
      // mask to 64.
      masks.push_back({unsigned_argument<uint32_t>(peer, "masks peer id"), unsigned_argument<uint64_t>(mask, "masks mask")});
    }
    codec::Call call{codec::SetChannelMasks{std::move(masks), reset}};
    // The size is checked before sending, against the same sealing that send_rpc uses.
    if (auto fits = client::check_call_size(call, sealing()); !fits) raise_error(fits.error());
    unwrap_void(room_->send_rpc(std::move(call)));
  }

  void close() { room_->close(); }

  // Each call makes a new stream over the same shared queue, so several iterators take turns with
  // the items instead of each getting a copy.
  py::object datagrams() const { return make_datagram_stream(datagrams_); }
  py::object rpcs() const { return make_rpc_stream(events_); }
  py::object sockets() const { return make_socket_stream(sockets_); }
  // A None config from Python arrives here as a null pointer, which make_receiver treats as the
  // default decoder config.
  py::object receiver(const PyDecoderConfig* config, U32 max_sources) const {
    return make_receiver(taps_, config, max_sources);
  }
  py::object create_socket(const py::args& args, const py::kwargs& kwargs) {
    return bindings::create_socket(room_, args, kwargs);
  }

  // Collects a debugging snapshot. Each optional value without content becomes JSON null, and the
  // dropped socket messages add up the droppable and held drops.
  py::object dump() const {
    nlohmann::json hello = room_->with_hello([](const codec::HelloRoom& h) { return redacted_hello(h); });
    const auto& gateway = room_->gateway();
    auto server = room_->server_address();
    auto own = room_->own_peer_id();
    const client::DeliveryCounts sockets = sockets_->counts();
    nlohmann::json out = {
        {"cipher", cipher_ != nullptr},
        {"dropped_datagrams", datagrams_->counts().dropped_droppable},
        {"dropped_events", events_->counts().dropped_held},
        {"dropped_socket_messages", sockets.dropped_droppable + sockets.dropped_held},
        {"gateway", gateway ? nlohmann::json(gateway->url) : nlohmann::json(nullptr)},
        {"hello", std::move(hello)},
        {"id", room_->id()},
        {"is_closed", room_->is_closed()},
        {"join", join_text(join_.current().value)},
        {"own_peer_id", own ? nlohmann::json(*own) : nlohmann::json(nullptr)},
        {"server_address", server ? nlohmann::json(*server) : nlohmann::json(nullptr)},
    };
    return json_to_python(out);
  }

 private:
  // Whether a cipher is attached picks the sealing that size checks count.
  client::Sealing sealing() const { return cipher_ ? client::Sealing::cipher() : client::Sealing{}; }

  // A dump failure, such as a string that is not valid UTF-8, becomes an "invalid rpc format"
  // error; raise throws, so the function never ends without a value.
  static std::string json_text(const nlohmann::json& value) {
    try {
      return value.dump();
    } catch (const nlohmann::json::exception& e) {
      raise(std::string("invalid rpc format: ") + e.what());
    }
  }

  // Declared first so that it goes last: the context is unregistered once
  // the room object is gone.
  std::shared_ptr<client::CipherRegistration> registration_;
  // Null when the room has no cipher; sealing, send_datagram and dump read whether it is present.
  std::shared_ptr<client::CipherState> cipher_;
  std::shared_ptr<client::Room> room_;
  // Reader of the join watch, read by joined, customer and dump.
  RoomSink::JoinWatch::Reader join_;
  std::shared_ptr<RoomSink::DatagramQueue> datagrams_;
  std::shared_ptr<RoomSink::EventQueue> events_;
  std::shared_ptr<RoomSink::SocketQueue> sockets_;
  std::shared_ptr<client::MediaTaps> taps_;
};

constexpr const char* kRoomDoc = R"doc(VORN room for voice chat communication.

Events come from separate streams: voice datagrams from datagrams(), room
events and status changes from rpcs().

Example:
    room = pool.join_room(gateway, token=token)
    await room.joined()

    async def receive_voice():
        async for datagram in room.datagrams():
            decoders[datagram.peer_id].push(datagram.data)

    async def print_events():
        async for rpc in room.rpcs():
            print(rpc)
)doc";

// Registers VornRoom's members.
void define_room(py::class_<PyRoom> cls) {
  cls.def_property_readonly("id", &PyRoom::id, "Get the room's unique reference ID.");
  cls.def_property_readonly("name", &PyRoom::name,
                            "Get the room name, once known.\n\n"
                            "Set from the join call when a room name was given; otherwise filled in\n"
                            "by the server when the token carries exactly one room.");
  cls.def_property_readonly("customer", &PyRoom::customer, "Get the customer the room belongs to, once joined.");
  cls.def_property_readonly("own_peer_id", &PyRoom::own_peer_id, "Get the own peer ID, once joined.");
  cls.def_property_readonly("stats", &PyRoom::stats, "Get current connection statistics for the room, if connected.");
  cls.def_property_readonly("peers", &PyRoom::peers,
                            "The other peers in the room: a dict of peer ID to user data.\n\n"
                            "The user data is shown as the PeerJoined and PeerChanged events show it\n"
                            "(None for a peer that has none). Filled from the events the room delivers:\n"
                            "a peer is in it from its PeerJoined until its PeerLeft. Empty until the\n"
                            "room has joined and again from the moment a session ends until the next\n"
                            "join. Each read is a new dict.");
  cls.def("joined", &PyRoom::joined,
          "joined($self)\n--\n\n"
          "Wait for the room to be joined.\n\n"
          "Example:\n"
          "    own_peer_id, room_id, customer = await room.joined()\n\n"
          "Raises:\n"
          "    VornError: If the room is closed before it was joined\n");
  cls.def("send_datagram", &PyRoom::send_datagram,
          "send_datagram($self, data)\n--\n\n"
          "Send a voice datagram to the room.\n\n"
          "Datagrams from an encoder created with peer_id 0 get the own peer ID stamped\n"
          "in here; a datagram claiming a different sender is rejected with VornError.\n"
          "With a cipher attached the datagram is encrypted first; a datagram that cannot\n"
          "be encrypted is rejected with VornError.\n\n"
          "Datagrams go out only while the room is joined: voice kept back would arrive\n"
          "late. Before the join and while the room reconnects this raises VornError\n"
          "\"room is not joined; datagrams are sent only while it is (await room.joined())\",\n"
          "on a closed room \"room has been closed\".\n");
  cls.def("send_rpc", &PyRoom::send_rpc,
          "send_rpc($self, rpc)\n--\n\n"
          "Send a room command, given as a dict naming one call, for example\n"
          "{\"SendMessage\": {\"message\": {\"text\": \"hi\"}}}.\n\n"
          "The call is checked before anything is sent, so what the application sends\n"
          "never ends the room's session.\n\n"
          "Raises:\n"
          "    VornError: \"invalid rpc format: ...\" when the dict is not one call (Ping,\n"
          "        ChangeSelf, SetChannelMasks, SendMessage) as the room protocol reads it,\n"
          "        or the call exceeds 1 MiB once packed and sealed (the room message\n"
          "        limit); for ChangeSelf also when the hello of later connects, which\n"
          "        carries the user data, would. The text never quotes the call's values.\n"
          "        \"rpc is not valid UTF-8\" for a str without a UTF-8 form.\n"
          "        \"room is not joined and too many calls wait for it ...\" (below).\n\n"
          "Before the join and while the room reconnects, calls wait and are sent in\n"
          "order once the room has joined, at most 256 calls with 4 MiB of payload in\n"
          "all; a call beyond that is refused. Calls still waiting when the room closes\n"
          "are dropped, as are calls to a room that has closed.\n");
  cls.def("set_channel_masks", &PyRoom::set_channel_masks,
          "set_channel_masks($self, masks, reset=True)\n--\n\n"
          "Tell the server which channels of which peers to receive.\n\n"
          "Args:\n"
          "    masks: A dict of peer ID to channel mask; peer ID 0 sets the default for all peers\n"
          "    reset: Drop the masks not mentioned (default: True)\n\n"
          "Waits for the join as send_rpc does.\n\n"
          "Raises:\n"
          "    VornError: \"invalid rpc format: ...\" when the call would exceed 1 MiB, or\n"
          "        when too many calls wait for the join already\n");
  cls.def("close", &PyRoom::close, "close($self)\n--\n\nClose the room connection.");
  cls.def("datagrams", &PyRoom::datagrams, "datagrams($self)\n--\n\nGet an async iterator for datagrams.");
  // Python passes None for the default config; max_sources defaults to 64.
  cls.def("receiver", &PyRoom::receiver, py::arg("config") = py::none(), py::arg("max_sources") = U32{64},
          "receiver($self, config=None, max_sources=64)\n--\n\n"
          "Attach a VornRoomReceiver: every voice datagram of the room decoded in native code,\n"
          "one decoder per peer and media source made with config (a VornAudioDecoderConfig;\n"
          "the default when None), at most max_sources of them live (at least 1).\n"
          "Voice datagrams still reach datagrams() as well.\n");
  cls.def("rpcs", &PyRoom::rpcs,
          "rpcs($self)\n--\n\nGet an async iterator for RPCs and status changes, delivered as dicts.");
  cls.def("create_socket", &PyRoom::create_socket,
          "create_socket($self, remote_peer_id, kind=VornSocketType.Reliable, priority=0, label=0)\n--\n\n"
          "Open a socket to a peer for arbitrary data.\n\n"
          "Sockets live on the room's connection: after a reconnect they are closed and\n"
          "must be created again. The remote peer sees the socket once the first message\n"
          "arrives, as a VornSocketMessage on its sockets() stream.\n\n"
          "Args:\n"
          "    remote_peer_id: The peer to open the socket to\n"
          "    kind: Reliable (ordered, retransmitted) or Unreliable (default: Reliable)\n"
          "    priority: Scheduling priority relative to other sockets (default: 0)\n"
          "    label: Application-defined tag visible to the remote peer (default: 0)\n\n"
          "Raises:\n"
          "    VornError: \"failed to create socket; the room is not connected\" while the room\n"
          "        is not joined; \"failed to create socket; peer {id} is not in the room\" when\n"
          "        the peer is not in peers; or when no ports are left\n");
  cls.def("sockets", &PyRoom::sockets,
          "sockets($self)\n--\n\n"
          "Get an async iterator for messages on sockets opened by either side.\n\n"
          "All iterators of a room share one queue: each message goes to one of them.\n");
  cls.def("dump", &PyRoom::dump,
          "dump($self)\n--\n\n"
          "Dump the room state for debugging.\n\n"
          "The token inside the join parameters is redacted; everything else is verbatim.\n");
  cls.def(
      "__enter__", [](PyRoom&) {}, "__enter__($self)\n--\n\nReturn None; the room is closed when the block ends.");
  cls.def(
      "__exit__", [](PyRoom& self, py::handle, py::handle, py::handle) { self.close(); },
      "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nClose the room; exceptions propagate.");
  use_method_descriptors(cls);
  // create_socket takes *args and **kwargs, so this gives it the explicit signature shown to
  // Python.
  use_signature(cls, "create_socket",
                {{"remote_peer_id"},
                 {"kind", py::cast(client::SocketType::Reliable)},
                 {"priority", py::int_(0)},
                 {"label", py::int_(0)}});
}

// Each stats read makes a new struct, so these attributes are frozen at the moment stats was read.
void define_stats(py::class_<PyConnectionStats> cls) {
  cls.def_readonly("udp_tx_datagrams", &PyConnectionStats::udp_tx_datagrams,
                   "The amount of outgoing UDP datagrams observed");
  cls.def_readonly("udp_tx_bytes", &PyConnectionStats::udp_tx_bytes,
                   "The total amount of bytes which have been transferred inside outgoing UDP datagrams");
  cls.def_readonly("udp_tx_loss", &PyConnectionStats::udp_tx_loss, "The packet loss percentage of outgoing UDP datagrams");
  cls.def_readonly("udp_rx_datagrams", &PyConnectionStats::udp_rx_datagrams,
                   "The amount of incoming UDP datagrams observed");
  cls.def_readonly("udp_rx_bytes", &PyConnectionStats::udp_rx_bytes,
                   "The total amount of bytes which have been transferred inside incoming UDP datagrams");
  cls.def_readonly("cwnd", &PyConnectionStats::cwnd, "Current congestion window of the connection");
  cls.def_readonly("congestion_events", &PyConnectionStats::congestion_events, "Congestion events on the connection");
  cls.def_readonly("rtt", &PyConnectionStats::rtt,
                   "Current best estimate of the connection latency (round-trip-time) in milliseconds");
  use_method_descriptors(cls);
}

}  // namespace

// The PyRoom takes over every part of the assembled room and is handed to Python as a new
// VornRoom.
py::object make_room(client::AssembledRoom assembled) { return py::cast(PyRoom(std::move(assembled))); }

void bind_room(py::module_& m) {
  py::class_<PyRoom> cls(m, "VornRoom", kRoomDoc);
  // Only the type is created now; its members are defined later, through define_later.
  define_later([cls] { define_room(cls); });
}

void bind_connection_stats(py::module_& m) {
  py::class_<PyConnectionStats> cls(m, "VornConnectionStats", "Statistics for the underlying connection of a room.");
  // Only the type is created now; its fields are defined later, through define_later.
  define_later([cls] { define_stats(cls); });
}

}  // namespace vorn::bindings
