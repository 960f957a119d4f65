/*
 * Drives one client QUIC connection over an Endpoint that it shares with other connections.
 * connect builds the Session for the path between the two addresses, registers with the endpoint,
 * routes the session's connection IDs and sends the first packets. Datagrams arrive from the
 * endpoint through receive_packet or receive_stateless_reset, then flush_after_receive. Packets
 * leave through write_packets, which keeps one packet when the socket is full and resumes in
 * on_writable. Each path into the session ends in after_session_call, which wakes waiting
 * coroutines, resyncs routes, schedules writes and detaches from the endpoint once the session
 * needs no socket. One timer follows the session's next deadline.
 */
#include "transport/quic/connection.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "common/random.hpp"
#include "transport/quic/clock.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";
// When a write reaches this many packets it posts another write instead of looping on. Example:
// 100 pending packets go out as 64 now and 36 on a later turn.
constexpr size_t kMaxPacketsPerWrite = 64;

// This works because now_ns counts from the steady_clock epoch, so the session's nanosecond
// deadlines map back onto the same clock.
std::chrono::steady_clock::time_point to_time_point(uint64_t ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

// The session's random source. The fill result is reduced to success or failure.
bool system_random(std::span<uint8_t> out) { return static_cast<bool>(fill_random(out)); }

}  // namespace

Result<std::shared_ptr<Connection>, SetupError> Connection::connect(std::shared_ptr<Endpoint> endpoint,
                                                                    const asio::ip::udp::endpoint& remote,
                                                                    const std::string& server_name,
                                                                    const ClientConfig& config) {
  const auto local = endpoint->local_address();
  // Rejects a remote whose family differs from the shared socket's, and rejects port 0.
  if (remote.protocol() != local.protocol() || remote.port() == 0) {
    return fail(SetupError{SetupError::Kind::Connect, "invalid remote address"});
  }
  auto conn = std::make_shared<Connection>(Private{}, std::move(endpoint), remote, server_name);
  conn->local_ = local;
  Path path;
  // The Path holds the raw socket address bytes of both ends along with their lengths.
  std::memcpy(&path.local, local.data(), local.size());
  path.local_len = static_cast<socklen_t>(local.size());
  std::memcpy(&path.remote, remote.data(), remote.size());
  path.remote_len = static_cast<socklen_t>(remote.size());
  auto session = Session::client(path, server_name, config, now_ns(), system_random);
  if (!session) return fail(session.error());
  conn->session_ = std::move(session).value();
  // attached_ must be set first, because sync_routes returns early while it is false. The routes
  // are registered before the first packet leaves, so the server's replies can be routed here.
  conn->attached_ = true;
  conn->endpoint_->add_peer(conn);
  conn->sync_routes();
  conn->write_packets();
  return conn;
}

Connection::Connection(Private, std::shared_ptr<Endpoint> endpoint, const asio::ip::udp::endpoint& remote,
                       const std::string& server_name)
    : executor_(endpoint->executor()),
      endpoint_(std::move(endpoint)),
      timer_(executor_),
      remote_(remote),
      server_name_(server_name),
      handshake_event_(executor_),
      accept_event_(executor_),
      open_event_(executor_),
      datagram_event_(executor_),
      closed_event_(executor_) {}

Connection::~Connection() {
  // Skipped when the session has already ended or the connection has left the endpoint. The close
  // packet is written and sent synchronously, because no later turn will run for this object.
  if (session_ && !session_->error() && attached_) {
    // Dropping the last handle closes the connection with code 0; the close
    // leaves before the connection does.
    session_->close(0, {});
    auto buf = endpoint_->tx_buffer();
    size_t n = session_->write(now_ns(), buf);
    if (n > 0) (void)send_packet(buf.first(n));
  }
  timer_.cancel();
  leave_endpoint();
}

// ---------------------------------------------------------------------------
// the application's side

StreamRef Connection::ref_for(const StreamPtr& state) {
  std::shared_ptr<StreamWaiters> waiters;
  // The map keeps only weak references, so a stream's waiters live as long as its handles do. Both
  // halves of a stream share one waiters object. Entries that have expired are erased when an
  // event arrives for them.
  auto& slot = waiters_[state->id];
  waiters = slot.lock();
  if (!waiters) {
    waiters = std::make_shared<StreamWaiters>(executor_);
    slot = waiters;
  }
  return StreamRef{shared_from_this(), state, std::move(waiters)};
}

asio::awaitable<Result<void, ConnectionError>> Connection::handshake() {
  // self keeps the connection alive across suspension. The loop checks again after every wake,
  // because the Closed event also notifies this event.
  auto self = shared_from_this();
  while (!session_->established() && !session_->error()) {
    bool woke = co_await handshake_event_.wait();
    if (!woke) co_return fail(ConnectionError{});
  }
  if (auto e = session_->error()) co_return fail(*e);
  co_return Result<void, ConnectionError>{};
}

asio::awaitable<Result<StreamPtr, ConnectionError>> Connection::open_stream(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    // An error fails the call and a present stream is returned. An empty result means there is no
    // stream yet, and the call waits.
    auto opened = session_->open_stream(bidi);
    if (!opened) co_return fail(opened.error());
    if (*opened) co_return std::move(**opened);
    // Wait for the handshake, or for the peer to grant more streams.
    bool woke = co_await open_event_.wait();
    if (!woke) co_return fail(ConnectionError{});
  }
}

asio::awaitable<Result<StreamPtr, ConnectionError>> Connection::accept_stream(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    if (auto s = session_->accept_stream(bidi)) co_return s;
    if (auto e = session_->error()) co_return fail(*e);
    bool woke = co_await accept_event_.wait();
    if (!woke) co_return fail(ConnectionError{});
  }
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::open_bi() {
  auto s = co_await open_stream(true);
  if (!s) co_return fail(s.error());
  co_return BiStream{SendStream(ref_for(*s)), RecvStream(ref_for(*s))};
}

asio::awaitable<Result<SendStream, ConnectionError>> Connection::open_uni() {
  auto s = co_await open_stream(false);
  if (!s) co_return fail(s.error());
  co_return SendStream(ref_for(*s));
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::accept_bi() {
  auto s = co_await accept_stream(true);
  if (!s) co_return fail(s.error());
  co_return BiStream{SendStream(ref_for(*s)), RecvStream(ref_for(*s))};
}

asio::awaitable<Result<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto s = co_await accept_stream(false);
  if (!s) co_return fail(s.error());
  co_return RecvStream(ref_for(*s));
}

Result<void, DatagramError> Connection::send_datagram(Bytes payload) {
  auto r = session_->send_datagram(std::move(payload));
  // A write is scheduled only when the datagram was queued.
  if (r) schedule_write();
  return r;
}

asio::awaitable<Result<Bytes, ConnectionError>> Connection::read_datagram() {
  auto self = shared_from_this();
  for (;;) {
    if (auto d = session_->take_datagram()) co_return std::move(*d);
    if (auto e = session_->error()) co_return fail(*e);
    bool woke = co_await datagram_event_.wait();
    if (!woke) co_return fail(ConnectionError{});
  }
}

void Connection::close(uint64_t code, std::string_view reason) {
  // Does nothing once the connection has ended.
  if (session_->error()) return;
  session_->close(code, reason);
  write_packets();  // the close leaves now, not on the next turn
  // Delivers the events the close produced, such as Closed, to the waiting coroutines.
  after_session_call();
}

asio::awaitable<ConnectionError> Connection::closed() {
  auto self = shared_from_this();
  while (!session_->error()) {
    bool woke = co_await closed_event_.wait();
    if (!woke) co_return ConnectionError{};
  }
  co_return *session_->error();
}

void Connection::set_max_concurrent_uni_streams(uint64_t count) {
  session_->set_max_concurrent_uni_streams(count);
  schedule_write();
}

// ---------------------------------------------------------------------------
// events

void Connection::after_session_call() {
  // Drains all pending events before syncing routes and scheduling writes.
  while (auto event = session_->next_event()) {
    switch (event->kind) {
      case SessionEvent::Kind::HandshakeCompleted:
        handshake_event_.notify();
        break;
      case SessionEvent::Kind::StreamAccepted:
        accept_event_.notify();
        break;
      case SessionEvent::Kind::StreamReadable:
      case SessionEvent::Kind::StreamWritable: {
        // Readable or writable events for streams with no live waiters are dropped.
        auto it = waiters_.find(event->stream_id);
        if (it == waiters_.end()) break;
        auto w = it->second.lock();
        if (!w) {
          waiters_.erase(it);
          break;
        }
        (event->kind == SessionEvent::Kind::StreamReadable ? w->rx : w->tx).notify();
        break;
      }
      case SessionEvent::Kind::StreamsAvailable:
        open_event_.notify();
        break;
      case SessionEvent::Kind::DatagramReceived:
        datagram_event_.notify();
        break;
      // Wakes every waiter, so each coroutine checks the session's error and returns it.
      case SessionEvent::Kind::Closed:
        timer_.cancel();
        for (auto& [id, weak] : waiters_) {
          if (auto w = weak.lock()) {
            w->rx.notify();
            w->tx.notify();
          }
        }
        handshake_event_.notify();
        accept_event_.notify();
        open_event_.notify();
        datagram_event_.notify();
        closed_event_.notify();
        break;
    }
  }
  sync_routes();
  if (session_->wants_write()) schedule_write();
  // Detaches only when the session needs no socket and no kept packet is waiting to be sent.
  if (!session_->needs_socket() && unsent_.empty() && attached_) {
    log::debug(kLog, "connection to {} left its endpoint", server_name_);
    timer_.cancel();
    leave_endpoint();
  }
}

// ---------------------------------------------------------------------------
// the network's side

bool Connection::receive_packet(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from,
                                uint64_t now) {
  if (!attached_) return false;
  // Bytes are counted before the address check, so datagrams from other addresses still appear in
  // the stats.
  session_->count_udp_rx(datagram.size());
  if (from != remote_) return false;
  session_->receive(datagram, now);
  return true;
}

bool Connection::receive_stateless_reset(std::span<const uint8_t> datagram, uint64_t now) {
  if (!attached_ || datagram.size() < NGTCP2_STATELESS_RESET_TOKENLEN) return false;
  // A cheap look first: only a tail equal to one of the cached tokens goes
  // on to the session's own check.
  const auto tail = datagram.last(NGTCP2_STATELESS_RESET_TOKENLEN);
  const bool candidate = std::any_of(reset_tokens_.begin(), reset_tokens_.end(), [&](const auto& token) {
    return std::equal(token.begin(), token.end(), tail.begin());
  });
  if (!candidate || !session_->receive_stateless_reset(datagram, now)) return false;
  // Bytes are counted only when the session accepts the reset.
  session_->count_udp_rx(datagram.size());
  return true;
}

void Connection::flush_after_receive() {
  write_packets();
  after_session_call();
}

void Connection::on_writable() {
  // Cleared first, because write_packets returns at once while it is set.
  waiting_writable_ = false;
  write_packets();
  after_session_call();
}

void Connection::sync_routes() {
  // The version numbers let the copies of tokens and connection IDs be refreshed only after the
  // session has changed them.
  if (attached_ && session_->reset_tokens_version() != reset_tokens_version_) {
    reset_tokens_version_ = session_->reset_tokens_version();
    reset_tokens_ = session_->reset_tokens();
  }
  if (!attached_ || session_->local_cids_version() == routed_version_) return;
  routed_version_ = session_->local_cids_version();
  auto now = session_->local_cids();
  for (const auto& cid : routed_) {
    if (std::find(now.begin(), now.end(), cid) == now.end()) endpoint_->remove_route(cid);
  }
  auto self = shared_from_this();
  std::vector<Endpoint::Cid> routed;
  for (const auto& cid : now) {
    bool held = std::find(routed_.begin(), routed_.end(), cid) != routed_.end();
    // An ID that add_route refuses is not recorded, so leave_endpoint never removes a route this
    // connection does not hold.
    if (held || endpoint_->add_route(cid, self)) routed.push_back(cid);
  }
  routed_ = std::move(routed);
}

void Connection::leave_endpoint() {
  // attached_ makes repeated calls do nothing.
  if (!attached_) return;
  attached_ = false;
  for (const auto& cid : routed_) endpoint_->remove_route(cid);
  routed_.clear();
  reset_tokens_.clear();
  endpoint_->remove_peer(*this);
  unsent_.clear();
  unsent_.shrink_to_fit();
}

bool Connection::send_packet(std::span<const uint8_t> packet) {
  switch (endpoint_->send(packet, remote_)) {
    case Endpoint::Sent::Yes:
      session_->count_udp_tx(packet.size());
      return true;
    // A lost packet reports true, so it is not kept for a retry. Only packets that were actually
    // sent are counted in the stats.
    case Endpoint::Sent::Lost:
      return true;
    case Endpoint::Sent::Full:
      break;
  }
  return false;
}

void Connection::schedule_write() {
  // Concurrent requests coalesce into a single posted write. The task holds only a weak reference,
  // so a pending write does not keep the connection alive.
  if (write_scheduled_ || waiting_writable_ || !attached_) return;
  write_scheduled_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(executor_, [weak] {
    if (auto self = weak.lock()) {
      self->write_scheduled_ = false;
      self->write_packets();
      self->after_session_call();
    }
  });
}

void Connection::write_packets() {
  if (!attached_ || waiting_writable_) return;
  uint64_t now = now_ns();
  // The kept packet goes out before any new one, so the order of packets is preserved.
  if (!unsent_.empty()) {
    if (!send_packet(unsent_)) {
      wait_writable();
      return;
    }
    unsent_.clear();
  }
  auto buf = endpoint_->tx_buffer();
  size_t packets = 0;
  while (packets < kMaxPacketsPerWrite) {
    size_t n = session_->write(now, buf);
    if (n == 0) break;
    ++packets;
    if (!send_packet(buf.first(n))) {
      // Kept for the moment the socket can take it again.
      unsent_.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      break;
    }
  }
  session_->end_writes(now);
  if (!unsent_.empty()) {
    wait_writable();
  } else if (packets == kMaxPacketsPerWrite) {
    schedule_write();
  }
  arm_timer();
}

void Connection::wait_writable() {
  if (waiting_writable_) return;
  waiting_writable_ = true;
  endpoint_->wait_writable(shared_from_this());
}

void Connection::arm_timer() {
  uint64_t expiry = session_->next_deadline();
  // UINT64_MAX means there is no deadline. Example: with the timer set for 200 ms, a new deadline
  // of 50 ms re-arms it, while 300 ms waits until the timer fires at 200 ms, and on_timer then
  // re-arms it for 300 ms.
  auto deadline = expiry == UINT64_MAX ? std::chrono::steady_clock::time_point::max() : to_time_point(expiry);
  // Re-arming costs; only an earlier deadline needs it.
  if (deadline >= timer_deadline_) return;
  timer_deadline_ = deadline;
  timer_.expires_at(deadline);
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](const std::error_code& ec) {
    if (auto self = weak.lock()) self->on_timer(ec);
  });
}

void Connection::on_timer(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed for an earlier deadline, or closed
  // Reset so that the next arm_timer accepts any deadline.
  timer_deadline_ = std::chrono::steady_clock::time_point::max();
  session_->handle_timeout(now_ns());
  write_packets();
  after_session_call();
}

}  // namespace vorn::quic
