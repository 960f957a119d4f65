/*
 * Accepts the server's unidirectional streams and sorts them by their leading type varint. A
 * single control stream is checked for SETTINGS with datagrams and then policed, QPACK streams are
 * held idle, and push and unknown types are stopped. WebTransport streams are counted, given their
 * first MessagePack object as a UniHello, and queued for UniStreamAcceptor::next. The acceptor
 * owns Shared, while the detached tasks hold it weakly and lock it only between waits.
 * OpenUniStreamTracker moves the connection's stream limit with the count of live WebTransport
 * streams.
 */
#include "common/h3/uni_streams.hpp"

#include "common/quic/asio.hpp"  // before any other asio user


#include "common/codec/reader.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/frame_reader.hpp"
#include "common/h3/request.hpp"
#include "common/log.hpp"

namespace vorn::h3 {

namespace {

constexpr std::string_view kLog = "vorn::h3";

// The server's control stream: SETTINGS first, with datagrams enabled, then
// nothing but reserved frames until the connection ends.
asio::awaitable<void> run_control_stream(std::shared_ptr<quic::Connection> conn, quic::RecvStream stream) {
  FrameReader<quic::RecvStream> reader(std::move(stream));
  auto first = co_await reader.read();
  const SettingsFrame* settings = nullptr;
  if (first && first->has_value()) settings = (*first)->get_if<SettingsFrame>();
  if (settings == nullptr) {
    conn->close(kH3SettingsError, "first frame must be a valid settings frame");
    co_return;
  }
  // Either datagram setting equal to 1 is enough; both absent or set to other values closes the
  // connection.
  if (settings->settings.h3_datagram != 1 && settings->settings.h3_datagram_draft4 != 1) {
    log::warn(kLog, "rejected connection because of invalid settings: h3_datagram={} h3_datagram_draft4={}",
              settings->settings.h3_datagram, settings->settings.h3_datagram_draft4);
    conn->close(kH3MissingSettings, "datagrams must be enabled");
    co_return;
  }
  for (;;) {
    auto frame = co_await reader.read();
    // A read that succeeds with no frame means the stream ended.
    if (frame && !frame->has_value()) {
      conn->close(kH3ClosedCriticalStream, "control stream closed");
      co_return;
    }
    if (frame) {
      if ((*frame)->is<ReservedFrame>()) continue;
      log::warn(kLog, "received unexpected {} in control stream", (*frame)->name());
      conn->close(kH3FrameUnexpected, "received forbidden frame in control stream");
      co_return;
    }
    // Errors that come after the connection already has a close reason end the task without a
    // second close.
    if (conn->close_reason()) co_return;
    const FrameReadError& e = frame.error();
    if (e.kind == FrameReadError::Kind::Frame && e.frame.kind == FrameError::Kind::UnknownFrame) {
      log::warn(kLog, "received unknown frame of type 0x{:02x} in control stream", e.frame.value);
      conn->close(kH3FrameUnexpected, "received unknown frame in control stream");
    } else {
      log::warn(kLog, "unexpected error in control: {}", e.message());
      conn->close(kH3FrameError, "unexpected error");
    }
    co_return;
  }
}

// QPACK streams are kept open and never read for content.
asio::awaitable<void> keep_open(quic::RecvStream stream) {
  // A single read: the stream stays alive while it waits, and an end or error simply releases it.
  auto chunk = co_await stream.read_chunk();
  if (chunk && chunk->has_value()) {
    log::warn(kLog, "received data on a stream, that was only kept open");
    stream.stop(kH3InternalError);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void OpenUniStreamTracker::accepted() {
  std::lock_guard lock(mutex_);
  ++open_;
  // Raises the limit by 10 once headroom is 10 or less: with limit 20, the tenth open stream gives
  // 20-10 = 10, so the limit becomes 30. The second test catches open_ passing limit_. The
  // callback runs under the mutex.
  if (limit_ - open_ <= 10 || open_ > limit_) {
    limit_ += 10;
    if (set_limit_) set_limit_(limit_);
  }
}

void OpenUniStreamTracker::dropped() {
  std::lock_guard lock(mutex_);
  if (open_ == 0) return;
  --open_;
  // Lowers by 20 only when headroom exceeds 29, so a raise is not undone by the next drop. With
  // limit 30, the last stream closing gives 30-0 = 30, and the limit falls to 10.
  if (limit_ - open_ > 29) {
    limit_ -= 20;
    if (set_limit_) set_limit_(limit_);
  }
}

uint32_t OpenUniStreamTracker::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

uint32_t OpenUniStreamTracker::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

asio::awaitable<Result<std::optional<Bytes>, codec::DecodeError>> MsgPackStreamReader::next() {
  for (;;) {
    // Buffered bytes are tried first, so objects already received come back without waiting on the
    // stream.
    auto object = decoder_.decode(chain_);
    if (!object) co_return fail(object.error());
    if (object->has_value()) co_return std::move(*object);
    auto chunk = co_await stream_.read_chunk();
    if (!chunk) co_return fail(codec::DecodeError{codec::DecodeError::Kind::Io, chunk.error().message()});
    if (!chunk->has_value()) {
      // End of stream is a clean end only between objects; leftover bytes of a partial object are
      // an error.
      if (chain_.empty()) co_return std::optional<Bytes>{};
      co_return fail(codec::DecodeError{codec::DecodeError::Kind::Io, "unexpected end of file"});
    }
    chain_.push(std::move(**chunk));
  }
}

// ---------------------------------------------------------------------------

struct UniStreamAcceptor::Shared {
  explicit Shared(const std::shared_ptr<quic::Connection>& c)
      : conn(c),
        ready(c->executor()),
        tracker(std::make_shared<OpenUniStreamTracker>([weak = std::weak_ptr<quic::Connection>(c)](uint32_t n) {
          // The callback holds the connection weakly, so the tracker never keeps it alive and does
          // nothing once it is gone.
          if (auto locked = weak.lock()) locked->set_max_concurrent_uni_streams(n);
        })) {}

  std::weak_ptr<quic::Connection> conn;
  quic::Event ready;
  std::deque<IncomingUniStream> queue;
  // Set by the first control stream; a second one closes the connection.
  bool control_seen = false;
  std::shared_ptr<OpenUniStreamTracker> tracker;
};

namespace {

asio::awaitable<void> handle_uni_stream(std::shared_ptr<quic::Connection> conn,
                                        std::weak_ptr<UniStreamAcceptor::Shared> weak, quic::RecvStream stream) {
  auto type = co_await read_var_int(stream);
  if (!type) co_return;
  auto shared = weak.lock();
  if (!shared) co_return;
  switch (*type) {
    case kStreamTypeControl: {
      if (shared->control_seen) {
        conn->close(kH3StreamCreationError, "multiple control streams per connection");
        co_return;
      }
      shared->control_seen = true;
      // Released before awaiting so this long-lived task does not keep Shared alive.
      shared.reset();
      co_await run_control_stream(conn, std::move(stream));
      co_return;
    }
    case kStreamTypePush:
      log::warn(kLog, "h3 push not implemented");
      stream.stop(kH3StreamCreationError);
      co_return;
    case kStreamTypeQpackEncoder:
    case kStreamTypeQpackDecoder:
      shared.reset();
      co_await keep_open(std::move(stream));
      co_return;
    case kStreamTypeWebTransport:
      break;
    default:
      log::warn(kLog, "unknown stream type 0x{:x}", *type);
      stream.stop(kH3StreamCreationError);
      co_return;
  }

  // The session identifier follows; it is not compared with our own.
  std::shared_ptr<OpenUniStreamTracker> tracker = shared->tracker;
  shared.reset();
  auto session = co_await read_var_int(stream);
  // Counted before the session id is checked. tracked's deleter runs dropped() when its last copy
  // dies, whether that is this frame on a failed hello or the queued IncomingUniStream later.
  tracker->accepted();
  std::shared_ptr<void> tracked(nullptr, [tracker](void*) { tracker->dropped(); });
  MsgPackStreamReader reader(std::move(stream));
  std::optional<codec::UniHello> hello;
  if (session) {
    auto object = co_await reader.next();
    if (object && object->has_value()) {
      auto decoded = codec::decode_uni_hello((*object)->span());
      if (decoded) hello = std::move(decoded).value();
    }
  }
  if (!hello) {
    log::warn(kLog, "reading hello for new uni stream failed");
    reader.stream().stop(kH3StreamCreationError);
    co_return;
  }
  // Relocked only to queue; if the acceptor is gone, the stream and its count are released here.
  shared = weak.lock();
  if (!shared) co_return;
  shared->queue.push_back(IncomingUniStream{std::move(*hello), std::move(reader), std::move(tracked)});
  shared->ready.notify();
}

asio::awaitable<void> accept_loop(std::shared_ptr<quic::Connection> conn, std::weak_ptr<UniStreamAcceptor::Shared> weak) {
  for (;;) {
    auto accepted = co_await conn->accept_uni();
    if (!accepted) {
      // A failed accept wakes a waiting next() so it can report the close reason.
      if (auto shared = weak.lock()) shared->ready.notify();
      co_return;
    }
    if (weak.expired()) co_return;
    asio::co_spawn(conn->executor(), handle_uni_stream(conn, weak, std::move(accepted).value()), asio::detached);
  }
}

}  // namespace

UniStreamAcceptor::UniStreamAcceptor(std::shared_ptr<quic::Connection> conn)
    : shared_(std::make_shared<Shared>(conn)) {
  asio::co_spawn(conn->executor(), accept_loop(conn, shared_), asio::detached);
}

// Clearing releases queued streams and their tracker counts at once, even if a pending next()
// still holds Shared.
UniStreamAcceptor::~UniStreamAcceptor() { shared_->queue.clear(); }

const OpenUniStreamTracker& UniStreamAcceptor::tracker() const { return *shared_->tracker; }

asio::awaitable<Result<IncomingUniStream, quic::ConnectionError>> UniStreamAcceptor::next() {
  // The local copy keeps Shared alive across the wait even if the acceptor is destroyed meanwhile.
  auto shared = shared_;
  for (;;) {
    if (!shared->queue.empty()) {
      IncomingUniStream stream = std::move(shared->queue.front());
      shared->queue.pop_front();
      co_return stream;
    }
    auto conn = shared->conn.lock();
    if (!conn) co_return fail(quic::ConnectionError{});
    if (auto reason = conn->close_reason()) co_return fail(*reason);
    // Not held during the wait, so a pending next() does not keep the connection alive.
    conn.reset();
    bool woke = co_await shared->ready.wait();
    if (!woke) co_return fail(quic::ConnectionError{});
  }
}

std::unique_ptr<UniStreamAcceptor> accept_uni_streams(std::shared_ptr<quic::Connection> conn) {
  return std::make_unique<UniStreamAcceptor>(std::move(conn));
}

asio::awaitable<Result<quic::SendStream, std::string>> open_webtransport_uni_stream(
    std::shared_ptr<quic::Connection> conn, uint64_t session_id) {
  auto opened = co_await conn->open_uni();
  if (!opened) co_return fail(opened.error().message());
  quic::SendStream stream = std::move(opened).value();
  // The header is the WebTransport stream type and then the session id, the same order
  // handle_uni_stream reads.
  std::vector<uint8_t> header;
  if (auto a = write_var_int(kStreamTypeWebTransport, header); !a) co_return fail(a.error().message());
  if (auto b = write_var_int(session_id, header); !b) co_return fail(b.error().message());
  auto sent = co_await stream.write_all(header);
  if (!sent) co_return fail(sent.error().message());
  co_return stream;
}

}  // namespace vorn::h3
