/*
 * Sets up and runs a WebTransport session. connect() parses the URL and builds the path and the
 * QUIC connection. establish() then starts the client's control stream, awaits the CONNECT answer
 * and, only on 200, starts the background tasks. Those tasks hold the session weakly and the
 * connection strongly, and run in its task group, so closing or dropping the session cancels them.
 * Server-opened unidirectional streams are sorted by header: HTTP/3 ones are handled in place, and
 * WebTransport ones are queued in the shared Incoming for accept_uni().
 */
#include "transport/webtransport/session.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <vector>

#include "common/h3/constants.hpp"
#include "common/h3/frame.hpp"
#include "common/log.hpp"
#include "transport/quic/deadline.hpp"
#include "transport/webtransport/bi_streams.hpp"
#include "transport/webtransport/control_stream.hpp"
#include "transport/webtransport/frame_reader.hpp"

namespace vorn::webtransport {

namespace {

constexpr std::string_view kLog = "vorn::h3";

// Logs further frames on the session's request stream and closes the whole
// connection when that stream ends.
asio::awaitable<void> watch_request_stream(std::shared_ptr<quic::Connection> conn, quic::SendStream send,
                                           FrameReader<quic::RecvStream> reader) {
  // Only a successful frame keeps the loop going. A frame announced over the request-stream limits
  // closes with excessive load; a clean end or any other error falls through to a no-error close.
  // The send half stays owned by this task for its whole run.
  for (;;) {
    auto frame = co_await reader.read();
    if (!frame) {
      if (is_too_large(frame.error())) {
        log::warn(kLog, "{}", frame.error().message());
        conn->close(h3::kH3ExcessiveLoad, "frame too large on web transport session stream");
        co_return;
      }
      break;
    }
    if (!frame->has_value()) break;
    log::debug(kLog, "received additional data on web transport session stream");
  }
  conn->close(h3::kH3NoError, "webtransport session was closed");
  (void)send;
}

}  // namespace

Session::Session(Private, std::shared_ptr<quic::Connection> conn)
    : conn_(std::move(conn)), tasks_(conn_->executor()), incoming_(std::make_shared<Incoming>(conn_->executor())) {
  tracker_ = std::make_shared<OpenUniStreamTracker>(
      [weak = std::weak_ptr<quic::Connection>(conn_)](uint32_t n) {
        if (auto locked = weak.lock()) locked->set_max_concurrent_uni_streams(n);
      });
}

Session::~Session() {
  // The server learns at once that the session is gone.
  conn_->close(0, {});
  tasks_.cancel();
  // Waking the event lets a pending accept_uni() find the connection closed and return its reason;
  // that waiter's shared pointer keeps Incoming alive after the session.
  incoming_->ready.notify();
}

void Session::close(uint64_t code, std::string_view reason) {
  conn_->close(code, reason);
  tasks_.cancel();
  incoming_->ready.notify();
}

asio::awaitable<Result<std::shared_ptr<Session>, quic::ConnectError>> Session::connect(std::string url,
                                                                                      quic::ConnectOptions options,
                                                                                      quic::Resolver resolver,
                                                                                      quic::ConnectTiming timing) {
  // The deadline is fixed before any setup work, so establish() gets only what parsing and
  // quic_connect leave of timing.deadline.
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  auto parsed = quic::parse_server_url(url);
  if (!parsed) co_return fail(quic::ConnectError{quic::ConnectError::Kind::QuicConnect, "invalid server url", {}});
  auto uid = client_identifier();
  if (!uid) {
    co_return fail(quic::ConnectError{quic::ConnectError::Kind::QuicConnect,
                                      "the operating system's random source failed", {}});
  }
  auto path = build_path(parsed->path, *uid);
  if (!path) co_return fail(quic::ConnectError::invalid_path(parsed->path));
  auto config = quic::build_client_config(options.allow_invalid_certificates, options.allow_invalid_hostnames);
  if (!config) co_return fail(config.error());
  auto conn = co_await quic::quic_connect(parsed->host, parsed->port, std::move(config).value(), std::move(resolver),
                                          timing);
  if (!conn) co_return fail(conn.error());
  auto session = co_await establish(std::move(conn).value(), std::move(*path), deadline);
  if (!session) {
    // A timeout keeps its own connect error kind; every other request failure becomes a
    // WebTransport error carrying the request's message.
    if (session.error().kind == RequestError::Kind::TimedOut) co_return fail(quic::ConnectError::timed_out());
    co_return fail(quic::ConnectError{quic::ConnectError::Kind::WebTransport, session.error().message(), {}});
  }
  co_return std::move(session).value();
}

asio::awaitable<Result<std::shared_ptr<Session>, RequestError>> Session::establish(
    std::shared_ptr<quic::Connection> conn, std::string path, std::chrono::steady_clock::time_point deadline) {
  auto session = std::make_shared<Session>(Private{}, std::move(conn));
  session->tasks_.spawn(run_client_control_stream(session->conn_));
  auto answered = co_await quic::with_deadline(request(session, session->conn_, std::move(path)), deadline);
  // An empty outer result means the deadline passed; an inner error is the request's own failure.
  // Both close the connection with no error, which also cancels the control-stream task.
  if (!answered) {
    session->close(h3::kH3NoError, "");
    co_return fail(RequestError{RequestError::Kind::TimedOut, "timed out waiting for the session"});
  }
  if (!*answered) {
    session->close(h3::kH3NoError, "");
    co_return fail(std::move(*answered).error());
  }
  // session_id_ is set before the tasks below start; refuse_bidi_streams takes it by value at
  // spawn.
  session->session_id_ = **answered;
  std::weak_ptr<Session> weak = session;
  // Server-opened streams, the server's control stream among them, are accepted only from here on,
  // after the CONNECT has succeeded.
  session->tasks_.spawn(accept_loop(weak, session->conn_));
  session->tasks_.spawn(refuse_bidi_streams(session->conn_, session->session_id_, weak));
  co_return session;
}

// Sends the extended CONNECT on a new bidirectional stream and reads the
// response; on success the request stream is watched in the background.
asio::awaitable<Result<uint64_t, RequestError>> Session::request(std::weak_ptr<Session> weak,
                                                                std::shared_ptr<quic::Connection> conn,
                                                                std::string path) {
  auto opened = co_await conn->open_bi();
  if (!opened) co_return fail(RequestError{RequestError::Kind::Connection, opened.error().message()});
  quic::BiStream stream = std::move(opened).value();
  const uint64_t session_id = static_cast<uint64_t>(stream.send.id());

  std::vector<uint8_t> request;
  if (auto encoded = h3::Frame(h3::HeadersFrame{connect_request(path)}).encode(request); !encoded) {
    co_return fail(RequestError{RequestError::Kind::VarIntBoundsExceeded, encoded.error().message()});
  }
  auto sent = co_await stream.send.write_all(request);
  if (!sent) co_return fail(RequestError{RequestError::Kind::Send, sent.error().message()});

  // The reader is later handed to the request watcher; it reads nothing past the frame it returns,
  // so no byte after the HEADERS response is lost.
  FrameReader<quic::RecvStream> reader(std::move(stream.recv), h3::kRequestStreamFrameLimits);
  auto frame = co_await reader.read();
  if (!frame) {
    // When the read failed because the connection closed, the connection's reason is reported
    // instead of the frame error.
    if (auto closed = conn->close_reason()) {
      co_return fail(RequestError{RequestError::Kind::Connection, closed->message()});
    }
    co_return fail(RequestError{RequestError::Kind::Frame, frame.error().message()});
  }
  if (!frame->has_value()) {
    co_return fail(RequestError{RequestError::Kind::Frame, h3::FrameError::incomplete(1).message()});
  }
  // A first frame that is not HEADERS, or a HEADERS without a status, keeps "444" and ends as
  // Rejected with text "444" in quotes; a "404" answer gives "404" the same way.
  std::string status = "444";
  if (const auto* headers = (*frame)->get_if<h3::HeadersFrame>(); headers && headers->section.pseudo.status) {
    status = *headers->section.pseudo.status;
  }
  if (status == "501") {
    co_return fail(RequestError{RequestError::Kind::UnsupportedApiVersion, "server does not support api version"});
  }
  if (status != "200") co_return fail(RequestError{RequestError::Kind::Rejected, "\"" + status + "\""});

  auto self = weak.lock();
  if (!self) co_return fail(RequestError{RequestError::Kind::Connection, "closed"});
  self->tasks_.spawn(watch_request_stream(conn, std::move(stream.send), std::move(reader)));
  co_return session_id;
}

asio::awaitable<Result<quic::BiStream, OpenStreamError>> Session::open_bi(std::shared_ptr<quic::Connection> conn,
                                                                         uint64_t session_id) {
  auto opened = co_await conn->open_bi();
  if (!opened) co_return fail(OpenStreamError{opened.error().message()});
  quic::BiStream stream = std::move(opened).value();
  std::vector<uint8_t> header;
  if (auto encoded = h3::Frame(h3::WebTransportBidiStreamFrame{session_id}).encode(header); !encoded) {
    co_return fail(OpenStreamError{encoded.error().message()});
  }
  auto sent = co_await stream.send.write_all(header);
  if (!sent) co_return fail(OpenStreamError{sent.error().message()});
  co_return stream;
}

asio::awaitable<Result<quic::SendStream, OpenStreamError>> Session::open_uni(std::shared_ptr<quic::Connection> conn,
                                                                            uint64_t session_id) {
  auto opened = co_await conn->open_uni();
  if (!opened) co_return fail(OpenStreamError{opened.error().message()});
  quic::SendStream stream = std::move(opened).value();
  std::vector<uint8_t> header;
  if (auto a = write_var_int(h3::kStreamTypeWebTransport, header); !a) {
    co_return fail(OpenStreamError{a.error().message()});
  }
  if (auto b = write_var_int(session_id, header); !b) co_return fail(OpenStreamError{b.error().message()});
  auto sent = co_await stream.write_all(header);
  if (!sent) co_return fail(OpenStreamError{sent.error().message()});
  co_return stream;
}

asio::awaitable<Result<IncomingStream, quic::ConnectionError>> Session::accept_uni(
    std::shared_ptr<Incoming> incoming, std::shared_ptr<quic::Connection> conn) {
  for (;;) {
    // Queued streams are handed out before the close check, so streams that arrived before the
    // connection ended are still delivered.
    if (!incoming->streams.empty()) {
      IncomingStream stream = std::move(incoming->streams.front());
      incoming->streams.pop_front();
      co_return stream;
    }
    if (auto reason = conn->close_reason()) co_return fail(*reason);
    // After each wake the queue and the close reason are checked again; a wait that returns false
    // ends with a default connection error.
    bool woke = co_await incoming->ready.wait();
    if (!woke) co_return fail(quic::ConnectionError{});
  }
}

asio::awaitable<void> Session::accept_loop(std::weak_ptr<Session> weak, std::shared_ptr<quic::Connection> conn) {
  for (;;) {
    // The session is locked only after each accept, so this loop does not keep it alive while
    // waiting; a failed accept wakes accept_uni() waiters so they see the close.
    auto accepted = co_await conn->accept_uni();
    auto self = weak.lock();
    if (!self) co_return;
    if (!accepted) {
      self->incoming_->ready.notify();
      co_return;
    }
    self->tasks_.spawn(sort_uni_stream(weak, conn, std::move(accepted).value()));
  }
}

namespace {

struct StreamHeader {
  uint64_t type = 0;
  std::optional<uint64_t> session_id;  // WebTransport streams only
};

asio::awaitable<Result<StreamHeader, h3::VarIntReadError>> read_stream_header(quic::RecvStream& stream) {
  // read_var_int takes exactly the header's bytes, so the stream is passed on positioned at its
  // payload; only WebTransport streams carry a session ID after the type.
  auto type = co_await read_var_int(stream);
  if (!type) co_return fail(type.error());
  StreamHeader header{*type, std::nullopt};
  if (*type == h3::kStreamTypeWebTransport) {
    auto session = co_await read_var_int(stream);
    if (!session) co_return fail(session.error());
    header.session_id = *session;
  }
  co_return header;
}

}  // namespace

// Sorts one stream the server opened by its type: the HTTP/3 ones are
// handled here, WebTransport ones queued for accept_uni().
asio::awaitable<void> Session::sort_uni_stream(std::weak_ptr<Session> weak, std::shared_ptr<quic::Connection> conn,
                                               quic::RecvStream stream) {
  auto header = co_await quic::with_deadline(read_stream_header(stream),
                                             std::chrono::steady_clock::now() + kStreamHeaderTimeout);
  // An empty outer result is the timeout, which is logged; an inner error is a failed varint read.
  // Either stops the stream with the stream-creation code.
  if (!header || !*header) {
    if (!header) log::warn(kLog, "no stream header within {} s", kStreamHeaderTimeout.count());
    stream.stop(h3::kH3StreamCreationError);
    co_return;
  }
  // The session is locked only after the header arrives, so a stalled stream does not keep it
  // alive.
  auto self = weak.lock();
  if (!self) co_return;
  switch ((*header)->type) {
    case h3::kStreamTypeControl:
      if (self->control_seen_) {
        conn->close(h3::kH3StreamCreationError, "multiple control streams per connection");
        co_return;
      }
      self->control_seen_ = true;
      // The strong reference is dropped before the long-running read, so this task does not keep
      // the session alive for the connection's life.
      self.reset();
      co_await run_server_control_stream(conn, std::move(stream));
      co_return;
    case h3::kStreamTypePush:
      log::warn(kLog, "h3 push not implemented");
      stream.stop(h3::kH3StreamCreationError);
      co_return;
    case h3::kStreamTypeQpackEncoder:
    case h3::kStreamTypeQpackDecoder:
      self.reset();
      co_await keep_qpack_stream(std::move(stream));
      co_return;
    case h3::kStreamTypeWebTransport:
      break;
    default:
      log::warn(kLog, "unknown stream type 0x{:x}", (*header)->type);
      stream.stop(h3::kH3StreamCreationError);
      co_return;
  }
  // The session identifier is not compared with our own.
  auto tracker = self->tracker_;
  // accepted() counts the stream now. The deleter of tracked calls dropped() when its last copy is
  // destroyed, and it runs even though the pointer is null. It captures the tracker rather than
  // the session, so the count stays right after the session is gone.
  tracker->accepted();
  std::shared_ptr<void> tracked(nullptr, [tracker](void*) { tracker->dropped(); });
  self->incoming_->streams.push_back(IncomingStream{std::move(stream), std::move(tracked)});
  self->incoming_->ready.notify();
}

asio::awaitable<void> Session::refuse_bidi_streams(std::shared_ptr<quic::Connection> conn, uint64_t session_id,
                                                   std::weak_ptr<Session> weak) {
  for (;;) {
    auto accepted = co_await conn->accept_bi();
    // A failed accept ends the loop; each accepted stream is turned away in its own task with the
    // session ID fixed at spawn.
    if (!accepted) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->tasks_.spawn(turn_away(std::move(accepted).value(), session_id));
  }
}

}  // namespace vorn::webtransport
