// A WebTransport session over HTTP/3: it owns its QUIC connection and every
// background task started for it (the control streams, the watcher of the
// session's request stream, the sorting of server-opened streams), all under
// one cancellation scope. Dropping the session, or close(), cancels those
// tasks and closes the connection with a code the server sees.
//
// Create, use and drop it on the connection's executor.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/buffer_chain.hpp"
#include "transport/quic/connect.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/event.hpp"
#include "transport/quic/task_group.hpp"
#include "common/result.hpp"
#include "transport/webtransport/request.hpp"
#include "transport/webtransport/uni_streams.hpp"

namespace vorn::webtransport {

// A WebTransport stream the server opened, past its stream header.
struct IncomingStream {
  quic::RecvStream stream;
  std::shared_ptr<void> tracked;  // counts the stream as open until dropped
};

struct OpenStreamError {
  std::string text;
  const std::string& message() const { return text; }
};

class Session : public std::enable_shared_from_this<Session> {
  struct Private {};

 public:
  // How long the server has to send a stream's header (type and session ID).
  static constexpr std::chrono::seconds kStreamHeaderTimeout{10};

  // The whole setup: the QUIC connection (resolution and racing), the
  // HTTP/3 control streams and the WebTransport session, all within
  // `timing.deadline`.
  static asio::awaitable<Result<std::shared_ptr<Session>, quic::ConnectError>> connect(
      std::string url, quic::ConnectOptions options, quic::Resolver resolver = quic::system_resolver(),
      quic::ConnectTiming timing = {});

  // Opens the session on an established connection by `deadline`; the
  // session takes the connection over (a failure closes it).
  static asio::awaitable<Result<std::shared_ptr<Session>, RequestError>> establish(
      std::shared_ptr<quic::Connection> conn, std::string path, std::chrono::steady_clock::time_point deadline);

  Session(Private, std::shared_ptr<quic::Connection> conn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint64_t id() const { return session_id_; }
  quic::Connection& connection() { return *conn_; }
  const quic::Connection& connection() const { return *conn_; }
  const asio::any_io_executor& executor() const { return conn_->executor(); }

  // The awaitables below hold what they need, not the session: they may be
  // awaited by tasks that do not keep the session alive, and end with an
  // error once it is gone.
  // A bidirectional stream headed by the WebTransport signal.
  asio::awaitable<Result<quic::BiStream, OpenStreamError>> open_bi() { return open_bi(conn_, session_id_); }
  // A unidirectional stream headed by its type and the session ID.
  asio::awaitable<Result<quic::SendStream, OpenStreamError>> open_uni() { return open_uni(conn_, session_id_); }
  // The next WebTransport stream the server opened, or the connection's
  // error once it ended.
  asio::awaitable<Result<IncomingStream, quic::ConnectionError>> accept_uni() { return accept_uni(incoming_, conn_); }
  const OpenUniStreamTracker& tracker() const { return *tracker_; }

  Result<void, quic::DatagramError> send_datagram(Bytes payload) { return conn_->send_datagram(std::move(payload)); }
  asio::awaitable<Result<Bytes, quic::ConnectionError>> read_datagram() { return conn_->read_datagram(); }
  std::optional<size_t> max_datagram_size() const { return conn_->max_datagram_size(); }
  quic::Stats stats() const { return conn_->stats(); }

  // Closes the connection with an application code and reason, and cancels
  // every task of the session.
  void close(uint64_t code, std::string_view reason);
  asio::awaitable<quic::ConnectionError> closed() { return conn_->closed(); }
  std::optional<quic::ConnectionError> close_reason() const { return conn_->close_reason(); }

  // Runs `task` under the session's cancellation scope: it is cancelled when
  // the session closes or goes. The task must not hold the session strongly.
  void spawn(asio::awaitable<void> task) { tasks_.spawn(std::move(task)); }
  size_t running_tasks() const { return tasks_.running(); }

 private:
  // Queued WebTransport streams, shared with the tasks that fill and empty it.
  struct Incoming {
    explicit Incoming(const asio::any_io_executor& ex) : ready(ex) {}
    std::deque<IncomingStream> streams;
    quic::Event ready;
  };

  static asio::awaitable<Result<quic::BiStream, OpenStreamError>> open_bi(std::shared_ptr<quic::Connection> conn,
                                                                          uint64_t session_id);
  static asio::awaitable<Result<quic::SendStream, OpenStreamError>> open_uni(std::shared_ptr<quic::Connection> conn,
                                                                             uint64_t session_id);
  static asio::awaitable<Result<IncomingStream, quic::ConnectionError>> accept_uni(
      std::shared_ptr<Incoming> incoming, std::shared_ptr<quic::Connection> conn);
  static asio::awaitable<Result<uint64_t, RequestError>> request(std::weak_ptr<Session> weak,
                                                                 std::shared_ptr<quic::Connection> conn,
                                                                 std::string path);
  static asio::awaitable<void> accept_loop(std::weak_ptr<Session> weak, std::shared_ptr<quic::Connection> conn);
  static asio::awaitable<void> sort_uni_stream(std::weak_ptr<Session> weak, std::shared_ptr<quic::Connection> conn,
                                               quic::RecvStream stream);
  static asio::awaitable<void> refuse_bidi_streams(std::shared_ptr<quic::Connection> conn, uint64_t session_id,
                                                   std::weak_ptr<Session> weak);

  std::shared_ptr<quic::Connection> conn_;
  quic::TaskGroup tasks_;
  uint64_t session_id_ = 0;
  std::shared_ptr<OpenUniStreamTracker> tracker_;
  bool control_seen_ = false;
  std::shared_ptr<Incoming> incoming_;
};

}  // namespace vorn::webtransport
