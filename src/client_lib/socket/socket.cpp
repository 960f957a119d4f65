/*
 * Creates peer sockets and sends their messages over the room's current session. A reliable send
 * copies the message into an unbounded queue. The first such send also posts a writer task to the
 * room's executor. That task opens a uni stream, writes the hello, then writes each
 * length-prefixed message in chunks, lowering the shared unsent count as chunks go out. An
 * unreliable send builds one socket datagram and posts it to the session writer. Every send first
 * checks that the session epoch recorded at creation is still the room's current one.
 */
#include "client_lib/socket/socket.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "client_lib/next_id.hpp"
#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/pool/session.hpp"
#include "client_lib/socket/message_decoder.hpp"
#include "common/codec/writer.hpp"
#include "common/datagram.hpp"
#include "common/varint.hpp"

namespace vorn::client {

namespace {

// Message bytes go to the stream in pieces of at most this size, so the
// unsent count follows the stream closely.
constexpr size_t kChunkSize = 4096;

// The writer task of a reliable socket: opens its stream, writes the hello,
// then every queued message; finishes the stream once the socket's sending
// end is gone and the queue is empty. Cancelled with the session.
asio::awaitable<void> write_reliable(UniStreamPool streams, codec::UniHello hello, int32_t priority,
                                     std::shared_ptr<Socket::Shared> shared, Socket::Queue::Receiver queue) {
  auto opened = co_await streams.get();
  // When the task ends early, its receiver is destroyed and the channel closes. Later pushes then
  // fail, and send_reliable reports the socket as closed.
  if (!opened) co_return;
  quic::SendStream stream = std::move(opened).value();
  stream.set_priority(priority);

  std::vector<uint8_t> head;
  auto encoded = codec::encode(hello, head);
  if (!encoded) co_return;
  auto written = co_await stream.write_all(head);
  if (!written) co_return;

  for (;;) {
    std::optional<Bytes> message = co_await queue.receive();
    // An empty result means every sender is gone and the queue is drained. This happens after
    // close() drops the sender or when the socket itself is destroyed.
    if (!message) break;
    head.clear();
    append_message_length(message->size(), head);
    auto length_written = co_await stream.write_all(head);
    if (!length_written) co_return;
    for (size_t offset = 0; offset < message->size();) {
      const size_t n = std::min(kChunkSize, message->size() - offset);
      auto chunk_written = co_await stream.write_chunk(message->slice(offset, n));
      if (!chunk_written) co_return;
      // Subtracted per chunk so unsent_bytes shrinks during a large message. A 10000-byte message
      // lowers it by 4096, then 4096, then 1808.
      shared->unsent.fetch_sub(n, std::memory_order_relaxed);
      offset += n;
    }
  }
  (void)stream.finish();
}

}  // namespace

Result<std::shared_ptr<Socket>, SocketError> Socket::open(const std::shared_ptr<SocketRoom>& room, SocketType type,
                                                         PeerId remote_peer, int32_t priority, int32_t label) {
  const uint32_t port = room->take_socket_port();
  // Port 0, or a port above kMaxSocketPort, means the room has no ports left.
  if (port == 0 || port > kMaxSocketPort) return fail(SocketError::no_ports_left());
  const SocketRoom::SessionSlot slot = room->session_slot();
  // Without a join nobody is known to be in the room.
  if ((type == SocketType::Reliable && !slot.writer) || !room->is_joined()) {
    return fail(SocketError::not_connected());
  }
  if (!room->has_peer(remote_peer)) return fail(SocketError::not_in_room(remote_peer));

  auto socket = std::make_shared<Socket>(
      Private{}, Setup{next_id(), type, SocketAddress{remote_peer, port, false}, priority, label, room, slot.writer,
                       slot.epoch});
  // A session that ended meanwhile leaves the socket unfiled; its sends fail.
  (void)room->insert_socket(SocketKey{type, pack(SocketAddress{0, port, true})}, socket, slot.epoch);
  return socket;
}

std::shared_ptr<Socket> Socket::incoming(const std::shared_ptr<SocketRoom>& room, SocketType type, SocketAddress address,
                                         int32_t priority, int32_t label) {
  const SocketRoom::SessionSlot slot = room->session_slot();
  // Setting reply marks the socket as inbound. The flag also goes into the address this side
  // writes into its data.
  address.reply = true;
  return std::make_shared<Socket>(Private{},
                                  Setup{next_id(), type, address, priority, label, room, slot.writer, slot.epoch});
}

Socket::Socket(Private, Setup setup) : setup_(std::move(setup)) {}
Socket::~Socket() = default;

Result<void, SocketError> Socket::send(std::span<const uint8_t> message) {
  return setup_.type == SocketType::Reliable ? send_reliable(message) : send_unreliable(message);
}

void Socket::close() {
  // Declared before the guard, so the sender is destroyed after lock_ is released. Its destructor
  // takes the channel's lock and may wake the writer to finish the stream.
  std::unique_ptr<Queue::Sender> queue;
  std::lock_guard guard(lock_);
  closed_ = true;
  queue = std::move(queue_);  // the writer drains what is queued, then finishes
}

std::shared_ptr<SocketRoom> Socket::current_room() const {
  auto room = setup_.room.lock();
  if (!room || room->session_slot().epoch != setup_.epoch) return nullptr;
  return room;
}

Result<void, SocketError> Socket::send_reliable(std::span<const uint8_t> message) {
  if (message.size() > codec::kMaxSocketMessageSize) return fail(SocketError::too_large(codec::kMaxSocketMessageSize));
  auto room = current_room();
  if (!room) return fail(SocketError::closed());
  std::lock_guard guard(lock_);
  if (closed_) return fail(SocketError::closed());
  // Only the first send creates the queue and starts the writer; later sends just push.
  if (!queue_) {
    auto pool = room->pool().lock();
    if (!pool || pool->is_closed()) return fail(SocketError::closed());
    auto [sender, receiver] = Queue::create(pool);
    codec::UniHello hello{codec::HelloSocket{pack(setup_.own_address), setup_.priority, setup_.label}};
    // Spawning happens on the room's executor because send may be called from any thread. The
    // writer is held weakly until then.
    asio::post(room->executor(), [writer = setup_.writer, hello, priority = setup_.priority, shared = shared_,
                                  receiver = std::move(receiver)]() mutable {
      auto live = writer.lock();
      if (!live) return;  // the session is gone, and its sends fail
      live->spawn(write_reliable(live->uni_streams(), hello, priority, std::move(shared), std::move(receiver)));
    });
    queue_ = std::move(sender);
  }
  // Added before the push so the writer's subtraction can never run ahead of the addition and wrap
  // the unsigned counter.
  shared_->unsent.fetch_add(message.size(), std::memory_order_relaxed);
  if (!queue_->push(Bytes::copy_from(message))) {
    shared_->unsent.fetch_sub(message.size(), std::memory_order_relaxed);
    return fail(SocketError::closed());  // the writer ended: its stream failed
  }
  return {};
}

Result<void, SocketError> Socket::send_unreliable(std::span<const uint8_t> message) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return fail(SocketError::closed());
  }
  auto room = setup_.room.lock();
  if (!room) return fail(SocketError::closed());
  const SocketRoom::SessionSlot slot = room->session_slot();
  if (slot.epoch != setup_.epoch) return fail(SocketError::closed());
  if (!slot.writer) return {};  // no session yet: dropped, as datagrams may be
  const std::optional<size_t> max = slot.writer->recent_max_datagram_size();
  if (!max) return fail(SocketError::closed());

  std::vector<uint8_t> bytes;
  bytes.reserve(16 + message.size());
  (void)write_var_int(slot.writer->session_id() / 4, bytes);
  const datagram::Socket body{{pack(setup_.own_address), setup_.priority, setup_.label}, message};
  auto written = datagram::append(body, bytes);
  if (!written) return fail(SocketError{SocketError::Kind::Unwritable, std::string(written.error().message())});
  // The limit applies to the whole datagram, prefix and header included. A message slightly under
  // the limit can therefore still be refused.
  if (bytes.size() > *max) return fail(SocketError::too_large(*max));

  auto pool = room->pool().lock();
  if (!pool || pool->is_closed()) return fail(SocketError::closed());
  // The session writer is used only on the room's executor, and a failed datagram send is ignored.
  asio::post(room->executor(), [writer = slot.writer, datagram = Bytes(std::move(bytes))]() mutable {
    (void)writer->send_datagram(std::move(datagram));
  });
  return {};
}

}  // namespace vorn::client
