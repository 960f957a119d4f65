/*
 * Opens room sessions on a fixed set of pool threads and tracks each one in a registry keyed by
 * id. An opening is registered as Pending and raced against its abort event; it then becomes
 * Established, holding only a weak reference to the session, or is erased. Established entries
 * remove themselves when their session closes. Shutdown takes the registry away under the mutex,
 * so later openings fail as closed. It then gives each thread a task that closes that thread's
 * sessions, aborts its openings and waits briefly for them to end before the thread stops.
 */
#include "client_lib/pool/connection_pool.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <variant>

#include "client_lib/next_id.hpp"
#include "client_lib/pool/pool_thread.hpp"
#include "common/codec/reader.hpp"
#include "common/codec/writer.hpp"
#include "common/log.hpp"
#include "transport/quic/deadline.hpp"
#include "transport/quic/event.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::pool";

// How long shutdown lets aborted openings report their end before the
// thread stops.
constexpr std::chrono::seconds kAbortGrace{1};

// A session opening still under way, as the registry holds it.
struct Opening {
  // The event lives on the opening's executor; shutdown sets `aborted` and then notifies it.
  explicit Opening(const asio::any_io_executor& ex) : abort(ex) {}
  quic::Event abort;
  bool aborted = false;
};

// What a successful opening yields before it becomes the two halves.
struct Opened {
  std::shared_ptr<webtransport::Session> session;
  quic::SendStream room_send;
  std::unique_ptr<room::MsgPackStreamReader> room_reader;
};

// Connects, opens the room stream and exchanges the hello.
asio::awaitable<Result<Opened, ConnectionPoolError>> open_room_session(ConnectionKey key, codec::HelloRoom hello) {
  // Steps, each failing with its own error: connect, open the room stream within
  // `kRoomStreamOpenLimit`, send the encoded hello, then read and decode one answer.
  auto connected = co_await webtransport::Session::connect(key.uri, key.options);
  if (!connected) co_return fail(ConnectionPoolError::connect(connected.error().message()));
  auto session = std::move(connected).value();

  // An empty result means the deadline passed, reported as a timeout. Otherwise it holds the
  // stream or the opening's own error.
  auto opened = co_await quic::with_deadline(
      session->open_bi(), std::chrono::steady_clock::now() + ConnectionPool::kRoomStreamOpenLimit);
  if (!opened) {
    co_return fail(ConnectionPoolError::open_bidi(std::make_error_code(std::errc::timed_out).message()));
  }
  if (!*opened) co_return fail(ConnectionPoolError::open_bidi(opened->error().message()));
  quic::BiStream room = std::move(*opened).value();

  std::vector<uint8_t> bytes;
  if (auto encoded = codec::encode(codec::BidiHello{std::move(hello)}, bytes); !encoded) {
    co_return fail(ConnectionPoolError::invalid_server_hello(encoded.error().message()));
  }
  // Failures to encode or send the hello are reported as invalid server hellos too.
  auto sent = co_await room.send.write_all(bytes);
  if (!sent) {
    co_return fail(ConnectionPoolError::invalid_server_hello(sent.error().message()));
  }

  auto reader = std::make_unique<room::MsgPackStreamReader>(std::move(room.recv));
  auto answer = co_await reader->next();
  if (!answer) co_return fail(ConnectionPoolError::invalid_server_hello(answer.error().message()));
  // The stream ended before any message arrived.
  if (!answer->has_value()) co_return fail(ConnectionPoolError::invalid_server_hello("unexpected end of file"));
  auto response = codec::decode_bidi_hello_response((*answer)->span());
  if (!response) co_return fail(ConnectionPoolError::invalid_server_hello(response.error().message()));
  // A Rejected answer carries the server's message; any other answer counts as acceptance.
  if (const auto* rejected = std::get_if<codec::BidiHelloResponse::Rejected>(&response->value)) {
    co_return fail(ConnectionPoolError::open_room_rejected(rejected->message));
  }
  co_return Opened{std::move(session), std::move(room.send), std::move(reader)};
}

}  // namespace

struct ConnectionPool::State {
  // One of the pool's threads, with what its openings share.
  struct Thread {
    // The event is bound to this thread's executor, where shutdown's wait for the openings runs.
    explicit Thread(std::shared_ptr<PoolThread> t) : thread(std::move(t)), openings_changed(thread->executor()) {}
    std::shared_ptr<PoolThread> thread;
    // This thread only: openings between registration and their result.
    size_t openings_in_flight = 0;
    quic::Event openings_changed;
  };
  struct Pending {
    std::shared_ptr<Opening> opening;
    size_t thread = 0;
  };
  struct Established {
    std::weak_ptr<webtransport::Session> session;
    size_t thread = 0;
  };
  using Entry = std::variant<Pending, Established>;
  using Registry = std::map<uint32_t, Entry>;

  // Both kinds of entry record the thread they belong to.
  static size_t thread_of(const Entry& entry) {
    return std::visit([](const auto& e) { return e.thread; }, entry);
  }

  // Does nothing once the pool is closed, since the registry is then gone.
  void forget(uint32_t id) {
    std::lock_guard lock(mu);
    if (registry) registry->erase(id);
  }

  // The thread whose executor `ex` is; the first when it is none of them.
  size_t index_of(const asio::any_io_executor& ex) const {
    for (size_t i = 0; i < threads.size(); ++i) {
      if (threads[i]->thread->executor() == ex) return i;
    }
    return 0;
  }

  std::vector<std::unique_ptr<Thread>> threads;  // first: outlive what runs on them
  // Round-robin counter for `executor()`.
  std::atomic<size_t> next_thread{0};

  // Guards only `registry`.
  mutable std::mutex mu;
  // Absent once the pool is closed. Never held across a wait.
  std::optional<Registry> registry{std::in_place};
};

namespace {

using State = ConnectionPool::State;

// Removes an established connection from the registry once it has closed,
// or once its session is gone (which cancels this task).
asio::awaitable<void> forget_when_closed(std::weak_ptr<State> weak, uint32_t id,
                                         asio::awaitable<quic::ConnectionError> closed) {
  // The destructor runs both when `closed` completes and when the task is destroyed with its
  // session, so the entry is forgotten in both cases. The weak pointer makes this a no-op once the
  // pool's state is gone.
  struct Forget {
    std::weak_ptr<State> weak;
    uint32_t id;
    ~Forget() {
      if (auto state = weak.lock()) state->forget(id);
    }
  } forget{std::move(weak), id};
  co_await std::move(closed);
}

// Shutdown's work on one pool thread: closes its established connections,
// aborts its pending openings and gives those a moment to end.
asio::awaitable<void> close_everything(std::shared_ptr<State> state, size_t thread,
                                       std::shared_ptr<State::Registry> registry) {
  // Walks shutdown's snapshot and acts only on this thread's entries, so each session is closed
  // and each opening aborted from its own thread.
  for (auto& [id, entry] : *registry) {
    if (State::thread_of(entry) != thread) continue;
    if (auto* established = std::get_if<State::Established>(&entry)) {
      if (auto session = established->session.lock()) session->close(0, "bye");
    } else {
      auto& opening = std::get<State::Pending>(entry).opening;
      opening->aborted = true;
      opening->abort.notify();
    }
  }
  // Drops this task's share of the snapshot; the last thread's task frees it.
  registry.reset();
  auto& t = *state->threads[thread];
  const auto deadline = std::chrono::steady_clock::now() + kAbortGrace;
  // Each InFlight destructor notifies, so the count is checked again after every opening ends. The
  // deadline bounds the whole wait by `kAbortGrace`.
  while (t.openings_in_flight > 0 && std::chrono::steady_clock::now() < deadline) {
    co_await quic::with_deadline(t.openings_changed.wait(), deadline);
  }
}

}  // namespace

Result<std::shared_ptr<ConnectionPool>, std::string> ConnectionPool::create(size_t threads) {
  // Example: 0 threads, or more than `kMaxPoolThreads`, fails without starting any thread.
  if (threads == 0 || threads > kMaxPoolThreads) {
    return fail("the pool takes 1 to " + std::to_string(kMaxPoolThreads) + " threads");
  }
  auto state = std::make_shared<State>();
  for (size_t i = 0; i < threads; ++i) {
    auto thread = PoolThread::start(kPoolThreadName);
    if (!thread) {
      // Threads already started are stopped before the error returns, so a failed create leaves
      // none running.
      for (auto& started : state->threads) started->thread->stop(nullptr);
      return fail(std::move(thread).error());
    }
    state->threads.push_back(std::make_unique<State::Thread>(std::move(thread).value()));
  }
  auto pool = std::make_shared<ConnectionPool>(Private{});
  pool->state_ = std::move(state);
  return pool;
}

// The id comes from the counter shared with rooms, openings and sockets.
ConnectionPool::ConnectionPool(Private) : id_(next_id()) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

size_t ConnectionPool::threads() const { return state_->threads.size(); }

asio::any_io_executor ConnectionPool::executor() {
  // Relaxed is enough: only distinct turns are needed. Example: turn 5 with 3 threads picks thread
  // 2.
  const size_t turn = state_->next_thread.fetch_add(1, std::memory_order_relaxed);
  return state_->threads[turn % state_->threads.size()]->thread->executor();
}

bool ConnectionPool::on_pool_thread() const {
  for (const auto& t : state_->threads) {
    if (t->thread->on_thread()) return true;
  }
  return false;
}

bool ConnectionPool::is_closed() const {
  std::lock_guard lock(state_->mu);
  // Closed means shutdown has taken the registry.
  return !state_->registry;
}

size_t ConnectionPool::registered_connections() const {
  std::lock_guard lock(state_->mu);
  // Counts both pending openings and established connections.
  return state_->registry ? state_->registry->size() : 0;
}

asio::awaitable<Result<SessionHalves, ConnectionPoolError>> ConnectionPool::open_session(ConnectionKey key,
                                                                                         codec::HelloRoom hello) {
  using namespace asio::experimental::awaitable_operators;
  // A local copy keeps the State alive across every suspension below, even if the pool is
  // destroyed meanwhile.
  auto state = state_;
  const uint32_t id = next_id();
  const auto executor = co_await asio::this_coro::executor;
  const size_t thread = state->index_of(executor);
  auto opening = std::make_shared<Opening>(executor);
  {
    std::lock_guard lock(state->mu);
    // Registering under the lock before any work means either shutdown sees this opening and can
    // abort it, or the opening sees the pool closed and stops here.
    if (!state->registry) co_return fail(ConnectionPoolError::closed());
    state->registry->emplace(id, State::Pending{opening, thread});
  }
  // Until the entry is settled below: also when this coroutine is cancelled
  // or unwound midway.
  struct InFlight {
    State& state;
    State::Thread& thread;
    uint32_t id;
    bool settled = false;
    // Counted from construction, so shutdown's wait includes this opening until its destructor
    // runs.
    InFlight(State& s, State::Thread& t, uint32_t i) : state(s), thread(t), id(i) { ++thread.openings_in_flight; }
    ~InFlight() {
      // An entry left unsettled (by cancellation or an exception) is erased here. The notify lets
      // shutdown's wait recount.
      if (!settled) state.forget(id);
      --thread.openings_in_flight;
      thread.openings_changed.notify();
    }
  } in_flight(*state, *state->threads[thread], id);

  // Copied because `key` is moved into the opening task.
  const std::string uri = key.uri;
  auto opening_task = open_room_session(std::move(key), std::move(hello));
  // Only shutdown wakes it.
  auto abort_task = opening->abort.wait();
  // The first task to finish wins and the other is cancelled. Index 0 is the opening's result;
  // index 1 means shutdown aborted it.
  auto raced = co_await (std::move(opening_task) || std::move(abort_task));
  Result<Opened, ConnectionPoolError> outcome =
      raced.index() == 0 ? std::move(std::get<0>(raced)) : fail(ConnectionPoolError::closed());

  std::optional<SessionHalves> halves;
  std::shared_ptr<webtransport::Session> session;
  if (outcome) {
    session = outcome->session;
    // The halves are built before the lock, so no work beyond the registry update happens while
    // holding it.
    halves.emplace(SessionHalves{
        SessionReader(session, std::move(outcome->room_reader), state->threads[thread]->thread),
        std::make_shared<SessionWriter>(uri, session, std::move(outcome->room_send), state->threads[thread]->thread)});
  }
  bool closed = false;
  {
    std::lock_guard lock(state->mu);
    // Shutdown took the registry while this opening ran. Its snapshot saw only a Pending entry, so
    // a session opened meanwhile is closed here.
    if (!state->registry) {
      closed = true;
    } else if (outcome) {
      (*state->registry)[id] = State::Established{session, thread};
    } else {
      state->registry->erase(id);
    }
    // Settled inside the lock, so the InFlight destructor never erases an entry just made
    // Established.
    in_flight.settled = true;
  }
  if (closed) {
    if (session) {
      log::debug(kLog, "discarding a session opened while the pool shut down");
      session->close(0, "bye");
    }
    co_return fail(ConnectionPoolError::closed());
  }
  if (!outcome) co_return fail(std::move(outcome).error());
  // Runs on the session, so it ends with the session and then forgets this entry.
  session->spawn(forget_when_closed(state, id, session->closed()));
  co_return std::move(*halves);
}

void ConnectionPool::shutdown() {
  auto state = state_;
  if (!state) return;
  // A shared snapshot lets each thread's task read the entries without the mutex. A second
  // shutdown moves nothing and gets an empty snapshot.
  auto registry = std::make_shared<State::Registry>();
  {
    std::lock_guard lock(state->mu);
    if (state->registry) {
      *registry = std::move(*state->registry);
      state->registry.reset();
    }
  }
  // Every thread closes its own connections at once; then each is waited for.
  for (size_t i = 0; i < state->threads.size(); ++i) {
    // Each thread is asked to stop with its own `close_everything` task, so all threads start
    // closing before any is waited for.
    state->threads[i]->thread->request_stop([state, i, registry] { return close_everything(state, i, registry); });
  }
  for (auto& t : state->threads) t->thread->stop(nullptr);
}

}  // namespace vorn::client
