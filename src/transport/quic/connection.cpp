#include "transport/quic/connection.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <cstring>

#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";
constexpr size_t kMaxPacketsPerWrite = 64;
constexpr size_t kMaxReadsPerWake = 64;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::steady_clock::time_point to_time_point(uint64_t ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

bool system_random(std::span<uint8_t> out) { return static_cast<bool>(fill_random(out)); }

}  // namespace

Result<std::shared_ptr<Connection>, SetupError> Connection::connect(asio::ip::udp::socket socket,
                                                                    const asio::ip::udp::endpoint& remote,
                                                                    const std::string& server_name,
                                                                    const ClientConfig& config) {
  auto conn = std::make_shared<Connection>(Private{}, std::move(socket), remote, server_name);
  std::error_code ec;
  conn->local_ = conn->socket_.local_endpoint(ec);
  if (ec) return fail(SetupError{SetupError::Kind::Connect, ec.message()});
  conn->socket_.non_blocking(true, ec);
  if (ec) return fail(SetupError{SetupError::Kind::Connect, ec.message()});
  if (remote.protocol() != conn->local_.protocol() || remote.port() == 0) {
    return fail(SetupError{SetupError::Kind::Connect, "invalid remote address"});
  }
  Path path;
  std::memcpy(&path.local, conn->local_.data(), conn->local_.size());
  path.local_len = static_cast<socklen_t>(conn->local_.size());
  std::memcpy(&path.remote, remote.data(), remote.size());
  path.remote_len = static_cast<socklen_t>(remote.size());
  auto session = Session::client(path, server_name, config, now_ns(), system_random);
  if (!session) return fail(session.error());
  conn->session_ = std::move(session).value();
  conn->start_receive();
  conn->write_packets();
  return conn;
}

Connection::Connection(Private, asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote,
                       const std::string& server_name)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      timer_(executor_),
      remote_(remote),
      server_name_(server_name),
      rx_buf_(65536),
      tx_buf_(65536),
      handshake_event_(executor_),
      accept_event_(executor_),
      open_event_(executor_),
      datagram_event_(executor_),
      closed_event_(executor_) {}

Connection::~Connection() {
  if (session_ && !session_->error()) {
    // Dropping the last handle closes the connection with code 0; the close
    // leaves before the socket goes.
    session_->close(0, {});
    size_t n = session_->write(now_ns(), tx_buf_);
    if (n > 0) (void)send_packet({tx_buf_.data(), n});
  }
  std::error_code ec;
  timer_.cancel();
  socket_.close(ec);
}

// ---------------------------------------------------------------------------
// the application's side

StreamRef Connection::ref_for(const StreamPtr& state) {
  std::shared_ptr<StreamWaiters> waiters;
  auto& slot = waiters_[state->id];
  waiters = slot.lock();
  if (!waiters) {
    waiters = std::make_shared<StreamWaiters>(executor_);
    slot = waiters;
  }
  return StreamRef{shared_from_this(), state, std::move(waiters)};
}

asio::awaitable<Result<void, ConnectionError>> Connection::handshake() {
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
  if (session_->error()) return;
  session_->close(code, reason);
  write_packets();  // the close leaves now, not on the next turn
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
  if (session_->wants_write()) schedule_write();
  if (!session_->needs_socket() && unsent_.empty()) close_socket();
}

// ---------------------------------------------------------------------------
// the network's side

void Connection::start_receive() {
  if (!socket_.is_open()) return;
  std::weak_ptr<Connection> weak = weak_from_this();
  socket_.async_receive_from(asio::buffer(rx_buf_), rx_from_, [weak](const std::error_code& ec, size_t n) {
    if (auto self = weak.lock()) self->on_receive(ec, n);
  });
}

void Connection::on_receive(const std::error_code& ec, size_t n) {
  if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
  if (!ec) {
    size_t reads = 0;
    size_t len = n;
    for (;;) {
      session_->count_udp_rx(len);
      if (rx_from_ == remote_) session_->receive(std::span<const uint8_t>(rx_buf_.data(), len), now_ns());
      if (!socket_.is_open() || ++reads >= kMaxReadsPerWake) break;
      std::error_code rec;
      len = socket_.receive_from(asio::buffer(rx_buf_), rx_from_, 0, rec);
      if (rec) break;
    }
    write_packets();
    after_session_call();
  }
  start_receive();
}

bool Connection::send_packet(std::span<const uint8_t> packet) {
  std::error_code ec;
  socket_.send_to(asio::buffer(packet.data(), packet.size()), remote_, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
    return false;
  }
  // Other errors (e.g. an unreachable port reported by ICMP) lose the
  // packet; QUIC's recovery or idle timeout deals with it.
  if (!ec) session_->count_udp_tx(packet.size());
  return true;
}

void Connection::schedule_write() {
  if (write_scheduled_ || waiting_writable_ || !socket_.is_open()) return;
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
  if (!socket_.is_open() || waiting_writable_) return;
  uint64_t now = now_ns();
  if (!unsent_.empty()) {
    if (!send_packet(unsent_)) {
      wait_writable();
      return;
    }
    unsent_.clear();
  }
  size_t packets = 0;
  while (packets < kMaxPacketsPerWrite) {
    size_t n = session_->write(now, tx_buf_);
    if (n == 0) break;
    ++packets;
    if (!send_packet({tx_buf_.data(), n})) {
      // Kept for the moment the socket can take it again.
      unsent_.assign(tx_buf_.begin(), tx_buf_.begin() + static_cast<std::ptrdiff_t>(n));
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
  std::weak_ptr<Connection> weak = weak_from_this();
  socket_.async_wait(asio::ip::udp::socket::wait_write, [weak](const std::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->waiting_writable_ = false;
    if (ec) return;
    self->write_packets();
    self->after_session_call();
  });
}

void Connection::arm_timer() {
  uint64_t expiry = session_->next_deadline();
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
  timer_deadline_ = std::chrono::steady_clock::time_point::max();
  session_->handle_timeout(now_ns());
  write_packets();
  after_session_call();
}

void Connection::close_socket() {
  if (!socket_.is_open()) return;
  log::debug(kLog, "connection to {} released its socket", server_name_);
  std::error_code ec;
  timer_.cancel();
  socket_.close(ec);
}

}  // namespace vorn::quic
