// A QUIC client connection on ngtcp2 with TLS 1.3 from GnuTLS, driven on one
// asio executor. The protocol side (feed datagrams and time in, take packets
// out, ask when to wake) is kept apart from the small driver that owns the
// UDP socket and the timer.
//
// Every method, and every method of the stream handles, must run on the
// connection's executor; `stats()` may be read from any thread.
#pragma once

#include "common/quic/asio.hpp"  // before any other asio user
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/quic/error.hpp"
#include "common/quic/event.hpp"
#include "common/result.hpp"
#include "common/tls.hpp"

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

// Why a connection could not even be started (bad address or configuration).
struct SetupError {
  enum class Kind { Connect, CipherSuite };
  Kind kind = Kind::Connect;
  std::string text;
  const std::string& message() const { return text; }
};

class Connection;

namespace detail {

struct StreamState {
  StreamState(const asio::any_io_executor& ex, int64_t stream_id) : id(stream_id), rx_event(ex), tx_event(ex) {}

  int64_t id;
  // receive side
  std::deque<Bytes> rx;
  size_t rx_front_used = 0;
  bool rx_fin = false;
  std::optional<uint64_t> rx_reset;
  bool rx_stopped = false;
  Event rx_event;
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
  Event tx_event;
  // lifetime
  bool transport_closed = false;
  int app_handles = 0;
  bool remote = false;
  bool credit_returned = false;
};

}  // namespace detail

// The sending half of a stream.
class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> state);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  bool valid() const { return state_ != nullptr; }
  int64_t id() const;
  // Queues all bytes, waiting while the stream's send buffer is full.
  asio::awaitable<Result<void, WriteError>> write_all(std::span<const uint8_t> data);
  asio::awaitable<Result<void, WriteError>> write_chunk(Bytes chunk);
  // Larger values are sent first; equal values share the connection in turn.
  void set_priority(int32_t priority);
  int32_t priority() const;
  // Ends the stream after the queued bytes.
  Result<void, WriteError> finish();
  void reset(uint64_t code);
  // Waits until the peer stops the stream (its code) or every byte including
  // the end was acknowledged (nullopt); fails when the connection ends first.
  asio::awaitable<Result<std::optional<uint64_t>, WriteError>> stopped();

 private:
  void release();
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a stream.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> state);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  bool valid() const { return state_ != nullptr; }
  int64_t id() const;
  // The next chunk of at most `max` bytes, or nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<Bytes>, ReadError>> read_chunk(size_t max = SIZE_MAX);
  // Fills `out` up to its size; nullopt at the end of the stream.
  asio::awaitable<Result<std::optional<size_t>, ReadError>> read(std::span<uint8_t> out);
  // Fills `out` completely; the end of the stream first is FinishedEarly.
  asio::awaitable<Result<void, ReadError>> read_exact(std::span<uint8_t> out);
  void stop(uint64_t code);
  // True once the end of the stream was read.
  bool finished() const;

 private:
  void release();
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::StreamState> state_;
  bool seen_end_ = false;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection : public std::enable_shared_from_this<Connection> {
  struct Private {};

 public:
  // Starts a client connection over `socket` (already bound) to `remote`,
  // with `server_name` for TLS. The handshake runs in the background; await
  // `handshake()` for its outcome.
  static Result<std::shared_ptr<Connection>, SetupError> connect(asio::ip::udp::socket socket,
                                                                 const asio::ip::udp::endpoint& remote,
                                                                 const std::string& server_name,
                                                                 const ClientConfig& config);

  Connection(Private, asio::ip::udp::socket socket, const asio::ip::udp::endpoint& remote,
             const std::string& server_name, const ClientConfig& config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  asio::ip::udp::endpoint local_address() const { return local_; }
  asio::ip::udp::endpoint remote_address() const { return remote_; }
  const std::string& server_name() const { return server_name_; }

  asio::awaitable<Result<void, ConnectionError>> handshake();
  bool established() const { return established_; }

  asio::awaitable<Result<BiStream, ConnectionError>> open_bi();
  asio::awaitable<Result<SendStream, ConnectionError>> open_uni();
  asio::awaitable<Result<BiStream, ConnectionError>> accept_bi();
  asio::awaitable<Result<RecvStream, ConnectionError>> accept_uni();

  // Queues one datagram; when the send queue is full the oldest make room.
  Result<void, DatagramError> send_datagram(Bytes payload);
  asio::awaitable<Result<Bytes, ConnectionError>> read_datagram();
  // The largest datagram payload that fits in one packet now; nullopt when
  // the peer accepts no datagrams.
  std::optional<size_t> max_datagram_size() const;

  // Closes with a 62-bit application error code and reason bytes.
  void close(uint64_t code, std::string_view reason);
  // Waits until the connection has ended and returns why.
  asio::awaitable<ConnectionError> closed();
  std::optional<ConnectionError> close_reason() const { return error_; }

  // How many unidirectional streams the peer may have open at once. Raising
  // takes effect at once; lowering takes effect as open streams close.
  void set_max_concurrent_uni_streams(uint64_t count);
  uint64_t max_concurrent_uni_streams() const { return uni_credit_.limit; }

  Stats stats() const;

 private:
  friend class SendStream;
  friend class RecvStream;
  using StatePtr = std::shared_ptr<detail::StreamState>;

  struct Credit {
    uint64_t limit = 0;     // concurrent streams the peer may have open
    uint64_t granted = 0;   // cumulative stream count granted (MAX_STREAMS)
    uint64_t released = 0;  // remote streams fully done
  };

  Result<void, SetupError> init(const ClientConfig& config);

  // protocol side
  void handle_packet(std::span<const uint8_t> packet, uint64_t now);
  void handle_timeout(uint64_t now);
  void write_packets();
  void fail_with_liberr(int rv);
  void close_with_error(ConnectionError error);
  void terminate(ConnectionError error);
  // The next stream ID of a kind, waiting for the handshake or for stream credit.
  asio::awaitable<Result<int64_t, ConnectionError>> open_stream_id(bool bidi);
  StatePtr new_stream(int64_t id, bool remote);
  StatePtr find_stream(int64_t id) const;
  detail::StreamState* pick_stream(const std::set<int64_t>& skip);
  void update_sendable(detail::StreamState& s);
  void consumed(detail::StreamState& s, size_t n);
  void release_handle(detail::StreamState& s);
  void maybe_return_credit(detail::StreamState& s);
  void top_up(Credit& credit, bool uni);
  void update_stats();
  void refresh_stream_losses();

  // driver side
  void start_receive();
  void on_receive(const std::error_code& ec, size_t n);
  void send_packet(std::span<const uint8_t> packet);
  void schedule_write();
  void arm_timer();
  void on_timer(const std::error_code& ec);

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
  static void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);

  asio::any_io_executor executor_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  asio::ip::udp::endpoint rx_from_;
  std::string server_name_;
  TransportConfig transport_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_path path_{};
  sockaddr_storage local_sa_{};
  sockaddr_storage remote_sa_{};

  bool established_ = false;
  std::optional<ConnectionError> error_;
  std::vector<uint8_t> close_packet_;
  bool write_scheduled_ = false;
  std::chrono::steady_clock::time_point timer_deadline_ = std::chrono::steady_clock::time_point::max();
  std::vector<uint8_t> rx_buf_;
  std::vector<uint8_t> tx_buf_;
  std::set<uint8_t> used_cids_;

  std::map<int64_t, StatePtr> streams_;
  std::set<int64_t> sendable_;
  uint64_t schedule_tick_ = 0;
  std::deque<StatePtr> accept_bi_;
  std::deque<StatePtr> accept_uni_;
  Credit bidi_credit_;
  Credit uni_credit_;

  std::deque<Bytes> rx_datagrams_;
  size_t rx_datagram_bytes_ = 0;
  std::deque<Bytes> tx_datagrams_;
  size_t tx_datagram_bytes_ = 0;
  uint64_t datagram_id_ = 0;

  Event handshake_event_;
  Event accept_event_;
  Event open_event_;
  Event datagram_event_;
  Event closed_event_;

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
