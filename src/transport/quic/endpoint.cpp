/*
 * Runs one shared UDP socket per io_context and address family, and hands each incoming datagram
 * to the connection it belongs to. `shared` looks the endpoint up in a per-context registry
 * service, or opens, binds and starts a new one. The receive loop then reads datagrams in batches
 * and routes each by its destination connection ID; a datagram with no route is offered to the
 * connections to its sender's address as a possible stateless reset. Routes, peers and writable
 * waiters are held as weak pointers, so the endpoint never keeps a connection alive, and its own
 * callbacks hold the endpoint weakly too. Each connection touched by a batch is flushed once after
 * the batch, before the next receive is armed.
 */
#include "transport/quic/endpoint.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "transport/quic/clock.hpp"
#include "transport/quic/connection.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";
// Datagrams taken from the socket per wake-up before other work gets a turn.
constexpr size_t kMaxReadsPerWake = 64;
// No UDP payload is longer than this, so a synchronous or asynchronous read into rx_buf_ is never
// truncated; the send scratch has the same size.
constexpr size_t kBufferSize = 65536;
// The kernel's buffers of the shared socket: every connection's bursts (a
// hundred handshakes at once, say) meet in them. The system caps what it
// grants (net.core.rmem_max and wmem_max).
constexpr int kSocketBufferBytes = 4 << 20;

// The live endpoints of one io_context.
class EndpointRegistry : public asio::execution_context::service {
 public:
  using key_type = EndpointRegistry;
  // The static id and key_type together let asio::use_service find or create exactly one registry
  // per execution context.
  static asio::execution_context::id id;

  explicit EndpointRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
  void shutdown() override {}

  // Weak, so the registry never keeps an endpoint alive: once the last connection lets go, the
  // next shared() call opens a fresh socket.
  std::weak_ptr<Endpoint> v4;
  std::weak_ptr<Endpoint> v6;
};

asio::execution_context::id EndpointRegistry::id;

}  // namespace

// kCidLength is 8, which is sizeof(uint64_t), so the memcpy reads the whole ID; memcpy also avoids
// an unaligned load from the byte array.
size_t Endpoint::CidHash::operator()(const Cid& cid) const {
  // Local IDs are random: their first bytes are a good hash already.
  uint64_t h = 0;
  std::memcpy(&h, cid.data(), sizeof h);
  return static_cast<size_t>(h);
}

// IPv4 XORs the port hash with the 32-bit address; IPv6 folds the 16 address bytes into the port
// hash one at a time (h = h * 131 + b).
size_t Endpoint::EndpointHash::operator()(const asio::ip::udp::endpoint& e) const {
  size_t h = std::hash<uint16_t>{}(e.port());
  if (e.address().is_v4()) return h ^ std::hash<uint32_t>{}(e.address().to_v4().to_uint());
  for (uint8_t b : e.address().to_v6().to_bytes()) h = h * 131 + b;
  return h;
}

Result<std::shared_ptr<Endpoint>, std::error_code> Endpoint::shared(const asio::any_io_executor& executor,
                                                                    asio::ip::udp family) {
  // use_service creates the registry the first time it is asked for, so each io_context gets
  // exactly one pair of v4/v6 slots.
  auto& registry = asio::use_service<EndpointRegistry>(asio::query(executor, asio::execution::context));
  auto& slot = family == asio::ip::udp::v6() ? registry.v6 : registry.v4;
  // A live endpoint for the family is returned as it is, so all connections on this io_context
  // share one socket and one receive loop.
  if (auto live = slot.lock()) return live;

  std::error_code ec;
  asio::ip::udp::socket socket(executor);
  // Each step runs only while ec is clear, so the first failure among open, bind and non_blocking
  // skips the rest and is returned just below.
  socket.open(family, ec);
  if (!ec) {
    auto any = family == asio::ip::udp::v6() ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                                              : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    socket.bind(any, ec);
  }
  // send() and the extra receive_from calls in on_receive are synchronous, so they must report
  // would_block instead of stalling the io_context thread.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(ec);
  // Buffer sizes are best effort: an error is ignored, and the kernel may grant less than asked.
  std::error_code best_effort;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), best_effort);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), best_effort);
  // The Private tag limits construction to this function, so every Endpoint is owned by a
  // shared_ptr before weak_from_this() is called on it.
  auto endpoint = std::make_shared<Endpoint>(Private{}, std::move(socket));
  // The bind was to port 0, so only local_endpoint reveals the port the kernel actually picked.
  endpoint->local_ = endpoint->socket_.local_endpoint(ec);
  if (ec) return fail(ec);
  log::debug(kLog, "opened the shared UDP socket on port {}", endpoint->local_.port());
  // The receive loop is armed only after make_shared, because start_receive captures
  // weak_from_this(), which is empty until a shared_ptr owns the object.
  endpoint->start_receive();
  // The slot is filled only on full success, so a failed open leaves the next call free to try
  // again.
  slot = endpoint;
  return endpoint;
}

Endpoint::Endpoint(Private, asio::ip::udp::socket socket)
    : socket_(std::move(socket)), rx_buf_(kBufferSize), tx_buf_(kBufferSize) {}

// Closing cancels the pending async receive and wait; their handlers then fail to lock the weak
// pointer, or see operation_aborted.
Endpoint::~Endpoint() {
  std::error_code ec;
  socket_.close(ec);
}

// try_emplace inserts only when the ID is new; an existing entry whose connection has expired is
// overwritten instead of refused, so only a live holder blocks the ID.
bool Endpoint::add_route(const Cid& cid, const std::shared_ptr<Connection>& conn) {
  auto [it, inserted] = routes_.try_emplace(cid, conn);
  if (inserted) return true;
  if (!it->second.expired()) {
    log::warn(kLog, "a new local connection ID is already routed; it stays unused");
    return false;
  }
  it->second = conn;
  return true;
}

void Endpoint::remove_route(const Cid& cid) { routes_.erase(cid); }

// A multimap, because several connections may share one remote address and all of them are reset
// candidates.
void Endpoint::add_peer(const std::shared_ptr<Connection>& conn) { peers_.emplace(conn->remote_address(), conn); }

// Erases the first entry for this address that is either expired or is `conn` itself, then returns
// at once, because erase invalidates the iterator being walked.
void Endpoint::remove_peer(const Connection& conn) {
  auto [begin, end] = peers_.equal_range(conn.remote_address());
  for (auto it = begin; it != end; ++it) {
    auto live = it->second.lock();
    if (!live || live.get() == &conn) {
      peers_.erase(it);
      return;
    }
  }
}

// A synchronous send on the non-blocking socket: would_block, try_again and no_buffer_space all
// mean Full, and any other error means Lost.
Endpoint::Sent Endpoint::send(std::span<const uint8_t> packet, const asio::ip::udp::endpoint& to) {
  std::error_code ec;
  socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
  if (!ec) return Sent::Yes;
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
    return Sent::Full;
  }
  return Sent::Lost;
}

// Every waiter is queued, but only the first call arms an async_wait; waiting_writable_ lets that
// one wait serve all of them.
void Endpoint::wait_writable(const std::shared_ptr<Connection>& conn) {
  writable_waiters_.push_back(conn);
  if (waiting_writable_) return;
  waiting_writable_ = true;
  std::weak_ptr<Endpoint> weak = weak_from_this();
  socket_.async_wait(asio::ip::udp::socket::wait_write, [weak](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the error check, so a later call can arm a new wait even after this one
    // failed.
    self->waiting_writable_ = false;
    if (ec) return;
    // In the order they met the full buffer; one that fills it again waits
    // anew behind the others.
    auto waiters = std::move(self->writable_waiters_);
    // The moved-from vector is left in an unspecified state, so it is cleared; on_writable callers
    // that fill the buffer again append to it and arm a fresh wait.
    self->writable_waiters_.clear();
    for (auto& w : waiters) {
      if (auto waiter = w.lock()) waiter->on_writable();
    }
  });
}

// The capture is weak, so a pending receive never keeps the endpoint alive.
void Endpoint::start_receive() {
  std::weak_ptr<Endpoint> weak = weak_from_this();
  socket_.async_receive_from(asio::buffer(rx_buf_), rx_from_, [weak](const std::error_code& ec, size_t n) {
    if (auto self = weak.lock()) self->on_receive(ec, n);
  });
}

// The asynchronous read delivers the first datagram; up to kMaxReadsPerWake - 1 more are then
// drained synchronously, until the socket reports an error (would_block once it is empty).
void Endpoint::on_receive(const std::error_code& ec, size_t n) {
  if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
  // Held until the flush: a connection released by a waiter woken meanwhile
  // is destroyed after the batch, not inside it.
  std::vector<std::shared_ptr<Connection>> touched;
  // Keeps the endpoint alive for the whole batch, even if routing or a flush releases the last
  // connection that held it.
  auto self = shared_from_this();
  if (!ec) {
    // One timestamp serves every datagram in the batch.
    const uint64_t now = now_ns();
    size_t reads = 0;
    size_t len = n;
    for (;;) {
      // With kMaxReadsPerWake = 64, the 64th routed datagram ends the loop even when more are
      // waiting; they are picked up by the next asynchronous receive.
      route({rx_buf_.data(), len}, rx_from_, now, touched);
      if (++reads >= kMaxReadsPerWake) break;
      std::error_code rec;
      len = socket_.receive_from(asio::buffer(rx_buf_), rx_from_, 0, rec);
      if (rec) break;
    }
  }
  // Each touched connection is flushed exactly once, after all its datagrams of this batch have
  // been fed in.
  for (auto& conn : touched) conn->flush_after_receive();
  // Re-armed even after a failed receive (other than a cancellation), so one error does not end
  // the loop.
  start_receive();
}

void Endpoint::route(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from, uint64_t now,
                     std::vector<std::shared_ptr<Connection>>& touched) {
  // Short headers carry no ID length, so kCidLength is passed in to decode them; every local ID
  // has that length.
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
  std::shared_ptr<Connection> conn;
  // Version negotiation packets also carry our ID; an ID of any other length cannot be one of
  // ours.
  if ((rv == 0 || rv == NGTCP2_ERR_VERSION_NEGOTIATION) && vc.dcidlen == kCidLength) {
    Cid cid;
    std::memcpy(cid.data(), vc.dcid, kCidLength);
    if (auto it = routes_.find(cid); it != routes_.end()) conn = it->second.lock();
  }
  if (conn) {
    // Only a connection whose receive_packet returns true is queued for the flush, and the find
    // keeps each connection in `touched` at most once.
    if (conn->receive_packet(datagram, from, now)) {
      if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(std::move(conn));
    }
    return;
  }
  // A short-header packet for no ID of ours: a stateless reset of one of the
  // connections to its sender, or nothing.
  if (rv == 0 && (datagram[0] & 0x80) == 0) {
    auto [begin, end] = peers_.equal_range(from);
    for (auto it = begin; it != end; ++it) {
      auto peer = it->second.lock();
      if (peer && peer->receive_stateless_reset(datagram, now)) {
        // The first connection that recognises its reset token takes the packet; the rest are not
        // asked.
        touched.push_back(std::move(peer));
        return;
      }
    }
  }
  // Any datagram that reaches this point is counted and discarded.
  ++dropped_;
}

}  // namespace vorn::quic
