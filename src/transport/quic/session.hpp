// The QUIC protocol of one client connection, with no I/O and no clock of its
// own: feed it received datagrams and the current time, ask it for packets to
// send and for the next moment it needs to be woken, and read what happened
// from its event queue. ngtcp2 runs the protocol and GnuTLS the TLS 1.3
// handshake; this class adds the streams' send and receive buffers, the
// datagram queues, the stream credit given to the peer and the statistics.
//
// The driver in connection.hpp owns the UDP socket, the timer and the clock
// and calls this object from one thread; only `stats()` may be read from
// others.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffer_chain.hpp"
#include "transport/quic/error.hpp"
#include "transport/quic/tls.hpp"
#include "common/result.hpp"

namespace vorn::quic {

// Transport settings. Defaults are the transport's own, except that the peer
// may open at most 20 unidirectional streams at once.
struct TransportConfig {
  uint64_t max_concurrent_uni_streams = 20;
  uint64_t max_concurrent_bidi_streams = 100;
  uint64_t stream_receive_window = 1'250'000;
  uint64_t receive_window = 16u << 20;
  uint64_t send_buffer_per_stream = 1u << 20;
  uint64_t max_datagram_frame_size = 65535;
  size_t datagram_receive_buffer = 1'250'000;
  size_t datagram_send_buffer = 1'048'576;
  std::chrono::milliseconds idle_timeout{30'000};
  // A quiet connection (a room where nobody speaks) sends a PING after this
  // long, so that only a dead path, not silence, reaches the idle timeout.
  // A PING restarts the idle timer when it is the first packet that asks
  // for an acknowledgement since the last one received: a dead path is seen
  // at most this long past the idle timeout, so it stays short.
  std::chrono::milliseconds keep_alive{5'000};
};

struct ClientConfig {
  tls::ClientConfig tls;
  TransportConfig transport;
};

struct Stats {
  uint64_t udp_tx_datagrams = 0;
  uint64_t udp_tx_bytes = 0;
  uint64_t udp_rx_datagrams = 0;
  uint64_t udp_rx_bytes = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_lost = 0;
  uint64_t congestion_window = 0;
  uint64_t congestion_events = 0;
  std::chrono::nanoseconds rtt{0};
};

// Why a connection could not even be started (bad address or configuration,
// or no randomness for its identifiers).
struct SetupError {
  enum class Kind { Connect, CipherSuite };
  Kind kind = Kind::Connect;
  std::string text;
  const std::string& message() const { return text; }
};

// Both ends of the connection's one network path.
struct Path {
  sockaddr_storage local{};
  socklen_t local_len = 0;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
};

// Something the application may want to react to. Stream events name the
// stream; the others leave it at -1.
struct SessionEvent {
  enum class Kind {
    HandshakeCompleted,
    StreamAccepted,    // the peer opened a stream: accept_stream() has it
    StreamReadable,    // data, end, reset or stop on the receive side
    StreamWritable,    // buffer space freed, acknowledged, stopped or closed
    StreamsAvailable,  // the peer grants more streams to open
    DatagramReceived,
    Closed,            // the connection ended: error() says why
  };
  Kind kind;
  int64_t stream_id = -1;
};

// One stream's buffers and state, shared with the application's handles.
struct StreamState {
  explicit StreamState(int64_t stream_id) : id(stream_id) {}

  int64_t id;
  // receive side
  std::deque<Bytes> rx;
  size_t rx_front_used = 0;
  bool rx_fin = false;
  std::optional<uint64_t> rx_reset;
  bool rx_stopped = false;
  // send side: chunks kept until acknowledged
  std::deque<Bytes> tx;
  uint64_t tx_base = 0;  // stream offset of tx.front()[0]
  uint64_t tx_sent = 0;  // next stream offset to hand to the transport
  uint64_t tx_end = 0;   // stream offset after the last buffered byte
  bool fin_requested = false;
  bool fin_sent = false;
  bool fin_acked = false;
  bool tx_reset = false;
  std::optional<uint64_t> tx_stopped;
  int32_t priority = 0;
  uint64_t last_scheduled = 0;
  // lifetime
  bool transport_closed = false;
  int app_handles = 0;
  bool remote = false;
  bool credit_returned = false;

  bool is_uni() const { return (id & 0x2) != 0; }
  bool is_local() const { return (id & 0x1) == 0; }  // client-initiated
  size_t buffered_rx() const;
};
using StreamPtr = std::shared_ptr<StreamState>;

class Session {
  struct Private {};

 public:
  // Every local connection ID has this many bytes: the shared socket of
  // endpoint.hpp routes packets to their connection by it.
  static constexpr size_t kLocalCidLength = 8;

  // The source of random bytes for connection IDs and tokens; false when it
  // failed (the connection then fails rather than use predictable bytes).
  using RandomSource = std::function<bool(std::span<uint8_t>)>;

  static Result<std::unique_ptr<Session>, SetupError> client(const Path& path, const std::string& server_name,
                                                             const ClientConfig& config, uint64_t now,
                                                             RandomSource random);

  Session(Private, const Path& path, const TransportConfig& transport, RandomSource random);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- the driver's side ----
  // A datagram from the peer's address.
  void receive(std::span<const uint8_t> datagram, uint64_t now);
  // Call at or after next_deadline().
  void handle_timeout(uint64_t now);
  // Writes the next packet into `out` (at least max_udp_payload() bytes) and
  // returns its size; 0 when nothing is to be sent now. Call end_writes()
  // after a run of writes.
  size_t write(uint64_t now, std::span<uint8_t> out);
  void end_writes(uint64_t now);
  // When the driver should call handle_timeout (or write again, for pacing);
  // UINT64_MAX for never.
  uint64_t next_deadline() const;
  // True when the application queued something since the last write run.
  bool wants_write() const { return wants_write_; }
  std::optional<SessionEvent> next_event();
  size_t max_udp_payload() const;
  // False once the connection has ended and nothing is left to answer: the
  // driver may close the socket.
  bool needs_socket() const { return !error_ || !close_packet_.empty(); }
  // Counts a datagram handed to or taken from the socket.
  void count_udp_rx(size_t bytes);
  void count_udp_tx(size_t bytes);
  // The local connection IDs in use; `local_cids_version()` changes whenever
  // this set does.
  std::vector<std::array<uint8_t, kLocalCidLength>> local_cids() const;
  uint64_t local_cids_version() const { return local_cids_version_; }
  // A packet that carries no local connection ID: when it ends with a reset
  // token the server gave for one of its connection IDs, it is a stateless
  // reset and the connection ends (true); otherwise nothing happens.
  bool receive_stateless_reset(std::span<const uint8_t> packet, uint64_t now);
  // The reset tokens of the server's connection IDs in use;
  // `reset_tokens_version()` changes whenever they may have.
  using ResetToken = std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;
  std::vector<ResetToken> reset_tokens() const;
  uint64_t reset_tokens_version() const { return reset_tokens_version_; }

  // ---- the application's side ----
  bool established() const { return established_; }
  const std::optional<ConnectionError>& error() const { return error_; }
  // Closes with a 62-bit application error code and reason bytes.
  void close(uint64_t code, std::string_view reason);

  // A new local stream; nothing while the handshake runs or the peer grants
  // no more (wait for StreamsAvailable).
  Result<std::optional<StreamPtr>, ConnectionError> open_stream(bool bidi);
  // The next stream the peer opened, if any.
  StreamPtr accept_stream(bool bidi);

  // Stream operations on states from open_stream or accept_stream.
  Result<void, WriteError> can_write(const StreamState& s) const;
  bool send_buffer_full(const StreamState& s) const;
  void write_stream(StreamState& s, Bytes chunk);
  Result<void, WriteError> finish_stream(StreamState& s);
  void reset_stream(StreamState& s, uint64_t code);
  void stop_stream(StreamState& s, uint64_t code);
  // The application took `n` bytes of the stream's receive buffer.
  void consumed(StreamState& s, size_t n);
  void add_handle(StreamState& s) { ++s.app_handles; }
  void release_handle(StreamState& s);

  // Queues one datagram; when the send queue is full the oldest make room.
  Result<void, DatagramError> send_datagram(Bytes payload);
  std::optional<Bytes> take_datagram();
  // The largest datagram payload that fits in one packet now; nothing when
  // the peer accepts no datagrams.
  std::optional<size_t> max_datagram_size() const;

  // How many unidirectional streams the peer may have open at once. Raising
  // takes effect at once; lowering takes effect as open streams close.
  void set_max_concurrent_uni_streams(uint64_t count);
  uint64_t max_concurrent_uni_streams() const { return uni_credit_.limit; }

  Stats stats() const;

 private:
  struct Credit {
    uint64_t limit = 0;     // concurrent streams the peer may have open
    uint64_t granted = 0;   // cumulative stream count granted (MAX_STREAMS)
    uint64_t released = 0;  // remote streams fully done
  };

  Result<void, SetupError> init(const std::string& server_name, const ClientConfig& config, uint64_t now);
  void emit(SessionEvent::Kind kind, int64_t stream_id = -1);
  void fail_with_liberr(int rv, uint64_t now);
  void close_with(ConnectionError error, uint64_t now);
  void terminate(ConnectionError error);
  size_t write_close_answer(std::span<uint8_t> out);
  StreamPtr new_stream(int64_t id, bool remote);
  StreamPtr find_stream(int64_t id) const;
  StreamState* pick_stream(const std::set<int64_t>& skip);
  void update_sendable(StreamState& s);
  void maybe_return_credit(StreamState& s);
  void top_up(Credit& credit, bool uni);
  void update_stats();
  void refresh_stream_losses();
  bool random_bytes(std::span<uint8_t> out);
  bool path_silent(uint64_t now) const;
  bool datagram_due(uint64_t now);
  void drop_front_datagram();

  // ngtcp2 callbacks
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                                 const uint8_t* data, size_t len, void* user, void* stream_user);
  static int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                                  void* stream_user);
  static int on_stream_open(ngtcp2_conn*, int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* user,
                             void* stream_user);
  static int on_stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void* stream_user);
  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t max, void* user, void* stream_user);
  static int on_recv_datagram(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t len, void* user);
  static int on_lost_datagram(ngtcp2_conn*, uint64_t id, void* user);
  static int on_extend_max_local_streams(ngtcp2_conn*, uint64_t max, void* user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int on_dcid_status(ngtcp2_conn*, ngtcp2_connection_id_status_type, uint64_t seq, const ngtcp2_cid* cid,
                            const uint8_t* token, void* user);
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* ctx);

  Path path_storage_;
  ngtcp2_path path_{};
  TransportConfig transport_;
  RandomSource random_;
  bool random_failed_ = false;
  bool alpn_required_ = false;

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;

  bool established_ = false;
  bool wants_write_ = true;
  std::optional<ConnectionError> error_;
  std::vector<uint8_t> close_packet_;
  bool close_answer_due_ = false;
  uint64_t local_cids_version_ = 0;
  uint64_t reset_tokens_version_ = 0;
  uint64_t last_now_ = 0;

  std::deque<SessionEvent> events_;
  uint32_t pending_kinds_ = 0;  // queued events without a stream, by kind
  std::map<int64_t, StreamPtr> streams_;
  std::set<int64_t> sendable_;
  uint64_t schedule_tick_ = 0;
  std::deque<StreamPtr> accept_bi_;
  std::deque<StreamPtr> accept_uni_;
  Credit bidi_credit_;
  Credit uni_credit_;

  std::deque<Bytes> rx_datagrams_;
  size_t rx_datagram_bytes_ = 0;
  std::deque<Bytes> tx_datagrams_;
  size_t tx_datagram_bytes_ = 0;
  uint64_t datagram_id_ = 0;
  // Silent path: see datagram_due().
  uint64_t last_heard_ = 0;
  uint64_t next_probe_datagram_ = 0;

  struct AtomicStats {
    std::atomic<uint64_t> udp_tx_datagrams{0}, udp_tx_bytes{0}, udp_rx_datagrams{0}, udp_rx_bytes{0},
        packets_sent{0}, datagram_packets_lost{0}, stream_packets_lost{0}, cwnd{0}, congestion_events{0},
        rtt_ns{0};
  } stats_;
  uint64_t last_ssthresh_ = UINT64_MAX;
  // Lost packets with stream data of streams the transport has closed.
  uint64_t closed_stream_packets_lost_ = 0;
};

}  // namespace vorn::quic
