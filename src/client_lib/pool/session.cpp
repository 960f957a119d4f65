/*
 * Buffers what the server sends on one WebTransport session and hands it out, and sends calls and
 * datagrams on it. The reader's constructor spawns three pump coroutines on the session: one for
 * the room stream, one for datagrams and one for incoming unidirectional streams. Each fills the
 * shared Inbox and notifies its wake event, and next() takes from the Inbox in rotation. The pumps
 * hold the Inbox rather than the reader, so the reader's State destructor marks it dropped and
 * wakes every waiter to end them. Both halves give their State to release_state, which disposes it
 * on the home PoolThread when one is set.
 */
#include "client_lib/pool/session.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <deque>
#include <random>

#include "client_lib/pool/async_lock.hpp"
#include "common/codec/writer.hpp"
#include "transport/quic/event.hpp"
#include "common/random.hpp"

namespace vorn::client {

namespace {

// What the source pumps have received and next() has not handed out yet.
// Shared by the reader and its pumps; pool thread only.
struct Inbox {
  // All three events are bound to the session's executor, the one the pumps and next() run on.
  explicit Inbox(const asio::any_io_executor& ex) : wake(ex), rpc_space(ex), stream_space(ex) {}

  quic::Event wake;          // an item arrived or a source ended
  quic::Event rpc_space;     // next() took a room stream object
  quic::Event stream_space;  // next() took a socket stream

  std::deque<Bytes> rpcs;
  std::optional<codec::DecodeError> rpc_error;
  bool rpcs_ended = false;

  std::deque<Bytes> datagrams;
  size_t dropped_datagrams = 0;
  bool datagrams_ended = false;

  std::deque<Result<room::IncomingUniStream, quic::ConnectionError>> streams;
  bool streams_ended = false;

  bool closed = false;   // the connection has closed
  bool dropped = false;  // the reader is gone: the pumps stop
  // While this gate is held, take() skips the room stream source entirely.
  std::shared_ptr<FlowGate> rpc_gate;

  // A closed connection overrides the gate, so room stream objects queued before the close are
  // still handed out.
  bool rpcs_held() const { return rpc_gate && rpc_gate->held() && !closed; }
  // Seeded once per reader in the constructor; only picks which source next() polls first.
  std::minstd_rand random;
};

// Falls back to the steady clock's tick count when random_value yields nothing.
uint32_t random_seed() {
  if (auto seed = random_value<uint32_t>()) return *seed;
  return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// True when the connection object is already gone or it has a close reason.
bool connection_closed(const std::weak_ptr<quic::Connection>& weak) {
  auto conn = weak.lock();
  return !conn || conn->close_reason().has_value();
}

// Waits while `queue` holds `limit` items; false when the reader is gone
// (or the wait was cancelled) and the pump should end.
template <typename Queue>
asio::awaitable<bool> has_room(std::shared_ptr<Inbox> inbox, const Queue& queue, size_t limit, quic::Event& space) {
  // Loops because one wake-up may come while the queue is still full; a wait that ends false means
  // cancellation.
  while (queue.size() >= limit && !inbox->dropped) {
    const bool woke = co_await space.wait();
    if (!woke) co_return false;
  }
  co_return !inbox->dropped;
}

asio::awaitable<void> pump_room_stream(std::shared_ptr<Inbox> inbox, std::unique_ptr<room::MsgPackStreamReader> reader,
                                       std::weak_ptr<quic::Connection> conn) {
  for (;;) {
    // Back-pressure: with 64 objects queued the pump stops reading, so QUIC flow control holds the
    // server back.
    const bool room = co_await has_room(inbox, inbox->rpcs, SessionReader::kMaxQueuedRpcs, inbox->rpc_space);
    if (!room) co_return;
    auto object = co_await reader->next();
    // Checked after every await, because the reader may have been dropped while this pump was
    // suspended.
    if (inbox->dropped) co_return;
    // A successful read holding no object is a clean end of the stream: it sets rpcs_ended without
    // an error. A failed read while the connection is still open becomes rpc_error.
    if (object && object->has_value()) {
      inbox->rpcs.push_back(std::move(**object));
      inbox->wake.notify();
      continue;
    }
    // A read failing because the connection went is the connection's end,
    // not an error of the room stream.
    if (connection_closed(conn)) {
      inbox->closed = true;
    } else if (!object) {
      inbox->rpc_error = std::move(object).error();
    }
    inbox->rpcs_ended = true;
    inbox->wake.notify();
    co_return;
  }
}

asio::awaitable<void> pump_datagrams(std::shared_ptr<Inbox> inbox, std::weak_ptr<webtransport::Session> weak) {
  for (;;) {
    // The session is locked only to start the read and released before awaiting, so a waiting pump
    // does not keep the session alive.
    auto session = weak.lock();
    if (!session) co_return;
    auto reading = session->read_datagram();
    session.reset();
    auto datagram = co_await std::move(reading);
    if (inbox->dropped) co_return;
    if (!datagram) {
      // Reading datagrams fails only once the connection has ended.
      inbox->closed = true;
      inbox->datagrams_ended = true;
      inbox->wake.notify();
      co_return;
    }
    // Example: with 256 datagrams queued, the 257th evicts the oldest and dropped_datagrams goes
    // from 0 to 1.
    if (inbox->datagrams.size() >= SessionReader::kMaxQueuedDatagrams) {
      inbox->datagrams.pop_front();
      ++inbox->dropped_datagrams;
    }
    inbox->datagrams.push_back(std::move(datagram).value());
    inbox->wake.notify();
  }
}

asio::awaitable<void> pump_uni_streams(std::shared_ptr<Inbox> inbox, std::unique_ptr<room::UniStreamAcceptor> acceptor,
                                       std::weak_ptr<quic::Connection> conn) {
  for (;;) {
    const bool room =
        co_await has_room(inbox, inbox->streams, SessionReader::kMaxQueuedStreams, inbox->stream_space);
    if (!room) co_return;
    auto stream = co_await acceptor->next();
    if (inbox->dropped) co_return;
    // An end while the connection is still open is queued as its error Result, so next() can
    // report why accepting stopped; after a close only `closed` is set.
    const bool ended = !stream;
    if (ended && connection_closed(conn)) {
      inbox->closed = true;
    } else {
      inbox->streams.push_back(std::move(stream));
    }
    if (ended) inbox->streams_ended = true;
    inbox->wake.notify();
    if (ended) co_return;
  }
}

// Takes the next item of one source, if it has one.
std::optional<SessionItem> take(Inbox& inbox, int source) {
  // Source 0 is the room stream, 1 is datagrams, and any other value is socket streams.
  switch (source) {
    case 0:
      if (inbox.rpcs_held()) return std::nullopt;
      if (!inbox.rpcs.empty()) {
        SessionItem item{SessionItem::ServerRpc{std::move(inbox.rpcs.front())}};
        inbox.rpcs.pop_front();
        // Frees one slot, so a pump waiting in has_room can read again.
        inbox.rpc_space.notify();
        return item;
      }
      // The error comes only after every queued object and is cleared once handed out, so it is
      // reported a single time.
      if (inbox.rpc_error) {
        SessionItem item{SessionItem::RpcError{std::move(*inbox.rpc_error)}};
        inbox.rpc_error.reset();
        return item;
      }
      return std::nullopt;
    case 1:
      if (!inbox.datagrams.empty()) {
        SessionItem item{SessionItem::Datagram{std::move(inbox.datagrams.front())}};
        inbox.datagrams.pop_front();
        return item;
      }
      return std::nullopt;
    default:
      if (!inbox.streams.empty()) {
        SessionItem item{SessionItem::UniStream{std::move(inbox.streams.front())}};
        inbox.streams.pop_front();
        inbox.stream_space.notify();
        return item;
      }
      return std::nullopt;
  }
}

// Releases a half's state where its session lives.
template <typename State>
void release_state(std::unique_ptr<State> state) {
  // Without a home the state is destroyed here, on the caller's thread, when `state` goes out of
  // scope.
  if (!state) return;
  auto home = state->home;
  if (!home) return;  // dropped in place
  home->dispose(std::shared_ptr<State>(std::move(state)));
}

}  // namespace

// ---------------------------------------------------------------------------

struct SessionReader::State {
  State(std::shared_ptr<webtransport::Session> s, std::shared_ptr<PoolThread> h)
      : session(std::move(s)), home(std::move(h)), inbox(std::make_shared<Inbox>(session->executor())) {}
  // Clears the queues and notifies all three events, so any suspended pump or next() resumes, sees
  // `dropped` and returns.
  ~State() {
    inbox->dropped = true;
    inbox->rpcs.clear();
    inbox->datagrams.clear();
    inbox->streams.clear();
    inbox->wake.notify();
    inbox->rpc_space.notify();
    inbox->stream_space.notify();
  }

  std::shared_ptr<webtransport::Session> session;
  std::shared_ptr<PoolThread> home;
  std::shared_ptr<Inbox> inbox;
};

SessionReader::SessionReader(std::shared_ptr<webtransport::Session> session,
                             std::unique_ptr<room::MsgPackStreamReader> room_stream, std::shared_ptr<PoolThread> home)
    : state_(std::make_unique<State>(std::move(session), std::move(home))) {
  auto& s = *state_->session;
  state_->inbox->random.seed(random_seed());
  // Weak references keep the pumps from holding the connection alive.
  std::weak_ptr<quic::Connection> conn = s.connection().weak_from_this();
  s.spawn(pump_room_stream(state_->inbox, std::move(room_stream), conn));
  s.spawn(pump_datagrams(state_->inbox, state_->session));
  s.spawn(pump_uni_streams(state_->inbox, std::make_unique<room::UniStreamAcceptor>(state_->session), conn));
}

// A moved-from reader has a null state, which release_state ignores.
SessionReader::~SessionReader() { release_state(std::move(state_)); }

SessionReader::SessionReader(SessionReader&&) noexcept = default;

SessionReader& SessionReader::operator=(SessionReader&& other) noexcept {
  if (this != &other) {
    // The reader's own state is released first, so it is not leaked when the other one is taken.
    release_state(std::move(state_));
    state_ = std::move(other.state_);
  }
  return *this;
}

// A moved-from reader reports 0.
size_t SessionReader::dropped_datagrams() const { return state_ ? state_->inbox->dropped_datagrams : 0; }

void SessionReader::set_rpc_gate(std::shared_ptr<FlowGate> gate) {
  if (!state_ || !gate) return;
  state_->inbox->rpc_gate = gate;
  // An opening gate wakes next(), on the session's thread.
  std::weak_ptr<Inbox> weak = state_->inbox;
  // The hook may fire on any thread, so it posts to the session's executor; the weak Inbox makes a
  // hook firing after the reader is gone do nothing.
  gate->set_open_hook([weak, executor = state_->session->executor()] {
    asio::post(executor, [weak] {
      if (auto inbox = weak.lock()) inbox->wake.notify();
    });
  });
}

asio::awaitable<SessionItem> SessionReader::next() {
  if (!state_) co_return SessionItem{SessionItem::Ended{}};
  // The inbox, not the reader, is used across waits.
  auto inbox = state_->inbox;
  std::uniform_int_distribution<int> pick(0, 2);
  for (;;) {
    if (inbox->dropped) co_return SessionItem{SessionItem::Ended{}};
    // Example: start 2 polls sources 2, 0, 1 in that order.
    const int start = pick(inbox->random);
    for (int i = 0; i < 3; ++i) {
      if (auto item = take(*inbox, (start + i) % 3)) co_return std::move(*item);
    }
    // Checked only after every take failed, so items received before the close are handed out
    // before Ended.
    if (inbox->closed || (inbox->rpcs_ended && inbox->datagrams_ended && inbox->streams_ended)) {
      co_return SessionItem{SessionItem::Ended{}};
    }
    // A wait that ends false (cancelled) ends the reader with Ended.
    const bool woke = co_await inbox->wake.wait();
    if (!woke) co_return SessionItem{SessionItem::Ended{}};
  }
}

// ---------------------------------------------------------------------------

asio::awaitable<Result<quic::SendStream, webtransport::OpenStreamError>> UniStreamPool::get() {
  // A session that is already gone fails with the default connection error's message.
  auto session = session_.lock();
  if (!session) co_return fail(webtransport::OpenStreamError{quic::ConnectionError{}.message()});
  // The open is started under a strong reference, which is dropped before the await.
  auto opening = session->open_uni();
  session.reset();
  // The peer-sockets layer watches each stream handed out here for being
  // stopped by the peer (SendStream::stopped()).
  co_return co_await std::move(opening);
}

// ---------------------------------------------------------------------------

struct SessionWriter::State {
  State(std::shared_ptr<webtransport::Session> s, quic::SendStream stream, std::shared_ptr<PoolThread> h)
      : session(std::move(s)), home(std::move(h)), room_stream(std::move(stream)), lock(session->executor()) {}

  std::shared_ptr<webtransport::Session> session;
  std::shared_ptr<PoolThread> home;
  quic::SendStream room_stream;
  AsyncLock lock;  // one whole message at a time on the room stream
};

SessionWriter::SessionWriter(std::string server_uri, std::shared_ptr<webtransport::Session> session,
                             quic::SendStream room_stream, std::shared_ptr<PoolThread> home)
    : server_uri_(std::move(server_uri)),
      state_(std::make_unique<State>(session, std::move(room_stream), std::move(home))),
      uni_streams_(session),
      recent_max_datagram_size_(session->max_datagram_size().value_or(0)) {}

SessionWriter::~SessionWriter() { release_state(std::move(state_)); }

uint64_t SessionWriter::session_id() const { return state_->session->id(); }

asio::awaitable<Result<void, codec::EncodeError>> SessionWriter::send_rpc(const codec::Call& call) {
  // Encoding happens before locking, so an encoding failure never takes the lock.
  std::vector<uint8_t> bytes;
  if (auto encoded = codec::encode(call, bytes); !encoded) co_return fail(std::move(encoded).error());
  State& state = *state_;
  const bool locked = co_await state.lock.lock();
  if (!locked) {
    co_return fail(codec::EncodeError{codec::EncodeError::Kind::Io, "sending was cancelled"});
  }
  // The guard unlocks on every exit, including a failed write, so later senders are not blocked.
  struct Unlock {
    AsyncLock& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{state.lock};
  auto written = co_await state.room_stream.write_all(bytes);
  if (!written) co_return fail(codec::EncodeError{codec::EncodeError::Kind::Io, written.error().message()});
  co_return Result<void, codec::EncodeError>{};
}

bool SessionWriter::send_datagram(Bytes datagram) {
  // Refreshes the value that recent_max_datagram_size() reads from other threads before each send.
  recent_max_datagram_size_.store(max_datagram_size().value_or(0), std::memory_order_relaxed);
  return state_->session->send_datagram(std::move(datagram)).ok();
}

std::optional<size_t> SessionWriter::recent_max_datagram_size() const {
  const size_t size = recent_max_datagram_size_.load(std::memory_order_relaxed);
  // 0 stands for no size known.
  return size != 0 ? std::optional<size_t>(size) : std::nullopt;
}

void SessionWriter::spawn(asio::awaitable<void> task) { state_->session->spawn(std::move(task)); }

std::optional<size_t> SessionWriter::max_datagram_size() const { return state_->session->max_datagram_size(); }

quic::Stats SessionWriter::connection_stats() const { return state_->session->stats(); }

// Code 0 with an empty reason.
void SessionWriter::close() { state_->session->close(0, {}); }

}  // namespace vorn::client
