// A joined room session's two halves, as the connection pool hands them out:
// the reader yields everything the server sends (room events, datagrams,
// socket streams), the writer sends calls, datagrams and socket streams.
//
// Both halves live on the pool's thread: create, use and await them there.
// They may be dropped on any thread; the WebTransport session they share is
// released on the pool's executor, and the connection closes (code 0) when
// the last half is gone.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client_lib/flow_gate.hpp"
#include "client_lib/pool/pool_thread.hpp"
#include "common/buffer_chain.hpp"
#include "common/codec/messages.hpp"
#include "transport/quic/connect.hpp"
#include "transport/quic/connection.hpp"
#include "common/result.hpp"
#include "room_protocol/message_stream.hpp"
#include "transport/webtransport/session.hpp"

namespace vorn::client {

// Where a session opening connects.
struct ConnectionKey {
  std::string customer_id;  // the token's customer identifier
  std::string uri;          // "https://" and the media server's address
  quic::ConnectOptions options;
};

struct ConnectionPoolError {
  enum class Kind : uint8_t { Connect, OpenBiDi, InvalidServerHello, OpenRoomRejected, Closed };
  Kind kind = Kind::Closed;
  std::string text;  // the display text, complete
  const std::string& message() const { return text; }

  static ConnectionPoolError connect(std::string connect_error) { return {Kind::Connect, std::move(connect_error)}; }
  static ConnectionPoolError open_bidi(std::string open_error) { return {Kind::OpenBiDi, std::move(open_error)}; }
  static ConnectionPoolError invalid_server_hello(std::string error) {
    return {Kind::InvalidServerHello, std::move(error)};
  }
  static ConnectionPoolError open_room_rejected(std::string_view server_message) {
    return {Kind::OpenRoomRejected, "open room was rejected: " + std::string(server_message)};
  }
  static ConnectionPoolError closed() { return {Kind::Closed, "connection pool is closed"}; }
};

// One thing the server sent on a session.
struct SessionItem {
  struct ServerRpc {  // one MessagePack object from the room stream
    Bytes bytes;
  };
  struct RpcError {  // the room stream failed to read or decode; it is not polled again
    codec::DecodeError error;
  };
  struct Datagram {  // a session datagram, its session-id prefix included
    Bytes bytes;
  };
  struct UniStream {  // a socket stream the server opened, or why accepting ended
    Result<room::IncomingUniStream, quic::ConnectionError> stream;
  };
  struct Ended {};  // the connection closed, or every source has ended
  std::variant<ServerRpc, RpcError, Datagram, UniStream, Ended> value;
};

class SessionReader {
 public:
  // At most this many items of each source wait for next(); the room stream
  // and the socket streams then wait (QUIC flow control holds the server
  // back), datagrams make room by dropping the oldest.
  static constexpr size_t kMaxQueuedRpcs = 64;
  static constexpr size_t kMaxQueuedDatagrams = 256;
  static constexpr size_t kMaxQueuedStreams = 16;

  // Made on the session's thread. With `home`, the reader's state is
  // released on the pool's thread wherever the reader is dropped; without
  // it, drop the reader on the session's thread.
  SessionReader(std::shared_ptr<webtransport::Session> session, std::unique_ptr<room::MsgPackStreamReader> room_stream,
                std::shared_ptr<PoolThread> home = nullptr);
  ~SessionReader();
  SessionReader(SessionReader&&) noexcept;
  SessionReader& operator=(SessionReader&&) noexcept;

  // Waits on the three sources at once; on every wake-up polls them in
  // rotation from a random one, so none starves the others. Items received
  // before the connection closed are still handed out, then Ended. One
  // caller at a time, on the session's thread, with the reader kept alive
  // meanwhile; cancelling a waiting call loses no item.
  asio::awaitable<SessionItem> next();
  // Datagrams dropped because the queue was full.
  size_t dropped_datagrams() const;
  // While `gate` is held, next() hands out no room stream objects (the room
  // stream then waits, and flow control holds the server back); datagrams
  // and socket streams go on. A closed connection hands out what is left
  // whatever the gate says. Session's thread only.
  void set_rpc_gate(std::shared_ptr<FlowGate> gate);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Hands out WebTransport unidirectional streams of the session for reliable
// sockets, and watches each for being stopped by the peer.
class UniStreamPool {
 public:
  explicit UniStreamPool(std::weak_ptr<webtransport::Session> session) : session_(std::move(session)) {}
  asio::awaitable<Result<quic::SendStream, webtransport::OpenStreamError>> get();

 private:
  std::weak_ptr<webtransport::Session> session_;
};

class SessionWriter {
 public:
  // As for the reader: with `home` its state is released on the pool's thread.
  SessionWriter(std::string server_uri, std::shared_ptr<webtransport::Session> session, quic::SendStream room_stream,
                std::shared_ptr<PoolThread> home = nullptr);
  ~SessionWriter();
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  const std::string& server_uri() const { return server_uri_; }
  uint64_t session_id() const;

  // Encodes and sends one call on the room stream; whole messages go one at
  // a time (an asynchronous lock admits one sender). Keep the writer alive
  // while it runs, and do not cancel it midway: a message cut short breaks
  // the room stream.
  asio::awaitable<Result<void, codec::EncodeError>> send_rpc(const codec::Call& call);

  // One session datagram as it is (prefix included); false when it was not
  // sent (too large, connection gone). Pool thread only.
  bool send_datagram(Bytes datagram);
  std::optional<size_t> max_datagram_size() const;
  // Safe on any thread: the maximum datagram size as of the writer's
  // creation or its last datagram sent, whichever came later.
  std::optional<size_t> recent_max_datagram_size() const;
  quic::Stats connection_stats() const;
  UniStreamPool& uni_streams() { return uni_streams_; }
  // Runs `task` on the pool's thread, cancelled when the session ends. Pool
  // thread only; the task must not hold the writer strongly.
  void spawn(asio::awaitable<void> task);

  // Ends the session on our side: closes the connection at once with code 0,
  // so the server drops our peer now rather than at the idle timeout.
  void close();

  struct State;

 private:
  std::string server_uri_;
  std::unique_ptr<State> state_;
  UniStreamPool uni_streams_;
  std::atomic<size_t> recent_max_datagram_size_{0};  // 0: none
};

struct SessionHalves {
  SessionReader reader;
  std::shared_ptr<SessionWriter> writer;  // shared with the room's sockets
};

}  // namespace vorn::client
