// The driver of one client QUIC connection on an asio executor: it sends and
// receives through the UDP socket its io_context's connections share
// (endpoint.hpp), owns the timer and the clock, feeds the sans-IO Session
// (session.hpp) and turns the session's events into wake-ups of the
// coroutines waiting on the connection and its streams.
//
// Every method, and every method of the stream handles, must run on the
// connection's executor; `stats()` may be read from any thread. Dropping the
// last reference closes the connection with code 0.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffer_chain.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/error.hpp"
#include "transport/quic/event.hpp"
#include "transport/quic/session.hpp"
#include "transport/quic/stream.hpp"
#include "common/result.hpp"

namespace vorn::quic {

class Connection : public std::enable_shared_from_this<Connection> {
  struct Private {};

 public:
  // Starts a client connection through `endpoint` (of the calling
  // executor's io_context) to `remote`, with `server_name` for TLS. The
  // handshake runs in the background; await `handshake()` for its outcome.
  static Result<std::shared_ptr<Connection>, SetupError> connect(std::shared_ptr<Endpoint> endpoint,
                                                                 const asio::ip::udp::endpoint& remote,
                                                                 const std::string& server_name,
                                                                 const ClientConfig& config);

  Connection(Private, std::shared_ptr<Endpoint> endpoint, const asio::ip::udp::endpoint& remote,
             const std::string& server_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const asio::any_io_executor& executor() const { return executor_; }
  asio::ip::udp::endpoint local_address() const { return local_; }
  asio::ip::udp::endpoint remote_address() const { return remote_; }
  const std::string& server_name() const { return server_name_; }

  asio::awaitable<Result<void, ConnectionError>> handshake();
  bool established() const { return session_->established(); }

  asio::awaitable<Result<BiStream, ConnectionError>> open_bi();
  asio::awaitable<Result<SendStream, ConnectionError>> open_uni();
  asio::awaitable<Result<BiStream, ConnectionError>> accept_bi();
  asio::awaitable<Result<RecvStream, ConnectionError>> accept_uni();

  // Queues one datagram; when the send queue is full the oldest make room.
  Result<void, DatagramError> send_datagram(Bytes payload);
  asio::awaitable<Result<Bytes, ConnectionError>> read_datagram();
  // The largest datagram payload that fits in one packet now; nullopt when
  // the peer accepts no datagrams.
  std::optional<size_t> max_datagram_size() const { return session_->max_datagram_size(); }

  // Closes with a 62-bit application error code and reason bytes; the close
  // leaves at once.
  void close(uint64_t code, std::string_view reason);
  // Waits until the connection has ended and returns why.
  asio::awaitable<ConnectionError> closed();
  std::optional<ConnectionError> close_reason() const { return session_->error(); }

  // How many unidirectional streams the peer may have open at once. Raising
  // takes effect at once; lowering takes effect as open streams close.
  void set_max_concurrent_uni_streams(uint64_t count);
  uint64_t max_concurrent_uni_streams() const { return session_->max_concurrent_uni_streams(); }

  Stats stats() const { return session_->stats(); }
  // The reset tokens the server gave for its connection IDs in use.
  std::vector<Session::ResetToken> reset_tokens() const { return session_->reset_tokens(); }
  // The socket this connection shares with the others of its io_context.
  const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }

 private:
  friend class SendStream;
  friend class RecvStream;
  friend class Endpoint;

  // The endpoint's side. A datagram routed here by its connection ID; false
  // when it was not taken (from another address than the server's: a client
  // discards those, RFC 9000 section 9).
  bool receive_packet(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from, uint64_t now);
  // A datagram for no known connection ID from this connection's server.
  bool receive_stateless_reset(std::span<const uint8_t> datagram, uint64_t now);
  // After a batch of received datagrams.
  void flush_after_receive();
  // The socket takes packets again.
  void on_writable();
  // Routes the session's current local connection IDs here.
  void sync_routes();
  void leave_endpoint();

  Session& session() { return *session_; }
  StreamRef ref_for(const StreamPtr& state);
  // Hands the session's events to the waiting coroutines and schedules what
  // the session asks for next (packets, the timer, closing the socket).
  void after_session_call();
  asio::awaitable<Result<StreamPtr, ConnectionError>> open_stream(bool bidi);
  asio::awaitable<Result<StreamPtr, ConnectionError>> accept_stream(bool bidi);

  void schedule_write();
  void write_packets();
  void wait_writable();
  // False when the socket buffer is full (the packet is then kept).
  bool send_packet(std::span<const uint8_t> packet);
  void arm_timer();
  void on_timer(const std::error_code& ec);

  asio::any_io_executor executor_;
  std::shared_ptr<Endpoint> endpoint_;
  bool attached_ = false;  // routes and peer entry held at the endpoint
  std::vector<Endpoint::Cid> routed_;
  uint64_t routed_version_ = 0;
  // The session's reset tokens, kept so that the endpoint's check of a
  // packet for no known ID against every connection to its sender is cheap.
  std::vector<Session::ResetToken> reset_tokens_;
  uint64_t reset_tokens_version_ = 0;
  asio::steady_timer timer_;
  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  std::string server_name_;
  std::unique_ptr<Session> session_;

  bool write_scheduled_ = false;
  bool waiting_writable_ = false;
  std::vector<uint8_t> unsent_;  // a packet that met a full socket buffer
  std::chrono::steady_clock::time_point timer_deadline_ = std::chrono::steady_clock::time_point::max();

  std::map<int64_t, std::weak_ptr<StreamWaiters>> waiters_;
  Event handshake_event_;
  Event accept_event_;
  Event open_event_;
  Event datagram_event_;
  Event closed_event_;
};

}  // namespace vorn::quic
