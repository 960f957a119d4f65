#include "client_lib/socket/incoming.hpp"

#include "client_lib/pool/session.hpp"
#include "client_lib/socket/address.hpp"
#include "client_lib/socket/message_decoder.hpp"
#include "client_lib/socket/socket.hpp"
#include "common/log.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::socket";
// The code with which a socket stream we stop reading is stopped.
constexpr uint64_t kStopCode = 0;

// The socket that data from `address` belongs to: one opened here when the
// reply flag is set, else one the peer opened; a socket the peer opens comes
// into being here. Nothing for peer 0.
std::shared_ptr<Socket> socket_for(const std::shared_ptr<SocketRoom>& room, SocketType type, uint64_t packed,
                                   int32_t priority, int32_t label) {
  const SocketAddress address = unpack(packed);
  if (address.peer_id == 0) return nullptr;
  const uint64_t key_address = address.reply ? pack(SocketAddress{0, address.port, true}) : packed;
  if (auto found = room->find_socket(SocketKey{type, key_address})) return found;
  auto socket = Socket::incoming(room, type, address, priority, label);
  (void)room->insert_socket(SocketKey{type, packed}, socket, socket->session_epoch());
  return socket;
}

void emit(const std::weak_ptr<SocketRoom>& weak_room, const std::shared_ptr<Socket>& socket, Bytes message) {
  if (auto room = weak_room.lock()) room->deliver_socket_message(socket, std::move(message));
}

// Reads the messages of one socket stream until it ends, fails or breaks
// the framing. Cancelled with the session.
asio::awaitable<void> read_socket_stream(std::weak_ptr<SocketRoom> room, std::shared_ptr<Socket> socket,
                                         room::IncomingUniStream stream) {
  SocketMessageDecoder decoder;
  auto deliver = [&](std::vector<uint8_t> message) { emit(room, socket, Bytes(std::move(message))); };
  // While the application is behind on socket messages, the stream is not
  // read: flow control holds the peer back.
  std::shared_ptr<FlowGate> gate;
  if (auto r = room.lock()) gate = r->socket_gate();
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

void IncomingSockets::incoming_stream(const std::shared_ptr<SocketRoom>& room, room::IncomingUniStream stream) {
  const codec::HelloSocket& hello = stream.hello.socket;
  auto writer = room->session_slot().writer;
  if (!writer) return;
  auto socket = socket_for(room, SocketType::Reliable, hello.address, hello.priority, hello.label);
  if (!socket) {
    stream.reader.stream().stop(kStopCode);
    return;
  }
  writer->spawn(read_socket_stream(room, std::move(socket), std::move(stream)));
}

void IncomingSockets::incoming_datagram(const std::shared_ptr<SocketRoom>& room, const ParsedDatagram& datagram) {
  if (!datagram.is_socket()) return;
  const datagram::SocketHeader& header = datagram.header.socket;
  auto socket = socket_for(room, SocketType::Unreliable, header.socket_id, header.priority, header.label);
  if (!socket) return;
  emit(room, socket, datagram.after_header());
}

}  // namespace vorn::client
