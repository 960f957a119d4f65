/*
 * Wraps one ngtcp2 client connection and its GnuTLS session as a state machine that does no I/O of
 * its own. The owner feeds datagrams to receive, calls handle_timeout at next_deadline, drains
 * packets with write until it returns 0, then calls end_writes, and collects SessionEvents from
 * next_event. The ngtcp2 callbacks are static functions that receive the Session as user data;
 * they fill StreamState objects and the datagram queues, and they queue events. Every fault goes
 * through close_with or terminate, which set error_ once; after that, write only returns the
 * stored CONNECTION_CLOSE in answer to a peer packet. The counters in stats_ are atomics, so
 * stats() can be read from other threads.
 */
#include "transport/quic/session.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "common/varint.hpp"

namespace vorn::quic {

namespace {

constexpr std::string_view kLog = "vorn::quic";
// At most this many unsent chunks are offered to one writev_stream call; the rest wait for a later
// packet.
constexpr size_t kMaxVecs = 16;
// Closing with this alert sends transport error 0x100 + 120, in the TLS-alert range that
// close_with recognises.
constexpr uint8_t kAlertNoApplicationProtocol = 120;

// Copies the peer's close code and reason out of ngtcp2; the reason is assigned only when the peer
// sent one.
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

// rx_front_used counts the bytes of the first chunk that were already read. For example, chunks of
// 10 and 5 bytes with 4 used leave 11 bytes buffered.
size_t StreamState::buffered_rx() const {
  size_t n = 0;
  for (const auto& c : rx) n += c.size();
  return n - rx_front_used;
}

// ---------------------------------------------------------------------------
// construction

Result<std::unique_ptr<Session>, SetupError> Session::client(const Path& path, const std::string& server_name,
                                                             const ClientConfig& config, uint64_t now,
                                                             RandomSource random) {
  // The session is built on the heap before init because init hands `this` to ngtcp2 and GnuTLS
  // (user data, rand_ctx, conn_ref_); a failure in init comes back as a SetupError.
  auto session = std::make_unique<Session>(Private{}, path, config.transport, std::move(random));
  if (auto r = session->init(server_name, config, now); !r) return fail(r.error());
  return session;
}

Session::Session(Private, const Path& path, const TransportConfig& transport, RandomSource random)
    : path_storage_(path), transport_(transport), random_(std::move(random)) {
  // path_ points into path_storage_, so the Session must stay at one address for its whole life.
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&path_storage_.local);
  path_.local.addrlen = path_storage_.local_len;
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&path_storage_.remote);
  path_.remote.addrlen = path_storage_.remote_len;
}

// A failure is sticky: random_failed_ stays set, and the next receive or end_writes closes the
// connection with INTERNAL_ERROR.
bool Session::random_bytes(std::span<uint8_t> out) {
  if (random_ && random_(out)) return true;
  random_failed_ = true;
  return false;
}

Result<void, SetupError> Session::init(const std::string& server_name, const ClientConfig& config, uint64_t now) {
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
  callbacks.remove_connection_id = on_remove_connection_id;
  callbacks.dcid_status = on_dcid_status;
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

  ngtcp2_cid dcid;
  // The client picks a random destination ID for its first Initial packet only; the connection
  // then switches to an ID chosen by the server.
  dcid.datalen = 18;
  ngtcp2_cid scid;
  // The source ID has kLocalCidLength bytes, the fixed length the endpoint uses to decode short
  // headers.
  scid.datalen = kLocalCidLength;
  if (!random_bytes({dcid.data, dcid.datalen}) || !random_bytes({scid.data, scid.datalen})) {
    return fail(SetupError{SetupError::Kind::Connect, "the operating system's random source failed"});
  }
  // Bumped whenever the set of local IDs changes (here and in the new and remove ID callbacks), so
  // a caller comparing versions knows when to read local_cids() again.
  ++local_cids_version_;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  // Until the first RTT sample, probe after 100 ms rather than the usual
  // 333 ms: a lost handshake packet then costs 0.3, 0.6, 1.2 s... instead of
  // 1, 2, 4 s, so a lossy path still completes the handshake within the
  // connect attempt's 5 s.
  settings.initial_rtt = 100 * NGTCP2_MILLISECONDS;
  // on_rand recovers the Session from this handle.
  settings.rand_ctx.native_handle = this;
  last_now_ = now;
  // An empty ALPN list means the handshake is accepted whatever protocol the server picks, or
  // none.
  alpn_required_ = !config.tls.alpn.empty();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = transport_.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = transport_.max_concurrent_uni_streams;
  params.initial_max_stream_data_bidi_local = transport_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = transport_.stream_receive_window;
  params.initial_max_stream_data_uni = transport_.stream_receive_window;
  params.initial_max_data = transport_.receive_window;
  // ngtcp2 timestamps and durations are in nanoseconds, hence the conversion of the configured
  // idle timeout.
  params.max_idle_timeout = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport_.idle_timeout).count());
  params.max_datagram_frame_size = transport_.max_datagram_frame_size;
  // The stream credit starts out matching the counts advertised in params, so top_up only grants
  // streams beyond them.
  bidi_credit_ = {transport_.max_concurrent_bidi_streams, transport_.max_concurrent_bidi_streams, 0};
  uni_credit_ = {transport_.max_concurrent_uni_streams, transport_.max_concurrent_uni_streams, 0};

  // Passing `this` as user data is how every static callback below finds its Session.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return fail(SetupError{SetupError::Kind::Connect, ngtcp2_strerror(rv)});
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, static_cast<ngtcp2_duration>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(transport_.keep_alive).count()));

  // QUIC has no EndOfEarlyData message, so GnuTLS must not send one.
  if (int r = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); r != 0) {
    return fail(SetupError{SetupError::Kind::Connect, gnutls_strerror(r)});
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) {
    return fail(SetupError{SetupError::Kind::CipherSuite, "unable to configure the TLS session for QUIC"});
  }
  if (auto r = tls::configure_client_session(tls_, config.tls, server_name); !r) {
    return fail(SetupError{SetupError::Kind::CipherSuite, r.error().text});
  }
  // Lets the ngtcp2 crypto helpers go from the GnuTLS session back to conn_, through get_conn.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

// Either handle may still be null when init failed partway.
Session::~Session() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

// Waiters re-check their condition after every wake-up, so an event that is
// still queued need not be queued again: a burst of datagrams, or of data on
// one stream, wakes its reader once.
void Session::emit(SessionEvent::Kind kind, int64_t stream_id) {
  // Connection-wide events (negative id) are queued at most once per kind, tracked by one bit per
  // kind. Stream events are skipped only when they repeat the last queued entry. For example,
  // StreamReadable for 4, then 8, then 4 queues three entries.
  if (stream_id < 0) {
    const uint32_t bit = 1u << static_cast<unsigned>(kind);
    if (pending_kinds_ & bit) return;
    pending_kinds_ |= bit;
  } else if (!events_.empty() && events_.back().kind == kind && events_.back().stream_id == stream_id) {
    return;
  }
  events_.push_back(SessionEvent{kind, stream_id});
}

std::optional<SessionEvent> Session::next_event() {
  if (events_.empty()) return std::nullopt;
  SessionEvent e = events_.front();
  events_.pop_front();
  // Clearing the bit lets the next emit of this kind queue a new entry.
  if (e.stream_id < 0) pending_kinds_ &= ~(1u << static_cast<unsigned>(e.kind));
  return e;
}

// ---------------------------------------------------------------------------
// input

void Session::count_udp_rx(size_t bytes) {
  stats_.udp_rx_datagrams.fetch_add(1, std::memory_order_relaxed);
  stats_.udp_rx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void Session::count_udp_tx(size_t bytes) {
  stats_.udp_tx_datagrams.fetch_add(1, std::memory_order_relaxed);
  stats_.udp_tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::vector<std::array<uint8_t, Session::kLocalCidLength>> Session::local_cids() const {
  std::vector<std::array<uint8_t, kLocalCidLength>> out;
  if (conn_ == nullptr) return out;
  // Two calls: the first, with a null buffer, returns the count; the second fills the vector and
  // returns how many it wrote.
  std::vector<ngtcp2_cid> cids(ngtcp2_conn_get_scid(conn_, nullptr));
  cids.resize(ngtcp2_conn_get_scid(conn_, cids.data()));
  for (const auto& cid : cids) {
    // IDs of any other length cannot be routed by the endpoint, so they are skipped.
    if (cid.datalen != kLocalCidLength) continue;
    auto& id = out.emplace_back();
    std::memcpy(id.data(), cid.data, kLocalCidLength);
  }
  return out;
}

std::vector<Session::ResetToken> Session::reset_tokens() const {
  std::vector<ResetToken> out;
  if (conn_ == nullptr) return out;
  std::vector<ngtcp2_cid_token> active(ngtcp2_conn_get_active_dcid(conn_, nullptr));
  active.resize(ngtcp2_conn_get_active_dcid(conn_, active.data()));
  for (const auto& a : active) {
    // Only active destination IDs that came with a reset token contribute one.
    if (a.token_present) std::memcpy(out.emplace_back().data(), a.token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
  return out;
}

bool Session::receive_stateless_reset(std::span<const uint8_t> packet, uint64_t now) {
  // RFC 9000, 10.3: a short header, at least 21 bytes, the token last.
  constexpr size_t kMinLength = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  // A long-header packet (top bit set), a packet too short to hold a token, or a connection that
  // has already ended is never treated as a reset.
  if (error_ || conn_ == nullptr || packet.size() < kMinLength || (packet[0] & 0x80) != 0) return false;
  const uint8_t* tail = packet.data() + packet.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (const auto& token : reset_tokens()) {
    // Every byte is compared and the differences are ORed together, so the loop does not stop at
    // the first mismatch.
    uint8_t diff = 0;
    for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<uint8_t>(token[i] ^ tail[i]);
    if (diff != 0) continue;
    last_now_ = now;
    log::debug(kLog, "stateless reset from the server");
    // A reset ends the connection at once, and no close packet is sent.
    terminate(ConnectionError{ConnectionError::Kind::Reset, 0, {}});
    return true;
  }
  return false;
}

void Session::receive(std::span<const uint8_t> datagram, uint64_t now) {
  last_now_ = now;
  // After the end no packet is read; during the closing period each incoming one only marks the
  // stored close as due to be sent again.
  if (error_) {
    // In the closing period every packet from the peer is answered with the close.
    if (!close_packet_.empty()) close_answer_due_ = true;
    return;
  }
  // Any read may leave ACKs or responses to send.
  wants_write_ = true;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, datagram.data(), datagram.size(), now);
  if (rv == 0) {
    // Only successful reads count as hearing from the peer; path_silent measures silence from
    // here.
    last_heard_ = now;
    // on_rand cannot fail its call, so a random failure inside the read is noticed here, after the
    // read returns.
    if (random_failed_) {
      close_with(ConnectionError{ConnectionError::Kind::TransportError, NGTCP2_INTERNAL_ERROR,
                                 "the operating system's random source failed"},
                 now);
    }
    return;
  }
  switch (rv) {
    // The peer closed the connection; the type of its close decides between an application close
    // and a transport close.
    case NGTCP2_ERR_DRAINING: {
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
      // A certificate verification failure makes a clearer reason than the bare alert, so it is
      // checked first.
      unsigned status = gnutls_session_get_verify_cert_status(tls_);
      if (status != 0) {
        reason = tls::verification_status_text(status);
      } else if (const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))) {
        reason = name;
      } else {
        reason = "TLS alert " + std::to_string(alert);
      }
      log::debug(kLog, "TLS failure (alert {}): {}", alert, reason);
      // 0x100 + alert is the QUIC crypto-error range; close_with turns it back into a TLS alert.
      // For example, alert 42 becomes code 0x12a.
      close_with(ConnectionError{ConnectionError::Kind::TransportError, 0x100u + alert, reason}, now);
      return;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
      // The handshake completed but established_ is still false, which here means
      // on_handshake_completed refused because no offered protocol was selected.
      if (!established_ && ngtcp2_conn_get_handshake_completed(conn_) != 0) {
        // The handshake finished without an application protocol we offered.
        log::debug(kLog, "the server negotiated no application protocol we offered");
        close_with(ConnectionError{ConnectionError::Kind::TransportError, 0x100u + kAlertNoApplicationProtocol,
                                   "no application protocol"},
                   now);
        return;
      }
      [[fallthrough]];
    default:
      fail_with_liberr(rv, now);
      return;
  }
}

void Session::handle_timeout(uint64_t now) {
  last_now_ = now;
  if (error_) return;
  wants_write_ = true;
  // Nothing has expired yet, so the timer fired early and there is nothing to handle.
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  // Idle and handshake timeouts end the connection without sending any close packet.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    terminate(ConnectionError{ConnectionError::Kind::TimedOut, 0, {}});
    return;
  }
  fail_with_liberr(rv, now);
}

uint64_t Session::next_deadline() const {
  // UINT64_MAX means no timer is needed.
  if (error_ || conn_ == nullptr) return UINT64_MAX;
  const uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // While the path is silent and datagrams are waiting, the owner must also wake for the next
  // probe datagram, which ngtcp2's own expiry does not cover.
  if (!tx_datagrams_.empty() && path_silent(last_now_)) return std::min(expiry, next_probe_datagram_);
  return expiry;
}

size_t Session::max_udp_payload() const { return ngtcp2_conn_get_max_tx_udp_payload_size(conn_); }

// ---------------------------------------------------------------------------
// closing

void Session::fail_with_liberr(int rv, uint64_t now) {
  // ngtcp2 maps its library error to the transport error code that the close then carries.
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  close_with(ConnectionError{ConnectionError::Kind::TransportError, ccerr.error_code, ngtcp2_strerror(rv)}, now);
}

void Session::close(uint64_t code, std::string_view reason) {
  if (error_) return;
  log::debug(kLog, "closing connection with code {}", code);
  // Application calls carry no timestamp, so the time of the last input is used.
  close_with(ConnectionError{ConnectionError::Kind::LocallyClosed, code, std::string(reason)}, last_now_);
}

// Builds the CONNECTION_CLOSE carrying `error` (a TLS alert, a transport error
// or an application close), queues it for the next write and ends the
// connection locally. Every protocol fault ends here.
void Session::close_with(ConnectionError error, uint64_t now) {
  if (error_) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  if (error.kind == ConnectionError::Kind::LocallyClosed) {
    // Application codes are QUIC varints, at most 2^62 - 1, so the mask keeps only the low 62 bits
    // of the code.
    ngtcp2_ccerr_set_application_error(&ccerr, error.code & ((uint64_t{1} << 62) - 1),
                                       reinterpret_cast<const uint8_t*>(error.reason.data()),
                                       error.reason.size());
  } else if (error.code >= 0x100 && error.code <= 0x1ff) {
    // Codes 0x100..0x1ff are sent as the TLS alert code - 0x100.
    ngtcp2_ccerr_set_tls_alert(&ccerr, static_cast<uint8_t>(error.code - 0x100), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_transport_error(&ccerr, error.code, nullptr, 0);
  }
  // In the closing or draining period a close has already been sent or must not be sent, so the
  // connection only ends locally.
  if (!ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    // The buffer is sized to the largest payload the path currently allows.
    std::vector<uint8_t> packet(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, packet.data(), packet.size(),
                                                        &ccerr, now);
    // The packet is kept, so every later packet from the peer can be answered with it through
    // write_close_answer.
    if (n > 0) {
      packet.resize(static_cast<size_t>(n));
      close_packet_ = std::move(packet);
      close_answer_due_ = true;
      wants_write_ = true;
    }
  }
  terminate(std::move(error));
}

// Ends the connection: the application sees the error from now on.
void Session::terminate(ConnectionError error) {
  if (error_) return;
  log::debug(kLog, "connection ended: {}", error.message());
  error_ = std::move(error);
  refresh_stream_losses();  // the last figure: nothing refreshes it after this
  // Queued datagrams and the sendable set are dropped, because write sends nothing but the close
  // from now on.
  tx_datagrams_.clear();
  tx_datagram_bytes_ = 0;
  sendable_.clear();
  emit(SessionEvent::Kind::Closed);
}

size_t Session::write_close_answer(std::span<uint8_t> out) {
  // Sent once per due flag. If `out` is too small, nothing is written and the answer stays due.
  if (!close_answer_due_ || close_packet_.empty() || out.size() < close_packet_.size()) return 0;
  close_answer_due_ = false;
  std::memcpy(out.data(), close_packet_.data(), close_packet_.size());
  stats_.packets_sent.fetch_add(1, std::memory_order_relaxed);
  return close_packet_.size();
}

// ---------------------------------------------------------------------------
// output

StreamState* Session::pick_stream(const std::set<int64_t>& skip) {
  // The highest priority wins; among equals, the stream scheduled longest ago (smallest
  // last_scheduled) wins, which gives round-robin.
  StreamState* best = nullptr;
  for (int64_t id : sendable_) {
    if (skip.count(id) != 0) continue;
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    StreamState* s = it->second.get();
    if (best == nullptr || s->priority > best->priority ||
        (s->priority == best->priority && s->last_scheduled < best->last_scheduled)) {
      best = s;
    }
  }
  return best;
}

size_t Session::write(uint64_t now, std::span<uint8_t> out) {
  last_now_ = now;
  wants_write_ = false;
  if (error_) return write_close_answer(out);
  // The packet must fit both the caller's buffer and the path's current maximum payload.
  const size_t max_udp = std::min(out.size(), max_udp_payload());
  std::set<int64_t> blocked;
  ngtcp2_pkt_info pi{};
  // Datagram sizes that fit no packet are dropped rather than retried forever.
  auto datagram_limit = max_datagram_size();

  // Each pass either returns a finished packet or continues: after NGTCP2_ERR_WRITE_MORE (the
  // frame was added, but the packet is still open for more), after a datagram is dropped, or after
  // a stream is blocked.
  for (;;) {
    if (error_) return write_close_answer(out);
    ngtcp2_ssize nwrite = 0;
    // Datagrams go first whenever the peer takes them and datagram_due allows it.
    if (!tx_datagrams_.empty() && datagram_limit && datagram_due(now)) {
      Bytes& d = tx_datagrams_.front();
      if (d.size() > *datagram_limit) {
        drop_front_datagram();
        continue;
      }
      int accepted = 0;
      ngtcp2_vec v{const_cast<uint8_t*>(d.data()), d.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, out.data(), max_udp, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, datagram_id_++, &v, 1, now);
      // A nonzero `accepted` means the datagram went into the packet, so it leaves the queue.
      if (accepted != 0) drop_front_datagram();
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        // An argument or state error drops the front datagram when it was not accepted, so the
        // loop cannot retry it forever.
        if (accepted == 0 && !tx_datagrams_.empty()) drop_front_datagram();
        continue;
      }
      if (nwrite < 0) {
        fail_with_liberr(static_cast<int>(nwrite), now);
        return write_close_answer(out);
      }
      if (nwrite == 0) return 0;  // congestion or pacing: the deadline brings us back
      stats_.packets_sent.fetch_add(1, std::memory_order_relaxed);
      return static_cast<size_t>(nwrite);
    }

    // Streams that failed earlier in this call are skipped, so each pass makes progress.
    StreamState* s = pick_stream(blocked);
    int64_t stream_id = -1;
    ngtcp2_vec vecs[kMaxVecs];
    size_t nvec = 0;
    uint64_t offered = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s != nullptr) {
      stream_id = s->id;
      // tx holds the unacknowledged chunks starting at tx_base, and only the bytes past tx_sent
      // are offered. For example, with tx_base 100, chunks of 50 and 50 and tx_sent 120, the first
      // chunk offers 30 bytes from its 20th byte, the second all 50, for 80 offered.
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
      // FIN is set only when every remaining byte up to tx_end is being offered.
      if (s->fin_requested && s->tx_sent + offered == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    // With no stream picked, stream_id -1 tells ngtcp2 to write only its own frames (ACKs,
    // control, retransmissions).
    nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, out.data(), max_udp, &ndatalen, flags, stream_id,
                                       nvec > 0 ? vecs : nullptr, nvec, now);
    // A non-negative ndatalen is the number of stream bytes taken, even when the packet is still
    // open (WRITE_MORE).
    if (s != nullptr && ndatalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(ndatalen);
      // FIN counts as sent only if every offered byte was taken along with it.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && static_cast<uint64_t>(ndatalen) == offered) {
        s->fin_sent = true;
      }
      // The tick moves this stream behind its peers of equal priority.
      s->last_scheduled = ++schedule_tick_;
      update_sendable(*s);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The stream is skipped for the rest of this call; update_sendable keeps it listed for
        // later writes.
        blocked.insert(stream_id);
        continue;
      }
      fail_with_liberr(static_cast<int>(nwrite), now);
      return write_close_answer(out);
    }
    // Zero means nothing can be sent now: nothing is pending, or congestion control or pacing
    // holds it back.
    if (nwrite == 0) return 0;
    stats_.packets_sent.fetch_add(1, std::memory_order_relaxed);
    return static_cast<size_t>(nwrite);
  }
}

// Called once the owner has drained write(); it paces the next packets and refreshes the published
// statistics.
void Session::end_writes(uint64_t now) {
  if (error_ || conn_ == nullptr) return;
  if (random_failed_) {
    close_with(ConnectionError{ConnectionError::Kind::TransportError, NGTCP2_INTERNAL_ERROR,
                               "the operating system's random source failed"},
               now);
    return;
  }
  // Paces the packets to come after the ones just written.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  update_stats();
}

void Session::update_stats() {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  stats_.cwnd.store(info.cwnd, std::memory_order_relaxed);
  stats_.rtt_ns.store(info.smoothed_rtt, std::memory_order_relaxed);
  // Each congestion event gives ssthresh a new value; UINT64_MAX, the value before any event, is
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
// were added up as they closed; open ones are read here and published as one
// figure for `stats()` on other threads. A stream's count only grows and
// moves into the closed total as it closes, so the figure never goes down.
void Session::refresh_stream_losses() {
  // Closed streams' losses were banked in on_stream_close; open streams are read from the
  // transport each time.
  uint64_t lost = closed_stream_packets_lost_;
  for (const auto& entry : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, entry.first);
  stats_.stream_packets_lost.store(lost, std::memory_order_relaxed);
}

Stats Session::stats() const {
  Stats s;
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
// streams

Result<std::optional<StreamPtr>, ConnectionError> Session::open_stream(bool bidi) {
  if (error_) return fail(*error_);
  // Before the handshake, an empty optional tells the caller to wait, as when streams are blocked;
  // StreamsAvailable follows the handshake.
  if (!established_) return std::optional<StreamPtr>{};
  int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  // The peer's stream limit is reached: on_extend_max_local_streams emits StreamsAvailable when it
  // grows.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<StreamPtr>{};
  if (rv != 0) return fail(ConnectionError{ConnectionError::Kind::TransportError, 0, ngtcp2_strerror(rv)});
  return std::optional<StreamPtr>(new_stream(id, false));
}

StreamPtr Session::accept_stream(bool bidi) {
  // Filled by on_stream_open with the streams the peer opened.
  auto& queue = bidi ? accept_bi_ : accept_uni_;
  if (queue.empty()) return nullptr;
  StreamPtr s = std::move(queue.front());
  queue.pop_front();
  return s;
}

StreamPtr Session::new_stream(int64_t id, bool remote) {
  auto s = std::make_shared<StreamState>(id);
  s->remote = remote;
  // streams_ shares ownership with the application's handles; on_stream_close removes the entry
  // here.
  streams_[id] = s;
  return s;
}

StreamPtr Session::find_stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::update_sendable(StreamState& s) {
  // A stream is listed for sending when it has unsent bytes or an unsent FIN, and nothing has shut
  // its send side or the connection.
  bool has_data = s.tx_sent < s.tx_end || (s.fin_requested && !s.fin_sent);
  if (has_data && !s.tx_reset && !s.tx_stopped && !s.transport_closed && !error_) {
    sendable_.insert(s.id);
  } else {
    sendable_.erase(s.id);
  }
}

Result<void, WriteError> Session::can_write(const StreamState& s) const {
  if (error_) return fail(WriteError{WriteError::Kind::ConnectionLost, 0, *error_});
  if (s.tx_stopped) return fail(WriteError{WriteError::Kind::Stopped, *s.tx_stopped, {}});
  // A default WriteError is ClosedStream.
  if (s.fin_requested || s.tx_reset || s.transport_closed) return fail(WriteError{});
  return {};
}

bool Session::send_buffer_full(const StreamState& s) const {
  // Counts every byte not yet acknowledged, sent or not; with tx empty it is never full, so one
  // chunk larger than the limit is still taken.
  return !s.tx.empty() && s.tx_end - s.tx_base >= transport_.send_buffer_per_stream;
}

void Session::write_stream(StreamState& s, Bytes chunk) {
  // An empty chunk would add nothing to send, so it is ignored.
  if (chunk.empty()) return;
  s.tx_end += chunk.size();
  s.tx.push_back(std::move(chunk));
  update_sendable(s);
  wants_write_ = true;
}

Result<void, WriteError> Session::finish_stream(StreamState& s) {
  if (auto ok = can_write(s); !ok) return ok;
  s.fin_requested = true;
  update_sendable(s);
  wants_write_ = true;
  return {};
}

void Session::reset_stream(StreamState& s, uint64_t code) {
  // Nothing is reset once the FIN was acknowledged, the stream was closed by the transport, or the
  // connection has ended.
  if (s.tx_reset || s.fin_acked || error_ || s.transport_closed) return;
  s.tx_reset = true;
  ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
  update_sendable(s);
  wants_write_ = true;
}

void Session::stop_stream(StreamState& s, uint64_t code) {
  if (s.rx_stopped) return;
  s.rx_stopped = true;
  // Unread bytes are discarded; they were never returned through consumed, so the connection
  // window gets them back below.
  size_t dropped = s.buffered_rx();
  s.rx.clear();
  s.rx_front_used = 0;
  if (!error_ && !s.transport_closed) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
    // Unread bytes no longer hold back the connection's flow control.
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    wants_write_ = true;
  }
  // The readable event wakes any reader waiting on the stream, so it sees rx_stopped.
  emit(SessionEvent::Kind::StreamReadable, s.id);
}

// Called after the application has read n bytes: both the stream window and the connection window
// grow by n.
void Session::consumed(StreamState& s, size_t n) {
  if (n == 0 || error_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  wants_write_ = true;
}

void Session::release_handle(StreamState& s) {
  // Only the last application handle to go returns the stream's credit.
  if (--s.app_handles > 0) return;
  maybe_return_credit(s);
}

// A stream the peer opened counts against its concurrency until the
// transport has closed it and the application has let go of it.
void Session::maybe_return_credit(StreamState& s) {
  // Credit returns once per stream, for peer-opened streams only, after both the transport close
  // and the release of the last handle.
  if (!s.remote || s.credit_returned || !s.transport_closed || s.app_handles > 0) return;
  s.credit_returned = true;
  bool uni = s.is_uni();
  Credit& credit = uni ? uni_credit_ : bidi_credit_;
  ++credit.released;
  if (!error_) {
    top_up(credit, uni);
    wants_write_ = true;
  }
}

void Session::top_up(Credit& credit, bool uni) {
  // For example, limit 100 with 3 released wants 103; with 100 granted, 3 more streams are
  // allowed. With the limit lowered to 50, 53 ≤ 103 grants nothing, and credit already granted
  // stays with the peer.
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

// Lowering the limit revokes no credit; it only slows future top-ups.
void Session::set_max_concurrent_uni_streams(uint64_t count) {
  uni_credit_.limit = count;
  if (error_) return;
  top_up(uni_credit_, true);
  wants_write_ = true;
}

// ---------------------------------------------------------------------------
// datagrams

std::optional<size_t> Session::max_datagram_size() const {
  // No datagrams before the handshake, or when the peer advertised a frame size of 0.
  if (conn_ == nullptr || !established_) return std::nullopt;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn_);
  if (params == nullptr || params->max_datagram_frame_size == 0) return std::nullopt;
  // Frame limit: type byte and length varint inside the peer's maximum frame size.
  uint64_t frame_max = params->max_datagram_frame_size;
  // Guards against underflow: a frame limit no larger than its own header allows 0 bytes.
  uint64_t by_frame = frame_max > 1 + var_int_size(frame_max) ? frame_max - 1 - var_int_size(frame_max) : 0;
  // Packet limit on the current path (1200 bytes until a larger size is
  // probed): short header (flags, connection ID, packet number), AEAD tag,
  // frame header. A datagram above it would never fit a packet.
  size_t udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  size_t dcid_len = 0;
  if (const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_)) dcid_len = dcid->datalen;
  // For example, a 1200-byte path and an 8-byte destination ID give overhead 1 + 8 + 4 + 16 + 3 =
  // 32, so a datagram can be at most 1168 bytes.
  size_t overhead = 1 + dcid_len + 4 + 16 + 3;
  uint64_t by_packet = udp > overhead ? udp - overhead : 0;
  return static_cast<size_t>(std::min(by_frame, by_packet));
}

// A silent path: nothing heard for several probe timeouts (and at least half
// a second) although packets are in flight, when a peer that is there would
// have acknowledged them long since. Through an outage the transport's loss
// probes back off to seconds apart, and datagrams sent into the outage fill
// the congestion window, so that after the path returns nothing may be sent
// until the next probe. So while the path is silent only the newest datagram
// is kept (what waited is stale voice by then), and one goes out every
// kSilentPathInterval within the window: the first to get through after the
// outage is acknowledged, the packets lost in it are declared lost, and
// sending resumes within that interval of the path's return.
constexpr uint64_t kSilentPathMinimum = 500 * NGTCP2_MILLISECONDS;
constexpr uint64_t kSilentPathInterval = 250 * NGTCP2_MILLISECONDS;

bool Session::path_silent(uint64_t now) const {
  // Checked for every datagram written: the cheap test first.
  if (!established_ || last_heard_ == 0 || now < last_heard_ + kSilentPathMinimum) return false;
  // The wait is the longer of 500 ms and three probe timeouts; for example, a PTO of 300 ms needs
  // 900 ms without hearing from the peer.
  if (now < last_heard_ + 3 * ngtcp2_conn_get_pto(conn_)) return false;
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  // Silence matters only while packets are in flight and unacknowledged.
  return info.bytes_in_flight > 0;
}

bool Session::datagram_due(uint64_t now) {
  if (!path_silent(now)) return true;
  while (tx_datagrams_.size() > 1) drop_front_datagram();
  // For example, a probe sent at time t sets the next one for t + 250 ms; calls in between return
  // false, and next_deadline wakes the owner at that time.
  if (now < next_probe_datagram_) return false;
  next_probe_datagram_ = now + kSilentPathInterval;
  return true;
}

void Session::drop_front_datagram() {
  // Keeps tx_datagram_bytes_ equal to the total size of the queued datagrams.
  tx_datagram_bytes_ -= tx_datagrams_.front().size();
  tx_datagrams_.pop_front();
}

Result<void, DatagramError> Session::send_datagram(Bytes payload) {
  if (error_) return fail(DatagramError{DatagramError::Kind::ConnectionLost, *error_});
  auto max = max_datagram_size();
  if (!max) return fail(DatagramError{DatagramError::Kind::UnsupportedByPeer, {}});
  // A payload that fits now may stop fitting later; write then drops it.
  if (payload.size() > *max) return fail(DatagramError{DatagramError::Kind::TooLarge, {}});
  // An unreliable queue: when full, the oldest datagrams make room.
  while (!tx_datagrams_.empty() && tx_datagram_bytes_ + payload.size() > transport_.datagram_send_buffer) {
    drop_front_datagram();
  }
  // Added after the eviction loop, so the total includes the new payload. A single payload larger
  // than the buffer is still queued, once the queue is empty.
  tx_datagram_bytes_ += payload.size();
  tx_datagrams_.push_back(std::move(payload));
  wants_write_ = true;
  return {};
}

std::optional<Bytes> Session::take_datagram() {
  if (rx_datagrams_.empty()) return std::nullopt;
  Bytes d = std::move(rx_datagrams_.front());
  rx_datagrams_.pop_front();
  // Keeps the receive byte count in step with the queue.
  rx_datagram_bytes_ -= d.size();
  return d;
}

// ---------------------------------------------------------------------------
// ngtcp2 callbacks

ngtcp2_conn* Session::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Session*>(ref->user_data)->conn_; }

// The callback cannot report an error, so on failure the output is zeroed and random_failed_ ends
// the connection afterwards.
void Session::on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx) {
  // The transport's own randomness (packet number skips, padding); a failure
  // is noticed after the call and ends the connection.
  auto* self = static_cast<Session*>(ctx->native_handle);
  if (self == nullptr || !self->random_bytes({dest, len})) std::memset(dest, 0, len);
}

int Session::on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* self = static_cast<Session*>(user);
  // Random IDs of the fixed length; the endpoint refuses to route one that
  // another connection already holds (2^-64 odds).
  if (cidlen != kLocalCidLength) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!self->random_bytes({cid->data, cidlen})) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Each new ID gets a random reset token of its own.
  if (!self->random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN})) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  ++self->local_cids_version_;
  return 0;
}

int Session::on_dcid_status(ngtcp2_conn*, ngtcp2_connection_id_status_type, uint64_t, const ngtcp2_cid*,
                            const uint8_t*, void* user) {
  // A change in destination ID status can change the active reset tokens, so readers of
  // reset_tokens() must look again.
  ++static_cast<Session*>(user)->reset_tokens_version_;
  return 0;
}

int Session::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid*, void* user) {
  ++static_cast<Session*>(user)->local_cids_version_;
  return 0;
}

int Session::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                                 void* user, void*) {
  auto* self = static_cast<Session*>(user);
  auto s = self->find_stream(id);
  if (!s) return 0;
  // The data is copied, because ngtcp2 owns the buffer only for this call. After stop_stream the
  // bytes are dropped, but FIN and the event still go through.
  if (len > 0 && !s->rx_stopped) s->rx.push_back(Bytes::copy_from(std::span<const uint8_t>(data, len)));
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->rx_fin = true;
  self->emit(SessionEvent::Kind::StreamReadable, id);
  return 0;
}

int Session::on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* self = static_cast<Session*>(user);
  auto s = self->find_stream(id);
  if (!s) return 0;
  // Chunks that end at or before offset + len are freed and tx_base moves past them. For example,
  // chunks of 10 and 10 from base 0 with an ack up to 15 free only the first, leaving tx_base at
  // 10.
  uint64_t acked = offset + len;
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  self->emit(SessionEvent::Kind::StreamWritable, id);
  return 0;
}

int Session::on_stream_open(ngtcp2_conn*, int64_t id, void* user) {
  auto* self = static_cast<Session*>(user);
  // Streams we open have bit 0 clear, and open_stream has already recorded them.
  if ((id & 0x1) == 0) return 0;  // our own
  auto s = self->new_stream(id, true);
  (s->is_uni() ? self->accept_uni_ : self->accept_bi_).push_back(s);
  self->emit(SessionEvent::Kind::StreamAccepted, id);
  return 0;
}

int Session::on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  auto* self = static_cast<Session*>(user);
  // The transport forgets the stream after this call: keep its losses.
  self->closed_stream_packets_lost_ += ngtcp2_conn_get_stream_loss_count(conn, id);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto s = it->second;
  self->streams_.erase(it);
  self->sendable_.erase(id);
  s->transport_closed = true;
  // The peer's code counts as a read reset only when reading had not ended another way and the
  // stream has a receive side; a local uni stream has none.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0 && !s->rx_fin && !s->rx_reset && !s->rx_stopped &&
      !(s->is_uni() && s->is_local())) {
    s->rx_reset = code;
  }
  // After this, reset_stream does nothing for the stream.
  if (s->fin_sent) s->fin_acked = true;
  self->emit(SessionEvent::Kind::StreamReadable, id);
  self->emit(SessionEvent::Kind::StreamWritable, id);
  // Peer credit comes back here if the application had already let go of the stream.
  self->maybe_return_credit(*s);
  return 0;
}

int Session::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* self = static_cast<Session*>(user);
  if (auto s = self->find_stream(id)) {
    s->rx_reset = code;
    self->emit(SessionEvent::Kind::StreamReadable, id);
  }
  return 0;
}

int Session::on_stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
  auto* self = static_cast<Session*>(user);
  if (auto s = self->find_stream(id)) {
    s->tx_stopped = code;
    self->update_sendable(*s);
    self->emit(SessionEvent::Kind::StreamWritable, id);
  }
  return 0;
}

// The peer allowed more data on a stream, so a blocked stream may be able to send again.
int Session::on_extend_max_stream_data(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
  static_cast<Session*>(user)->wants_write_ = true;
  return 0;
}

int Session::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Session*>(user);
  // Unread datagrams are bounded: the oldest give way.
  while (!self->rx_datagrams_.empty() && self->rx_datagram_bytes_ + len > self->transport_.datagram_receive_buffer) {
    self->rx_datagram_bytes_ -= self->rx_datagrams_.front().size();
    self->rx_datagrams_.pop_front();
  }
  self->rx_datagrams_.push_back(Bytes::copy_from(std::span<const uint8_t>(data, len)));
  self->rx_datagram_bytes_ += len;
  self->emit(SessionEvent::Kind::DatagramReceived);
  return 0;
}

// Only counted; lost datagrams are never resent.
int Session::on_lost_datagram(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<Session*>(user)->stats_.datagram_packets_lost.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Serves both stream directions: either kind of new credit wakes whoever is waiting to open a
// stream.
int Session::on_extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<Session*>(user)->emit(SessionEvent::Kind::StreamsAvailable);
  return 0;
}

int Session::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* self = static_cast<Session*>(user);
  // The server must have chosen one of the application protocols we offered.
  gnutls_datum_t alpn{};
  // Failing here makes ngtcp2_conn_read_pkt return NGTCP2_ERR_CALLBACK_FAILURE, and receive turns
  // that into the no-application-protocol close.
  if (self->alpn_required_ && (gnutls_alpn_get_selected_protocol(self->tls_, &alpn) != 0 || alpn.size == 0)) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  self->established_ = true;
  ++self->reset_tokens_version_;  // the server's transport parameters carry the first
  self->emit(SessionEvent::Kind::HandshakeCompleted);
  // open_stream refuses before established_, so waiters may try again now.
  self->emit(SessionEvent::Kind::StreamsAvailable);
  return 0;
}

int Session::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  // ngtcp2 matched the reset itself, so the connection ends without sending a close.
  static_cast<Session*>(user)->terminate(ConnectionError{ConnectionError::Kind::Reset, 0, {}});
  return 0;
}

}  // namespace vorn::quic
