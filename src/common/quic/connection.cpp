/*
 * Runs a client QUIC connection over one UDP socket with ngtcp2 and GnuTLS, all on the socket's
 * executor. Received datagrams pass through handle_packet into ngtcp2, whose callbacks fill
 * per-stream StreamState, the accept queues and the datagram queue, then notify events that wake
 * waiting coroutines. Writes, finishes, datagrams and credit changes only queue state and call
 * schedule_write, which posts one write_packets pass that sends datagrams first, then streams by
 * priority, and re-arms the timer. terminate records the first error, wakes every waiter and stops
 * writing.
 */
#include "common/quic/connection.hpp"

#include "common/quic/asio.hpp"  // before any other asio user

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";
// Caps the packets in one write_packets pass. Reaching the cap posts another pass, so other
// handlers on the executor run between bursts.
constexpr size_t kMaxPacketsPerWrite = 64;
// Caps the datagrams handled per receive wake before write_packets runs and a new asynchronous
// receive starts.
constexpr size_t kMaxReadsPerWake = 64;
// At most this many queued chunks are offered in one writev_stream call; later chunks wait for a
// following packet.
constexpr size_t kMaxVecs = 16;

// Nanoseconds on the steady clock. to_time_point maps these back, so ngtcp2 expiry values turn
// directly into timer deadlines.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::steady_clock::time_point to_time_point(uint64_t ts) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

void random_bytes(uint8_t* dest, size_t len) {
  if (!fill_random(std::span<uint8_t>(dest, len))) {
    // The random source never fails on Linux; keep the bytes defined anyway.
    std::memset(dest, 0, len);
  }
}

// Bit 1 of a QUIC stream ID marks a unidirectional stream and bit 0 a server-initiated one: 2 is a
// client uni stream, 3 a server uni stream and 0 a client bidi stream.
bool is_uni(int64_t id) { return (id & 0x2) != 0; }
bool is_local(int64_t id) { return (id & 0x1) == 0; }  // client-initiated

// Size of a QUIC variable-length integer: 63 takes 1 byte, 1200 takes 2 and 20000 takes 4.
size_t varint_size(uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

// The peer's reason text is copied only when it is present and non-empty; application picks
// ApplicationClosed over ConnectionClosed.
ConnectionError error_from_ccerr(const ngtcp2_ccerr* ccerr, bool application) {
  ConnectionError e;
  e.kind = application ? ConnectionError::Kind::ApplicationClosed : ConnectionError::Kind::ConnectionClosed;
  e.code = ccerr->error_code;
  if (ccerr->reason != nullptr && ccerr->reasonlen > 0) {
    e.reason.assign(reinterpret_cast<const char*>(ccerr->reason), ccerr->reasonlen);
  }
  return e;
}


}  // namespace

// ---------------------------------------------------------------------------
// construction

Result<std::shared_ptr<Connection>, SetupError> Connection::connect(asio::ip::udp::socket socket,
                                                                    const asio::ip::udp::endpoint& remote,
                                                                    const std::string& server_name,
                                                                    const ClientConfig& config) {
  // make_shared is required because start_receive, schedule_write and the stream openers use
  // weak_from_this and shared_from_this. The first write_packets call produces the client's
  // Initial packet.
  auto conn = std::make_shared<Connection>(Private{}, std::move(socket), remote, server_name, config);
  if (auto r = conn->init(config); !r) return fail(r.error());
  conn->start_receive();
  conn->write_packets();
  return conn;
}

Connection::Connection(Private, asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote,
                       const std::string& server_name, const ClientConfig& config)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      timer_(executor_),
      remote_(remote),
      server_name_(server_name),
      transport_(config.transport),
      rx_buf_(65536),
      tx_buf_(65536),
      handshake_event_(executor_),
      accept_event_(executor_),
      open_event_(executor_),
      datagram_event_(executor_),
      closed_event_(executor_) {}

Result<void, SetupError> Connection::init(const ClientConfig& config) {
  std::error_code ec;
  local_ = socket_.local_endpoint(ec);
  if (ec) return fail(SetupError{SetupError::Kind::Connect, ec.message()});
  socket_.non_blocking(true, ec);
  if (ec) return fail(SetupError{SetupError::Kind::Connect, ec.message()});
  // A v4 remote on a v6 socket (or the reverse), or port 0, is refused before ngtcp2 sees the
  // path.
  if (remote_.protocol() != local_.protocol() || remote_.port() == 0) {
    return fail(SetupError{SetupError::Kind::Connect, "invalid remote address"});
  }
  // The addresses are copied into member storage because path_ keeps pointers to them for the
  // connection's whole life.
  std::memcpy(&local_sa_, local_.data(), local_.size());
  std::memcpy(&remote_sa_, remote_.data(), remote_.size());
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = on_rand;
  callbacks.get_new_connection_id = on_get_new_connection_id;
  callbacks.recv_stream_data = on_recv_stream_data;
  callbacks.acked_stream_data_offset = on_acked_stream_data;
  callbacks.stream_open = on_stream_open;
  callbacks.stream_close = on_stream_close;
  callbacks.stream_reset = on_stream_reset;
  callbacks.stream_stop_sending = on_stream_stop_sending;
  callbacks.extend_max_stream_data = on_extend_max_stream_data;
  callbacks.recv_datagram = on_recv_datagram;
  callbacks.lost_datagram = on_lost_datagram;
  callbacks.extend_max_local_streams_bidi = on_extend_max_local_streams;
  callbacks.extend_max_local_streams_uni = on_extend_max_local_streams;
  callbacks.handshake_completed = on_handshake_completed;
  callbacks.recv_stateless_reset = on_recv_stateless_reset;

  // A random 18-byte destination ID goes into the Initial. Our own source ID is a single random
  // byte, recorded so on_get_new_connection_id never hands out the same value.
  ngtcp2_cid dcid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  ngtcp2_cid scid;
  scid.datalen = 1;
  random_bytes(scid.data, 1);
  used_cids_.insert(scid.data[0]);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = transport_.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = transport_.max_concurrent_uni_streams;
  params.initial_max_stream_data_bidi_local = transport_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = transport_.stream_receive_window;
  params.initial_max_stream_data_uni = transport_.stream_receive_window;
  params.initial_max_data = transport_.receive_window;
  // The idle timeout is passed in nanoseconds, the unit of ngtcp2 timestamps.
  params.max_idle_timeout = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport_.idle_timeout).count());
  params.max_datagram_frame_size = transport_.max_datagram_frame_size;
  // Credit starts equal to the stream limits advertised above, so top_up grants nothing more until
  // a peer stream is released or the limit changes.
  bidi_credit_ = {transport_.max_concurrent_bidi_streams, transport_.max_concurrent_bidi_streams, 0};
  uni_credit_ = {transport_.max_concurrent_uni_streams, transport_.max_concurrent_uni_streams, 0};

  // this becomes the user pointer that every static callback below casts back to Connection.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return fail(SetupError{SetupError::Kind::Connect, ngtcp2_strerror(rv)});

  if (int r = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); r != 0) {
    return fail(SetupError{SetupError::Kind::Connect, gnutls_strerror(r)});
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
    return fail(SetupError{SetupError::Kind::CipherSuite, "unable to configure the TLS session for QUIC"});
  }
  if (auto r = tls::configure_client_session(tls_, config.tls, server_name_); !r) {
    return fail(SetupError{SetupError::Kind::CipherSuite, r.error().text});
  }
  // The ngtcp2 crypto helpers reach the connection from the GnuTLS session through this ref and
  // get_conn.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// close needs conn_ to write the CONNECTION_CLOSE, so it runs before ngtcp2_conn_del. It is
// skipped once error_ is set.
Connection::~Connection() {
  if (conn_ != nullptr && !error_) {
    // Dropping the last handle closes the connection with code 0.
    close(0, {});
  }
  std::error_code ec;
  timer_.cancel();
  socket_.close(ec);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

// ---------------------------------------------------------------------------
// public operations

asio::awaitable<Result<void, ConnectionError>> Connection::handshake() {
  // Loops until the handshake completes or the connection ends; a false wait result ends with a
  // default ConnectionError.
  while (!established_ && !error_) {
    bool woke = co_await handshake_event_.wait();
    if (!woke) co_return fail(ConnectionError{});
  }
  if (error_) co_return fail(*error_);
  co_return Result<void, ConnectionError>{};
}

asio::awaitable<Result<int64_t, ConnectionError>> Connection::open_stream_id(bool bidi) {
  for (;;) {
    if (error_) co_return fail(*error_);
    int64_t id = -1;
    // Before the handshake no stream can be opened. That case is treated like a blocked ID but
    // waits on handshake_event_ instead of open_event_.
    int rv = NGTCP2_ERR_STREAM_ID_BLOCKED;
    if (established_) {
      rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    }
    if (rv == 0) co_return id;
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return fail(ConnectionError{ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)});
    }
    // Wait for the handshake, or for the peer to grant more streams.
    bool woke = false;
    if (established_) {
      woke = co_await open_event_.wait();
    } else {
      woke = co_await handshake_event_.wait();
    }
    if (!woke) co_return fail(ConnectionError{});
  }
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::open_bi() {
  // self keeps the connection alive across the suspension and is stored in both handles.
  auto self = shared_from_this();
  auto id = co_await open_stream_id(true);
  if (!id) co_return fail(id.error());
  // Streams we open are created with remote false, so they never count against peer credit.
  auto s = new_stream(*id, false);
  co_return BiStream{SendStream(self, s), RecvStream(self, s)};
}

asio::awaitable<Result<SendStream, ConnectionError>> Connection::open_uni() {
  auto self = shared_from_this();
  auto id = co_await open_stream_id(false);
  if (!id) co_return fail(id.error());
  co_return SendStream(self, new_stream(*id, false));
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::accept_bi() {
  auto self = shared_from_this();
  for (;;) {
    // Queued streams are handed out before an error is reported, so streams that arrived before
    // the end can still be read.
    if (!accept_bi_.empty()) {
      auto s = std::move(accept_bi_.front());
      accept_bi_.pop_front();
      co_return BiStream{SendStream(self, s), RecvStream(self, s)};
    }
    if (error_) co_return fail(*error_);
    bool woke = co_await accept_event_.wait();
    if (!woke) co_return fail(ConnectionError{});
  }
}

asio::awaitable<Result<RecvStream, ConnectionError>> Connection::accept_uni() {
  auto self = shared_from_this();
  for (;;) {
    if (!accept_uni_.empty()) {
      auto s = std::move(accept_uni_.front());
      accept_uni_.pop_front();
      co_return RecvStream(self, s);
    }
    if (error_) co_return fail(*error_);
    bool woke = co_await accept_event_.wait();
    if (!woke) co_return fail(ConnectionError{});
  }
}

// Example: a peer limit of 1200 needs a 2-byte varint, so by_frame is 1197. A 1452-byte UDP
// payload with a 1-byte DCID has an overhead of 25, so by_packet is 1427. The result is 1197.
std::optional<size_t> Connection::max_datagram_size() const {
  if (conn_ == nullptr || !established_) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (params == nullptr || params->max_datagram_frame_size == 0) return std::nullopt;
  // Frame limit: type byte and length varint inside the peer's maximum frame size.
  uint64_t frame_max = params->max_datagram_frame_size;
  // A peer limit too small to hold the frame header yields 0.
  uint64_t by_frame = frame_max > 1 + varint_size(frame_max) ? frame_max - 1 - varint_size(frame_max) : 0;
  // Packet limit: short header (flags, connection ID, packet number), AEAD tag, frame header.
  size_t udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  size_t dcid_len = 0;
  ngtcp2_cid dcid;
  if (ngtcp2_conn_get_dcid(conn_) != nullptr) {
    dcid = *ngtcp2_conn_get_dcid(conn_);
    dcid_len = dcid.datalen;
  }
  size_t overhead = 1 + dcid_len + 4 + 16 + 3;
  uint64_t by_packet = udp > overhead ? udp - overhead : 0;
  return static_cast<size_t>(std::min(by_frame, by_packet));
}

Result<void, DatagramError> Connection::send_datagram(Bytes payload) {
  if (error_) return fail(DatagramError{DatagramError::Kind::ConnectionLost, *error_});
  auto max = max_datagram_size();
  if (!max) return fail(DatagramError{DatagramError::Kind::UnsupportedByPeer, {}});
  if (payload.size() > *max) return fail(DatagramError{DatagramError::Kind::TooLarge, {}});
  // An unreliable queue: when full, the oldest datagrams make room.
  while (!tx_datagrams_.empty() && tx_datagram_bytes_ + payload.size() > transport_.datagram_send_buffer) {
    tx_datagram_bytes_ -= tx_datagrams_.front().size();
    tx_datagrams_.pop_front();
  }
  // The loop above stops once the queue is empty, so a single payload larger than the buffer is
  // still queued alone.
  tx_datagram_bytes_ += payload.size();
  tx_datagrams_.push_back(std::move(payload));
  schedule_write();
  return {};
}

asio::awaitable<Result<Bytes, ConnectionError>> Connection::read_datagram() {
  // self keeps the connection alive while waiting. Datagrams queued before the end are still
  // returned before the error.
  auto self = shared_from_this();
  for (;;) {
    if (!rx_datagrams_.empty()) {
      Bytes d = std::move(rx_datagrams_.front());
      rx_datagrams_.pop_front();
      rx_datagram_bytes_ -= d.size();
      co_return d;
    }
    if (error_) co_return fail(*error_);
    bool woke = co_await datagram_event_.wait();
    if (!woke) co_return fail(ConnectionError{});
  }
}

void Connection::close(uint64_t code, std::string_view reason) {
  // Once an error is recorded, further calls do nothing. The code and reason are sent as an
  // application close.
  if (error_ || conn_ == nullptr) return;
  log::debug(kLog, "closing connection with code {}", code);
  close_with_error(ConnectionError{ConnectionError::Kind::LocallyClosed, code, std::string(reason)});
}

asio::awaitable<ConnectionError> Connection::closed() {
  auto self = shared_from_this();
  // Resolves with the recorded error, whichever kind ended the connection: a local close, a remote
  // close, a timeout or a reset.
  while (!error_) {
    bool woke = co_await closed_event_.wait();
    if (!woke) co_return ConnectionError{};
  }
  co_return *error_;
}

void Connection::set_max_concurrent_uni_streams(uint64_t count) {
  // The new limit is stored even after the end, but credit is granted only while the connection
  // lives. Lowering the limit never takes back streams already granted, because top_up does
  // nothing when its target is at or below granted.
  uni_credit_.limit = count;
  if (error_) return;
  top_up(uni_credit_, true);
  schedule_write();
}

Stats Connection::stats() const {
  Stats s;
  // Relaxed atomic loads, so this can be called from other threads. The figures are separate
  // snapshots, not one consistent set.
  s.udp_tx_datagrams = stats_.udp_tx_datagrams.load(std::memory_order_relaxed);
  s.udp_tx_bytes = stats_.udp_tx_bytes.load(std::memory_order_relaxed);
  s.udp_rx_datagrams = stats_.udp_rx_datagrams.load(std::memory_order_relaxed);
  s.udp_rx_bytes = stats_.udp_rx_bytes.load(std::memory_order_relaxed);
  s.packets_sent = stats_.packets_sent.load(std::memory_order_relaxed);
  s.packets_lost = stats_.datagram_packets_lost.load(std::memory_order_relaxed) +
                   stats_.stream_packets_lost.load(std::memory_order_relaxed);
  s.congestion_window = stats_.cwnd.load(std::memory_order_relaxed);
  s.congestion_events = stats_.congestion_events.load(std::memory_order_relaxed);
  s.rtt = std::chrono::nanoseconds(stats_.rtt_ns.load(std::memory_order_relaxed));
  return s;
}

// ---------------------------------------------------------------------------
// protocol side

void Connection::handle_packet(std::span<const uint8_t> packet, uint64_t now) {
  if (error_) {
    // In the closing period every packet from the peer is answered with the close.
    if (!close_packet_.empty()) send_packet(close_packet_);
    return;
  }
  ngtcp2_pkt_info pi{};
  // Reads with the single fixed path_. On success, any reply is sent by the write_packets call
  // that follows the receive batch.
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, packet.data(), packet.size(), now);
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed. Its code and reason are reported, and no close of our own is sent because
      // ngtcp2 is draining.
      const ngtcp2_ccerr* ccerr = ngtcp2_conn_get_ccerr(conn_);
      terminate(error_from_ccerr(ccerr, ccerr->type == NGTCP2_CCERR_TYPE_APPLICATION));
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      terminate(ConnectionError{ConnectionError::Kind::VersionMismatch, 0, {}});
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(ConnectionError{ConnectionError::Kind::Reset, 0, {}});
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      std::string reason;
      // A certificate verification failure is explained first, then the alert's name, then the
      // alert's bare number.
      unsigned status = gnutls_session_get_verify_cert_status(tls_);
      if (status != 0) {
        reason = tls::verification_status_text(status);
      } else if (const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))) {
        reason = name;
      } else {
        reason = "TLS alert " + std::to_string(alert);
      }
      log::debug(kLog, "TLS failure (alert {}): {}", alert, reason);
      // 0x100 plus the alert falls in the range that close_with_error treats as a TLS alert, so
      // the alert itself is sent back in the close.
      close_with_error(ConnectionError{ConnectionError::Kind::TransportError, 0x100u + alert, reason});
      return;
    }
    default:
      fail_with_liberr(rv);
      return;
  }
}

void Connection::handle_timeout(uint64_t now) {
  if (error_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  // Idle and handshake timeouts end the connection without a close packet.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(ConnectionError{ConnectionError::Kind::TimedOut, 0, {}});
    return;
  }
  fail_with_liberr(rv);
}

void Connection::fail_with_liberr(int rv) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  // Lets ngtcp2 map its library error to the QUIC transport error code that is both reported and
  // sent.
  ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  close_with_error(ConnectionError{ConnectionError::Kind::TransportError, ccerr.error_code, ngtcp2_strerror(rv)});
}

// Sends a CONNECTION_CLOSE carrying `error` (a TLS alert, a transport error or
// an application close) and ends the connection locally.
void Connection::close_with_error(ConnectionError error) {
  if (error_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (error.kind == ConnectionError::Kind::LocallyClosed) {
    // Application codes are masked to 62 bits, the largest value a QUIC varint holds.
    ngtcp2_ccerr_set_application_error(&ccerr, error.code & ((uint64_t{1} << 62) - 1),
                                       reinterpret_cast<const uint8_t*>(error.reason.data()),
                                       error.reason.size());
  } else if (error.code >= 0x100 && error.code <= 0x1ff) {
    // Codes 0x100 to 0x1ff carry a TLS alert in the low byte: 0x12a sends alert 42.
    ngtcp2_ccerr_set_tls_alert(&ccerr, static_cast<uint8_t>(error.code - 0x100), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_transport_error(&ccerr, error.code, nullptr, 0);
  }
  // No close is written while ngtcp2 is already closing or draining. The packet that is written is
  // kept in close_packet_ so handle_packet can repeat it to the peer.
  if (!ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, tx_buf_.data(),
                                                        ngtcp2_conn_get_max_tx_udp_payload_size(conn_), &ccerr,
                                                        now_ns());
    if (n > 0) {
      close_packet_.assign(tx_buf_.begin(), tx_buf_.begin() + n);
      send_packet(close_packet_);
    }
  }
  terminate(std::move(error));
}

// Ends the connection: every waiter wakes and sees the error.
void Connection::terminate(ConnectionError error) {
  // Only the first error counts; later calls return at once, so close, close_with_error and the
  // destructor can all reach here without effect.
  if (error_) return;
  log::debug(kLog, "connection ended: {}", error.message());
  error_ = std::move(error);
  refresh_stream_losses();  // the last figure: nothing refreshes it after this
  timer_.cancel();
  for (auto& [id, s] : streams_) {
    s->rx_event.notify();
    s->tx_event.notify();
  }
  handshake_event_.notify();
  accept_event_.notify();
  open_event_.notify();
  datagram_event_.notify();
  closed_event_.notify();
  // Queued datagrams and the sendable set are dropped, since write_packets returns early from now
  // on.
  tx_datagrams_.clear();
  sendable_.clear();
  if (close_packet_.empty()) {
    // Nothing left to answer: the socket can go now.
    std::error_code ec;
    socket_.close(ec);
  }
}

Connection::StatePtr Connection::new_stream(int64_t id, bool remote) {
  // Any earlier entry with the same ID is replaced.
  auto s = std::make_shared<detail::StreamState>(executor_, id);
  s->remote = remote;
  streams_[id] = s;
  return s;
}

Connection::StatePtr Connection::find_stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Connection::update_sendable(detail::StreamState& s) {
  // A stream is sendable while it has unsent bytes or an unsent FIN and was not reset, stopped by
  // the peer or closed by the transport.
  bool has_data = s.tx_sent < s.tx_end || (s.fin_requested && !s.fin_sent);
  if (has_data && !s.tx_reset && !s.tx_stopped && !s.transport_closed) {
    sendable_.insert(s.id);
  } else {
    sendable_.erase(s.id);
  }
}

// Chooses the highest priority, and among equals the stream scheduled least recently. With ticks 5
// and 7 it picks 5, which then gets tick 8, so equal streams take turns.
detail::StreamState* Connection::pick_stream(const std::set<int64_t>& skip) {
  detail::StreamState* best = nullptr;
  for (int64_t id : sendable_) {
    if (skip.count(id) != 0) continue;
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    detail::StreamState* s = it->second.get();
    if (best == nullptr || s->priority > best->priority ||
        (s->priority == best->priority && s->last_scheduled < best->last_scheduled)) {
      best = s;
    }
  }
  return best;
}

void Connection::write_packets() {
  write_scheduled_ = false;
  if (error_ || conn_ == nullptr) return;
  uint64_t ts = now_ns();
  size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  std::set<int64_t> blocked;
  ngtcp2_pkt_info pi{};
  size_t packets = 0;
  // Datagram sizes that fit no packet are dropped rather than retried forever.
  auto datagram_limit = max_datagram_size();

  // Each round sends a datagram when one is queued and the peer accepts datagrams. Otherwise it
  // writes stream data, or, with stream_id -1, only ACKs and control frames.
  while (packets < kMaxPacketsPerWrite) {
    ngtcp2_ssize nwrite = 0;
    if (!tx_datagrams_.empty() && datagram_limit) {
      Bytes& d = tx_datagrams_.front();
      if (d.size() > *datagram_limit) {
        tx_datagram_bytes_ -= d.size();
        tx_datagrams_.pop_front();
        continue;
      }
      int accepted = 0;
      ngtcp2_vec v{const_cast<uint8_t*>(d.data()), d.size()};
      // FLAG_MORE lets ngtcp2 answer WRITE_MORE and keep the packet open, so the next round adds
      // frames to the same buffer.
      nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, tx_buf_.data(), max_udp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, datagram_id_++, &v, 1, ts);
      if (accepted != 0) {
        tx_datagram_bytes_ -= d.size();
        tx_datagrams_.pop_front();
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      // These results mean the datagram cannot go now. An unaccepted one is dropped so it is not
      // retried in every round.
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        if (accepted == 0 && !tx_datagrams_.empty()) {
          tx_datagram_bytes_ -= tx_datagrams_.front().size();
          tx_datagrams_.pop_front();
        }
        continue;
      }
      if (nwrite < 0) {
        fail_with_liberr(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) break;  // congestion or pacing: the timer brings us back
      send_packet(std::span<const uint8_t>(tx_buf_.data(), static_cast<size_t>(nwrite)));
      ++packets;
      continue;
    }

    detail::StreamState* s = pick_stream(blocked);
    int64_t stream_id = -1;
    ngtcp2_vec vecs[kMaxVecs];
    size_t nvec = 0;
    uint64_t offered = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s != nullptr) {
      stream_id = s->id;
      // tx holds unacknowledged chunks starting at tx_base, and bytes below tx_sent are skipped.
      // Example: with tx_base 100, chunks of 50 and 80 and tx_sent 120, the first chunk offers its
      // last 30 bytes and the second all 80, so offered is 110.
      uint64_t offset = s->tx_base;
      for (auto& chunk : s->tx) {
        uint64_t end = offset + chunk.size();
        if (end > s->tx_sent && nvec < kMaxVecs) {
          size_t skip = static_cast<size_t>(s->tx_sent > offset ? s->tx_sent - offset : 0);
          vecs[nvec++] = ngtcp2_vec{const_cast<uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          offered += chunk.size() - skip;
        }
        offset = end;
      }
      // FIN is offered only when the offer reaches tx_end; fin_sent is then set only if ngtcp2
      // took the whole offer.
      if (s->fin_requested && s->tx_sent + offered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, tx_buf_.data(), max_udp, &ndatalen, flags, stream_id,
                                       nvec > 0 ? vecs : nullptr, nvec, ts);
    if (s != nullptr && ndatalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && static_cast<uint64_t>(ndatalen) == offered) {
        s->fin_sent = true;
      }
      // Even a zero-byte write moves the stream to the back of its priority group.
      s->last_scheduled = ++schedule_tick_;
      update_sendable(*s);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      // A blocked or closed stream is skipped for the rest of this pass; the next round tries
      // another stream or control frames.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.insert(stream_id);
        continue;
      }
      fail_with_liberr(static_cast<int>(nwrite));
      return;
    }
    // Nothing left to send, or congestion-limited; the timer or a new event triggers the next
    // pass.
    if (nwrite == 0) break;
    send_packet(std::span<const uint8_t>(tx_buf_.data(), static_cast<size_t>(nwrite)));
    ++packets;
  }
  // A full burst may leave data behind, so another pass is posted.
  if (packets == kMaxPacketsPerWrite) schedule_write();
  update_stats();
  arm_timer();
}

void Connection::update_stats() {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  stats_.cwnd.store(info.cwnd, std::memory_order_relaxed);
  stats_.rtt_ns.store(info.smoothed_rtt, std::memory_order_relaxed);
  // ngtcp2 reports UINT64_MAX before any congestion event, so that initial value is recorded but
  // not counted.
  if (info.ssthresh != last_ssthresh_) {
    // Every congestion event sets a new slow-start threshold.
    if (info.ssthresh != UINT64_MAX) stats_.congestion_events.fetch_add(1, std::memory_order_relaxed);
    last_ssthresh_ = info.ssthresh;
  }
  refresh_stream_losses();
}

// Lost packets that carried stream data: the transport counts them per
// stream, so a packet carrying frames of several streams counts once for each
// of them (and once more if it also carried a lost datagram). Closed streams
// were added up as they closed; open ones are read here, on the executor,
// and published as one figure for `stats()` on other threads. A stream's
// count only grows and moves into the closed total as it closes, so the
// published figure never goes down.
void Connection::refresh_stream_losses() {
  uint64_t lost = closed_stream_packets_lost_;
  for (const auto& entry : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, entry.first);
  stats_.stream_packets_lost.store(lost, std::memory_order_relaxed);
}

void Connection::consumed(detail::StreamState& s, size_t n) {
  // Extends the stream and connection receive windows only by the bytes the application has
  // actually read, so unread data keeps holding the peer back.
  if (n == 0 || error_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void Connection::release_handle(detail::StreamState& s) {
  // Credit can return only when the stream's last handle goes.
  if (--s.app_handles > 0) return;
  maybe_return_credit(s);
}

// A stream the peer opened counts against its concurrency until the
// transport has closed it and the application has let go of it.
void Connection::maybe_return_credit(detail::StreamState& s) {
  if (!s.remote || s.credit_returned || !s.transport_closed || s.app_handles > 0) return;
  s.credit_returned = true;
  bool uni = is_uni(s.id);
  Credit& credit = uni ? uni_credit_ : bidi_credit_;
  ++credit.released;
  if (!error_) {
    top_up(credit, uni);
    schedule_write();
  }
}

// Keeps granted at released plus limit. Example: with limit 20, released 5 and granted 20, wanted
// is 25, so the peer gets 5 more streams. When wanted is not above granted, nothing happens.
void Connection::top_up(Credit& credit, bool uni) {
  uint64_t wanted = credit.released + credit.limit;
  if (wanted <= credit.granted) return;
  uint64_t more = wanted - credit.granted;
  credit.granted = wanted;
  if (uni) {
    ngtcp2_conn_extend_max_streams_uni(conn_, more);
  } else {
    ngtcp2_conn_extend_max_streams_bidi(conn_, more);
  }
}

// ---------------------------------------------------------------------------
// driver side

void Connection::start_receive() {
  if (!socket_.is_open()) return;
  // The handler holds only a weak pointer, so a pending receive does not keep the connection
  // alive; once the connection is gone the callback does nothing.
  std::weak_ptr<Connection> weak = weak_from_this();
  socket_.async_receive_from(asio::buffer(rx_buf_), rx_from_, [weak](const std::error_code& ec, size_t n) {
    if (auto self = weak.lock()) self->on_receive(ec, n);
  });
}

void Connection::on_receive(const std::error_code& ec, size_t n) {
  // Aborts come from the socket being closed in terminate or the destructor, and receiving stops
  // for good there.
  if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
  if (!ec) {
    size_t reads = 0;
    size_t len = n;
    for (;;) {
      stats_.udp_rx_datagrams.fetch_add(1, std::memory_order_relaxed);
      stats_.udp_rx_bytes.fetch_add(len, std::memory_order_relaxed);
      // Datagrams from any other address are counted but not handed to ngtcp2.
      if (rx_from_ == remote_) handle_packet(std::span<const uint8_t>(rx_buf_.data(), len), now_ns());
      // terminate may have closed the socket while this packet was handled.
      if (!socket_.is_open() || ++reads >= kMaxReadsPerWake) break;
      std::error_code rec;
      // Non-blocking synchronous reads drain what is already queued; any error, such as
      // would-block, ends the batch.
      len = socket_.receive_from(asio::buffer(rx_buf_), rx_from_, 0, rec);
      if (rec) break;
    }
    // One write pass after the whole batch lets the replies and ACKs for several packets share
    // outgoing packets.
    write_packets();
  }
  start_receive();
}

void Connection::send_packet(std::span<const uint8_t> packet) {
  std::error_code ec;
  socket_.send_to(asio::buffer(packet.data(), packet.size()), remote_, 0, ec);
  // packets_sent counts every attempt; the udp_tx figures count only successful sends.
  stats_.packets_sent.fetch_add(1, std::memory_order_relaxed);
  if (ec) return;  // a full socket buffer loses the packet; QUIC recovers it
  stats_.udp_tx_datagrams.fetch_add(1, std::memory_order_relaxed);
  stats_.udp_tx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
}

void Connection::schedule_write() {
  // At most one pass is posted at a time; write_packets clears the flag when it runs.
  if (write_scheduled_ || error_) return;
  write_scheduled_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(executor_, [weak] {
    if (auto self = weak.lock()) self->write_packets();
  });
}

void Connection::arm_timer() {
  if (error_) return;
  auto deadline = to_time_point(ngtcp2_conn_get_expiry(conn_));
  // UINT64_MAX from ngtcp2 means no expiry, so the deadline becomes the far future.
  if (ngtcp2_conn_get_expiry(conn_) == UINT64_MAX) deadline = std::chrono::steady_clock::time_point::max();
  // Re-arming costs; only an earlier deadline needs it.
  if (deadline >= timer_deadline_) return;
  timer_deadline_ = deadline;
  // expires_at cancels a pending wait, whose handler then sees operation_aborted and returns
  // without touching timer_deadline_.
  timer_.expires_at(deadline);
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](const std::error_code& ec) {
    if (auto self = weak.lock()) self->on_timer(ec);
  });
}

void Connection::on_timer(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed for an earlier deadline, or closed
  // Cleared so that the arm_timer call inside write_packets can arm whatever deadline comes next.
  timer_deadline_ = std::chrono::steady_clock::time_point::max();
  if (error_) return;
  uint64_t now = now_ns();
  // The expiry is checked again because it may have moved since the timer was set.
  if (ngtcp2_conn_get_expiry(conn_) <= now) handle_timeout(now);
  write_packets();
}

// ---------------------------------------------------------------------------
// ngtcp2 callbacks

ngtcp2_conn* Connection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn_;
}

void Connection::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int Connection::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                         void* user) {
  auto* self = static_cast<Connection*>(user);
  // One-byte connection IDs, each value used once.
  if (cidlen != 1 || self->used_cids_.size() >= 256) return NGTCP2_ERR_CALLBACK_FAILURE;
  uint8_t value = 0;
  // The size check above leaves at least one value unused, so the loop ends.
  do {
    random_bytes(&value, 1);
  } while (self->used_cids_.count(value) != 0);
  self->used_cids_.insert(value);
  cid->datalen = 1;
  cid->data[0] = value;
  // Each new ID gets a fresh random stateless reset token.
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int Connection::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                    size_t len, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  auto s = self->find_stream(id);
  // Data for a stream no longer in streams_ is ignored.
  if (!s) return 0;
  // After stop, data is no longer buffered, but FIN is still recorded and waiters are woken.
  if (len > 0 && !s->rx_stopped) s->rx.push_back(Bytes::copy_from(std::span<const uint8_t>(data, len)));
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->rx_fin = true;
  s->rx_event.notify();
  return 0;
}

int Connection::on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                     void*) {
  auto* self = static_cast<Connection*>(user);
  auto s = self->find_stream(id);
  if (!s) return 0;
  uint64_t acked = offset + len;
  // Only chunks acknowledged up to their end are freed. Example: with tx_base 0 and chunks of 100
  // and 100, an ACK up to 150 frees the first chunk and leaves tx_base at 100.
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  // Freed buffer space can unblock a write_chunk waiting for room.
  s->tx_event.notify();
  return 0;
}

int Connection::on_stream_open(ngtcp2_conn*, int64_t id, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Streams we opened were already registered by open_bi or open_uni.
  if (is_local(id)) return 0;
  auto s = self->new_stream(id, true);
  if (is_uni(id)) {
    self->accept_uni_.push_back(s);
  } else {
    self->accept_bi_.push_back(s);
  }
  self->accept_event_.notify();
  return 0;
}

int Connection::on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user,
                                void*) {
  auto* self = static_cast<Connection*>(user);
  // The transport forgets the stream after this call: keep its losses.
  self->closed_stream_packets_lost_ += ngtcp2_conn_get_stream_loss_count(conn, id);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = it->second;
  // The state lives on through s and any handles after it leaves streams_.
  self->streams_.erase(it);
  self->sendable_.erase(id);
  s->transport_closed = true;
  // A close with an application code becomes a read reset only if reading had not ended, been
  // reset or been stopped, and the stream has a receiving side. Our own uni streams have none.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 && !s->rx_fin && !s->rx_reset && !s->rx_stopped &&
      !(is_uni(id) && is_local(id))) {
    s->rx_reset = code;
  }
  // A FIN that was sent counts as acknowledged once the transport closes the stream; stopped()
  // relies on this.
  if (s->fin_sent) s->fin_acked = true;
  s->rx_event.notify();
  s->tx_event.notify();
  self->maybe_return_credit(*s);
  return 0;
}

int Connection::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (auto s = self->find_stream(id)) {
    // Buffered bytes can still be read first, because the readers check rx_reset only when the
    // buffer is empty.
    s->rx_reset = code;
    s->rx_event.notify();
  }
  return 0;
}

int Connection::on_stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
  auto* self = static_cast<Connection*>(user);
  if (auto s = self->find_stream(id)) {
    // The peer wants no more data: the stream leaves the sendable set and writers see Stopped.
    s->tx_stopped = code;
    self->update_sendable(*s);
    s->tx_event.notify();
  }
  return 0;
}

int Connection::on_extend_max_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
  static_cast<Connection*>(user)->schedule_write();
  return 0;
}

int Connection::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Unread datagrams are bounded: the oldest give way.
  while (!self->rx_datagrams_.empty() &&
         self->rx_datagram_bytes_ + len > self->transport_.datagram_receive_buffer) {
    self->rx_datagram_bytes_ -= self->rx_datagrams_.front().size();
    self->rx_datagrams_.pop_front();
  }
  self->rx_datagrams_.push_back(Bytes::copy_from(std::span<const uint8_t>(data, len)));
  self->rx_datagram_bytes_ += len;
  self->datagram_event_.notify();
  return 0;
}

int Connection::on_lost_datagram(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<Connection*>(user)->stats_.datagram_packets_lost.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int Connection::on_extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user) {
  // Wakes open_stream_id coroutines blocked on stream limits, in either direction.
  static_cast<Connection*>(user)->open_event_.notify();
  return 0;
}

int Connection::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Both events fire, since openers wait on handshake_event_ before the handshake and on
  // open_event_ after it.
  self->established_ = true;
  self->handshake_event_.notify();
  self->open_event_.notify();
  return 0;
}

int Connection::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  auto* self = static_cast<Connection*>(user);
  // No close is sent, because the peer has already dropped the connection.
  self->terminate(ConnectionError{ConnectionError::Kind::Reset, 0, {}});
  return 0;
}

// ---------------------------------------------------------------------------
// stream handles

SendStream::SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {
  // Every handle counts itself, so release_handle knows when the application has let go.
  ++state_->app_handles;
}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The current stream is released (finished or stopped) before this handle takes over the
    // other's.
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!state_) return;
  // Dropping the sending half ends the stream cleanly.
  if (!state_->fin_requested && !state_->tx_reset) (void)finish();
  conn_->release_handle(*state_);
  state_.reset();
  conn_.reset();
}

int64_t SendStream::id() const { return state_->id; }

asio::awaitable<Result<void, WriteError>> SendStream::write_chunk(Bytes chunk) {
  auto& s = *state_;
  auto conn = conn_;
  for (;;) {
    if (conn->error_) co_return fail(WriteError{WriteError::Kind::ConnectionLost, 0, *conn->error_});
    if (s.tx_stopped) co_return fail(WriteError{WriteError::Kind::Stopped, *s.tx_stopped, {}});
    if (s.fin_requested || s.tx_reset || s.transport_closed) co_return fail(WriteError{});
    // Backpressure: waits while the unacknowledged buffered bytes reach send_buffer_per_stream. An
    // empty queue always takes the chunk, so one chunk larger than the limit is still accepted.
    if (s.tx_end - s.tx_base < conn->transport_.send_buffer_per_stream || s.tx.empty()) break;
    bool woke = co_await s.tx_event.wait();
    if (!woke) co_return fail(WriteError{});
  }
  // An empty chunk only checks the stream state.
  if (chunk.empty()) co_return Result<void, WriteError>{};
  s.tx_end += chunk.size();
  s.tx.push_back(std::move(chunk));
  conn->update_sendable(s);
  conn->schedule_write();
  co_return Result<void, WriteError>{};
}

asio::awaitable<Result<void, WriteError>> SendStream::write_all(std::span<const uint8_t> data) {
  // Large writes go in pieces so one stream does not hog the send buffer.
  constexpr size_t kPiece = 64 * 1024;
  while (!data.empty()) {
    size_t n = std::min(kPiece, data.size());
    auto r = co_await write_chunk(Bytes::copy_from(data.first(n)));
    if (!r) co_return r;
    data = data.subspan(n);
  }
  co_return Result<void, WriteError>{};
}

void SendStream::set_priority(int32_t priority) { state_->priority = priority; }
int32_t SendStream::priority() const { return state_->priority; }

Result<void, WriteError> SendStream::finish() {
  auto& s = *state_;
  // Refused once the stream has finished, been reset or been closed. Otherwise FIN is sent after
  // all queued bytes.
  if (conn_->error_) return fail(WriteError{WriteError::Kind::ConnectionLost, 0, *conn_->error_});
  if (s.tx_stopped) return fail(WriteError{WriteError::Kind::Stopped, *s.tx_stopped, {}});
  if (s.fin_requested || s.tx_reset || s.transport_closed) return fail(WriteError{});
  s.fin_requested = true;
  conn_->update_sendable(s);
  conn_->schedule_write();
  return {};
}

void SendStream::reset(uint64_t code) {
  auto& s = *state_;
  // A reset after the FIN was acknowledged, after the connection ended or after transport closure
  // is ignored.
  if (s.tx_reset || s.fin_acked || conn_->error_ || s.transport_closed) return;
  s.tx_reset = true;
  ngtcp2_conn_shutdown_stream_write(conn_->conn_, 0, s.id, code);
  conn_->update_sendable(s);
  conn_->schedule_write();
}

asio::awaitable<Result<std::optional<uint64_t>, WriteError>> SendStream::stopped() {
  auto& s = *state_;
  auto conn = conn_;
  for (;;) {
    // Resolves with the peer's STOP_SENDING code, with nothing once the stream has finished, or
    // with an error when the connection ends.
    if (s.tx_stopped) co_return std::optional<uint64_t>(*s.tx_stopped);
    if (s.fin_acked || (s.fin_sent && s.tx.empty() && s.transport_closed)) co_return std::optional<uint64_t>{};
    if (conn->error_) co_return fail(WriteError{WriteError::Kind::ConnectionLost, 0, *conn->error_});
    bool woke = co_await s.tx_event.wait();
    if (!woke) co_return fail(WriteError{});
  }
}

RecvStream::RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {
  ++state_->app_handles;
}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
    seen_end_ = other.seen_end_;
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!state_) return;
  // Dropping an unfinished receiving half tells the peer to stop sending.
  if (!seen_end_ && !state_->rx_reset) stop(0);
  conn_->release_handle(*state_);
  state_.reset();
  conn_.reset();
}

int64_t RecvStream::id() const { return state_->id; }
bool RecvStream::finished() const { return seen_end_; }

void RecvStream::stop(uint64_t code) {
  auto& s = *state_;
  if (s.rx_stopped) return;
  s.rx_stopped = true;
  // Unread bytes are counted without the part of the front chunk already read, which consumed
  // already credited. Example: chunks of 100 and 50 with 30 read give 120 dropped.
  size_t dropped = 0;
  for (auto& c : s.rx) dropped += c.size();
  dropped -= s.rx_front_used;
  s.rx.clear();
  s.rx_front_used = 0;
  if (!conn_->error_ && !s.transport_closed) {
    ngtcp2_conn_shutdown_stream_read(conn_->conn_, 0, s.id, code);
    // Unread bytes no longer hold back the connection's flow control.
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_->conn_, dropped);
    conn_->schedule_write();
  }
  s.rx_event.notify();
}

// Buffered bytes are returned before a reset, the FIN or a connection error is reported, so data
// that arrived before them is still delivered.
asio::awaitable<Result<std::optional<Bytes>, ReadError>> RecvStream::read_chunk(size_t max) {
  auto& s = *state_;
  auto conn = conn_;
  for (;;) {
    if (s.rx_stopped) co_return fail(ReadError{});
    if (!s.rx.empty()) {
      Bytes& front = s.rx.front();
      size_t available = front.size() - s.rx_front_used;
      size_t n = std::min(available, max);
      Bytes out = front.slice(s.rx_front_used, n);
      s.rx_front_used += n;
      if (s.rx_front_used == front.size()) {
        s.rx.pop_front();
        s.rx_front_used = 0;
      }
      conn->consumed(s, n);
      co_return std::optional<Bytes>(std::move(out));
    }
    if (s.rx_reset) co_return fail(ReadError{ReadError::Kind::Reset, *s.rx_reset, {}});
    if (s.rx_fin) {
      seen_end_ = true;
      co_return std::optional<Bytes>{};
    }
    if (conn->error_) co_return fail(ReadError{ReadError::Kind::ConnectionLost, 0, *conn->error_});
    bool woke = co_await s.rx_event.wait();
    if (!woke) co_return fail(ReadError{});
  }
}

asio::awaitable<Result<std::optional<size_t>, ReadError>> RecvStream::read(std::span<uint8_t> out) {
  auto& s = *state_;
  auto conn = conn_;
  for (;;) {
    if (s.rx_stopped) co_return fail(ReadError{});
    // An empty out returns 0 at once, even when nothing is buffered.
    if (!s.rx.empty() || out.empty()) {
      size_t copied = 0;
      while (copied < out.size() && !s.rx.empty()) {
        Bytes& front = s.rx.front();
        size_t n = std::min(front.size() - s.rx_front_used, out.size() - copied);
        std::memcpy(out.data() + copied, front.data() + s.rx_front_used, n);
        copied += n;
        s.rx_front_used += n;
        if (s.rx_front_used == front.size()) {
          s.rx.pop_front();
          s.rx_front_used = 0;
        }
      }
      conn->consumed(s, copied);
      co_return std::optional<size_t>(copied);
    }
    if (s.rx_reset) co_return fail(ReadError{ReadError::Kind::Reset, *s.rx_reset, {}});
    if (s.rx_fin) {
      seen_end_ = true;
      co_return std::optional<size_t>{};
    }
    if (conn->error_) co_return fail(ReadError{ReadError::Kind::ConnectionLost, 0, *conn->error_});
    bool woke = co_await s.rx_event.wait();
    if (!woke) co_return fail(ReadError{});
  }
}

// A clean end before out is filled gives FinishedEarly. read returns 0 only for an empty out, and
// the loop ends before that case.
asio::awaitable<Result<void, ReadError>> RecvStream::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    auto r = co_await read(out);
    if (!r) co_return fail(r.error());
    if (!*r) co_return fail(ReadError{ReadError::Kind::FinishedEarly, 0, {}});
    out = out.subspan(**r);
  }
  co_return Result<void, ReadError>{};
}

}  // namespace vorn::quic
