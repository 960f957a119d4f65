#include "client_lib/socket/incoming.hpp"

#include "client_lib/pool/session.hpp"
#include "client_lib/socket/address.hpp"
#include "client_lib/socket/message_decoder.hpp"
#include "client_lib/socket/socket.hpp"
#include "common/log.hpp"
#include "common/varint.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::socket";
// The code with which a socket stream we stop reading is stopped.
constexpr uint64_t kStopCode = 0;

// The socket that data from `address` belongs to: one opened here when the
// reply flag is set, else one the peer opened; a socket the peer opens comes
// into being here. Nothing for peer 0.
std::shared_ptr<Socket> socket_for(Room& room, SocketType type, uint64_t packed, int32_t priority, int32_t label) {
  const SocketAddress address = unpack(packed);
  if (address.peer_id == 0) return nullptr;
  const uint64_t key_address = address.reply ? pack(SocketAddress{0, address.port, true}) : packed;
  if (auto found = room.find_socket(SocketKey{type, key_address})) return found;
  auto shared_room = room.shared_from_this();
  auto socket = Socket::incoming(shared_room, type, address, priority, label);
  (void)room.insert_socket(SocketKey{type, packed}, socket, socket->session_epoch());
  return socket;
}

void emit(const std::weak_ptr<Room>& weak_room, const std::shared_ptr<Socket>& socket, Bytes message) {
  auto room = weak_room.lock();
  if (room && room->downstream()) room->downstream()->emit_socket(socket, std::move(message));
}

// Reads the messages of one socket stream until it ends, fails or breaks
// the framing. Cancelled with the session.
asio::awaitable<void> read_socket_stream(std::weak_ptr<Room> room, std::shared_ptr<Socket> socket,
                                         room::IncomingUniStream stream) {
  SocketMessageDecoder decoder;
  auto deliver = [&](std::vector<uint8_t> message) { emit(room, socket, Bytes(std::move(message))); };
  // While the application is behind on socket messages, the stream is not
  // read: flow control holds the peer back.
  std::shared_ptr<FlowGate> gate;
  if (auto r = room.lock(); r && r->downstream()) gate = r->downstream()->gates().sockets;
  BufferChain rest = stream.reader.buffered();
  const Bytes early = rest.take_all();
  auto pushed = decoder.push(early.span(), deliver);
  quic::RecvStream& recv = stream.reader.stream();
  while (pushed) {
    if (gate) co_await gate->wait_open();
    auto chunk = co_await recv.read_chunk();
    if (!chunk || !*chunk) co_return;  // failed, or ended
    pushed = decoder.push((*chunk)->span(), deliver);
  }
  log::debug(kLog, "stopped reading socket stream: {}", pushed.error().message());
  recv.stop(kStopCode);
}

}  // namespace

void IncomingSockets::incoming_stream(Room& room, room::IncomingUniStream stream) {
  const codec::HelloSocket& hello = stream.hello.socket;
  auto writer = room.session_writer();
  if (!writer) return;
  auto socket = socket_for(room, SocketType::Reliable, hello.address, hello.priority, hello.label);
  if (!socket) {
    stream.reader.stream().stop(kStopCode);
    return;
  }
  writer->spawn(read_socket_stream(room.weak_from_this(), std::move(socket), std::move(stream)));
}

void IncomingSockets::incoming_datagram(Room& room, const datagram::SocketHeader& header, Bytes datagram) {
  auto socket = socket_for(room, SocketType::Unreliable, header.socket_id, header.priority, header.label);
  if (!socket) return;
  // The payload: the rest after prefix and header.
  std::span<const uint8_t> body = datagram.span();
  if (body.empty()) return;
  const size_t prefix = std::min(body.size(), var_int_length(body[0]));
  auto parsed = datagram::parse(body.subspan(prefix));
  if (!parsed) return;
  const auto* data = std::get_if<datagram::Socket>(&*parsed);
  if (data == nullptr) return;
  if (data->payload.empty()) {
    emit(room.weak_from_this(), socket, Bytes{});
    return;
  }
  const size_t offset = static_cast<size_t>(data->payload.data() - datagram.data());
  emit(room.weak_from_this(), socket, datagram.slice(offset, data->payload.size()));
}

void enable_sockets(Room& room) { room.set_socket_hook(std::make_shared<IncomingSockets>()); }

}  // namespace vorn::client
