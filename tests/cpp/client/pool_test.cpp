// The connection pool against the reference room server: one connection per
// session opening, every way an opening fails, shutdown racing openings and
// closing connections, the session reader's fairness, and the release of
// sessions whose halves are dropped on other threads or after the pool ended.
#include <gtest/gtest.h>

#include "transport/quic/asio.hpp"  // before any other asio user

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "client_lib/pool/connection_pool.hpp"
#include "common/codec/reader.hpp"
#include "common/codec/writer.hpp"
#include "transport/quic/deadline.hpp"
#include "interop/devserver.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionPoolError::Kind;
using Opened = Result<SessionHalves, ConnectionPoolError>;

// Runs `task` on the pool's thread and waits for its result, at most `limit`.
template <typename T>
std::optional<T> on_pool(ConnectionPool& pool, asio::awaitable<T> task, std::chrono::milliseconds limit = 15s) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      pool.executor(),
      [promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
      },
      asio::detached);
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Runs `fn` on the pool's thread and waits for it.
template <typename Fn>
void on_pool_thread(ConnectionPool& pool, Fn fn) {
  std::promise<void> done;
  asio::post(pool.executor(), [&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// The item, or nothing when `limit` passed first.
asio::awaitable<std::optional<SessionItem>> with_limit(asio::awaitable<SessionItem> next,
                                                       std::chrono::milliseconds limit) {
  co_return co_await quic::with_deadline(std::move(next), std::chrono::steady_clock::now() + limit);
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Threads of this process named like the pool's.
int pool_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kPoolThreadName) ++n;
  }
  return n;
}

// Packs a socket address for small peer IDs and ports: peer bits 0-3 at
// address bits 1-4, port bits 0-2 at address bits 5-7.
uint64_t socket_address(uint32_t peer_id, uint32_t port) {
  return uint64_t{peer_id & 0xf} << 1 | uint64_t{port & 0x7} << 5;
}

constexpr int kSenders = 4;
constexpr int kMessages = 300;

// Sends every `kSenders`-th message from `first` to peer `to`; some are large.
asio::awaitable<void> send_messages(std::shared_ptr<SessionWriter> writer, uint32_t to, int first,
                                    std::shared_ptr<int> sent, std::shared_ptr<int> finished) {
  for (int i = first; i < kMessages; i += kSenders) {
    const codec::Call call{
        codec::SendMessage{{to}, codec::UserData::from_value(std::string(i % 50 == 0 ? 100'000 : 100, 'x'))}};
    auto result = co_await writer->send_rpc(call);
    if (result) ++*sent;
  }
  ++*finished;
}

// kMessages messages to `to` from kSenders concurrent senders; how many went.
asio::awaitable<int> flood(std::shared_ptr<SessionWriter> writer, uint32_t to) {
  auto ex = co_await asio::this_coro::executor;
  auto sent = std::make_shared<int>(0);
  auto finished = std::make_shared<int>(0);
  for (int s = 0; s < kSenders; ++s) asio::co_spawn(ex, send_messages(writer, to, s, sent, finished), asio::detached);
  asio::steady_timer tick(ex);
  for (int i = 0; i < 10'000 && *finished < kSenders; ++i) {
    tick.expires_after(1ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return *sent;
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testing::DevServer::start().release();
    setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->admin("POST", "/reset");
    auto created = ConnectionPool::create();
    ASSERT_TRUE(created) << created.error();
    pool_ = std::move(created).value();
  }
  void TearDown() override {
    if (pool_) pool_->shutdown();
  }

  static ConnectionKey key(uint16_t port = 0) {
    return ConnectionKey{"customer", fmt::format("https://localhost:{}/", port ? port : server_->media_port()), {}};
  }
  static codec::HelloRoom hello(const std::string& room, const std::string& user = "user1") {
    static std::map<std::pair<std::string, std::string>, std::string> tokens;
    auto& token = tokens[{room, user}];
    if (token.empty()) token = server_->token(room, user);
    codec::HelloRoom h;
    h.token = token;
    return h;
  }
  std::optional<Opened> open(ConnectionKey k, codec::HelloRoom h) {
    return on_pool(*pool_, pool_->open_session(std::move(k), std::move(h)));
  }
  // Opens a session that must succeed.
  std::shared_ptr<SessionHalves> join(const std::string& room, const std::string& user = "user1") {
    auto opened = open(key(), hello(room, user));
    if (!opened || !*opened) {
      ADD_FAILURE() << "join failed: " << (opened ? opened->error().text : "timed out");
      return nullptr;
    }
    return std::make_shared<SessionHalves>(std::move(*opened).value());
  }
  static int server_connections() { return server_->admin("GET", "/stats")["connections"].get<int>(); }
  static nlohmann::json server_closes() { return server_->admin("GET", "/stats")["closes"]; }
  static uint32_t peer_id(const std::string& room, const std::string& user) {
    const auto rooms = server_->admin("GET", "/rooms");
    for (const auto& r : rooms["rooms"]) {
      if (r["room_id"] != room) continue;
      for (const auto& p : r["peers"]) {
        if (p["user_id"] == user) return p["peer_id"].get<uint32_t>();
      }
    }
    return 0;
  }

  static testing::DevServer* server_;
  std::shared_ptr<ConnectionPool> pool_;
};

testing::DevServer* ConnectionPoolTest::server_ = nullptr;

TEST_F(ConnectionPoolTest, EachOpeningHasItsOwnConnectionAndShutdownClosesThemWithBye) {
  ASSERT_TRUE(eventually([] { return server_connections() == 0; }));
  // (asio's resolver thread, started from the pool's, inherits its name)
  EXPECT_GE(pool_threads(), 1);
  auto a = join("two-rooms-a");
  auto b = join("two-rooms-b");
  auto c = join("two-rooms-a", "user2");  // the same server and room again
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(server_connections(), 3);
  EXPECT_EQ(pool_->registered_connections(), 3u);

  pool_->shutdown();
  // The thread has ended when shutdown returns.
  EXPECT_EQ(pool_threads(), 0);
  EXPECT_TRUE(pool_->is_closed());
  EXPECT_EQ(pool_->registered_connections(), 0u);
  ASSERT_TRUE(eventually([] { return server_closes().size() == 3; }));
  const auto closes = server_closes();
  for (const auto& close : closes) {
    EXPECT_TRUE(close["application"].get<bool>());
    EXPECT_EQ(close["code"], 0);
    EXPECT_EQ(close["reason"], "bye");
  }
  pool_->shutdown();  // again: nothing left to do

  // Later openings fail at once, on any executor.
  asio::io_context io;
  std::optional<Opened> late;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { late.emplace(co_await pool_->open_session(key(), hello("late"))); },
      asio::detached);
  io.run_for(1s);
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().kind, Kind::Closed);
  EXPECT_EQ(late->error().text, "connection pool is closed");
}

TEST_F(ConnectionPoolTest, FailedOpeningsCarryTheirReasonAndLeaveNoEntry) {
  struct Case {
    const char* name;
    const char* route;
    nlohmann::json body;
    Kind kind;
    std::string text;  // empty: any text
  };
  const Case cases[] = {
      {"rejected hello", "/reject_hellos", {{"message", "full"}}, Kind::OpenRoomRejected,
       "open room was rejected: full"},
      {"room stream ended unanswered", "/misbehave", {{"action", "hello_unanswered"}}, Kind::InvalidServerHello,
       "unexpected end of file"},
      {"session refused", "/connect_status", {{"status", 404}}, Kind::Connect, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->admin("POST", c.route, c.body);
    auto opened = open(key(), hello("failing"));
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(opened->error().text, c.text);
    }
    EXPECT_FALSE(opened->error().text.empty());
    EXPECT_EQ(pool_->registered_connections(), 0u);
  }
  // A token the server refuses is a rejection with the server's words.
  codec::HelloRoom bad;
  bad.token = "not-a-token";
  auto opened = open(key(), bad);
  ASSERT_TRUE(opened && !*opened);
  EXPECT_EQ(opened->error().kind, Kind::OpenRoomRejected);
  EXPECT_TRUE(opened->error().text.starts_with("open room was rejected: ")) << opened->error().text;
  EXPECT_EQ(pool_->registered_connections(), 0u);
  // Every connection of a failed opening is closed.
  EXPECT_TRUE(eventually([] { return server_connections() == 0; }));
}

TEST_F(ConnectionPoolTest, ShutdownRacingAnOpeningFailsItWithClosed) {
  struct Case {
    const char* name;
    bool silent_server;  // else the server connects but never answers the hello
  };
  for (const auto& c : {Case{"waiting for the connection", true}, Case{"waiting for the hello's answer", false}}) {
    SCOPED_TRACE(c.name);
    if (!pool_) pool_ = std::move(ConnectionPool::create()).value();
    asio::io_context io;
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!c.silent_server) {
      server_->admin("POST", "/misbehave", {{"action", "hello_ignored"}});
    }
    auto k = c.silent_server ? ConnectionKey{"customer",
                                             fmt::format("https://127.0.0.1:{}/", silent.local_endpoint().port()), {}}
                             : key();

    auto promise = std::make_shared<std::promise<Opened>>();
    auto result = promise->get_future();
    asio::co_spawn(
        pool_->executor(),
        [promise, pool = pool_, k, h = hello("racing")]() -> asio::awaitable<void> {
          promise->set_value(co_await pool->open_session(k, h));
        },
        asio::detached);
    ASSERT_TRUE(eventually([&] { return pool_->registered_connections() == 1; }));
    if (!c.silent_server) {
      ASSERT_TRUE(eventually([] { return server_connections() == 1; }));
    }
    std::this_thread::sleep_for(50ms);

    pool_->shutdown();
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << "shutdown left the opening unfinished";
    auto opened = result.get();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::Closed);
    EXPECT_EQ(opened.error().text, "connection pool is closed");
    EXPECT_EQ(pool_->registered_connections(), 0u);
    // The connection the opening had made is closed, not left to idle out.
    EXPECT_TRUE(eventually([] { return server_connections() == 0; }));
    pool_.reset();
  }
}

TEST_F(ConnectionPoolTest, DroppedHalvesCloseTheirConnectionAtOnceAndLeaveTheRegistry) {
  ASSERT_TRUE(eventually([] { return server_connections() == 0; }));
  // A room that reconnects over and over, dropping its halves on this thread
  // or on the pool's, one half at a time.
  for (int i = 0; i < 20; ++i) {
    auto halves = join("reconnecting");
    ASSERT_TRUE(halves);
    EXPECT_LE(pool_->registered_connections(), 2u);
    if (i % 2 == 0) {
      auto writer = halves->writer;
      halves.reset();
      writer.reset();
    } else {
      on_pool_thread(*pool_, [&] { halves.reset(); });
    }
  }
  EXPECT_TRUE(eventually([&] { return pool_->registered_connections() == 0; }));
  EXPECT_TRUE(eventually([] { return server_connections() == 0; }, 2s)) << "a dropped session left a ghost peer";
  auto closes = server_closes();
  ASSERT_EQ(closes.size(), 20u);
  for (const auto& close : closes) EXPECT_EQ(close["code"], 0);
}

TEST_F(ConnectionPoolTest, AConnectionTheServerClosesEndsTheReaderAndLeavesTheRegistry) {
  auto halves = join("kicked-room", "kicked");
  ASSERT_TRUE(halves);
  ASSERT_EQ(pool_->registered_connections(), 1u);
  server_->admin("POST", "/kick", {{"room_id", "kicked-room"}, {"peer_id", peer_id("kicked-room", "kicked")}});
  // Whatever the server sent first, the reader then ends.
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) {
    auto item = on_pool(*pool_, halves->reader.next(), 5s);
    ASSERT_TRUE(item);
    ASSERT_FALSE(std::holds_alternative<SessionItem::RpcError>(item->value));
    ended = std::holds_alternative<SessionItem::Ended>(item->value);
  }
  EXPECT_TRUE(ended);
  // The halves are still held; the closed connection is no longer registered.
  EXPECT_TRUE(eventually([&] { return pool_->registered_connections() == 0; }));
  auto again = on_pool(*pool_, halves->reader.next(), 1s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<SessionItem::Ended>(again->value));
}

TEST_F(ConnectionPoolTest, DatagramsAndStreamsGetThroughWhileTheRoomStreamIsBusy) {
  const std::string room = "busy-room";
  auto a = join(room, "alice");
  auto b = join(room, "bob");
  ASSERT_TRUE(a && b);
  const uint32_t alice = peer_id(room, "alice");
  const uint32_t bob = peer_id(room, "bob");
  ASSERT_NE(alice, 0u);

  // Bob floods Alice's room stream with messages, from concurrent senders
  // whose large messages would corrupt the stream if they interleaved...
  auto sent = on_pool(*pool_, flood(b->writer, alice));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, kMessages);

  // ...then sends datagrams and opens a socket stream to her.
  constexpr int kDatagrams = 20;
  on_pool_thread(*pool_, [&] {
    for (int i = 0; i < kDatagrams; ++i) {
      std::vector<uint8_t> d = {0x00, 0x02, static_cast<uint8_t>(socket_address(alice, 1)), 0x00, 0x00,
                                static_cast<uint8_t>(i)};
      EXPECT_TRUE(b->writer->send_datagram(Bytes(d)));
    }
  });
  auto stream = on_pool(*pool_, b->writer->uni_streams().get());
  ASSERT_TRUE(stream && *stream);
  std::vector<uint8_t> socket_hello;
  ASSERT_TRUE(codec::encode(codec::UniHello{{socket_address(alice, 2), 0, 0}}, socket_hello));
  auto written = on_pool(*pool_, (*stream)->write_all(socket_hello));
  ASSERT_TRUE(written && *written);
  std::this_thread::sleep_for(300ms);  // everything has reached Alice's side

  // Alice's reader hands out datagrams and the stream early, not after the
  // backlog of messages; the messages all arrive, whole.
  int rpcs = 0, datagrams = 0, streams = 0, first_datagram = -1, first_stream = -1;
  for (int n = 0; rpcs < kMessages || datagrams < 1 || streams < 1; ++n) {
    ASSERT_LT(n, 2 * kMessages) << "the reader stalled";
    auto item = on_pool(*pool_, a->reader.next(), 5s);
    ASSERT_TRUE(item) << "no item within 5 s after " << n;
    if (std::holds_alternative<SessionItem::ServerRpc>(item->value)) {
      ++rpcs;
    } else if (std::holds_alternative<SessionItem::Datagram>(item->value)) {
      if (first_datagram < 0) first_datagram = n;
      const auto bytes = std::get<SessionItem::Datagram>(item->value).bytes.span();
      ASSERT_GE(bytes.size(), 2u);
      EXPECT_EQ(bytes.front(), 0x00) << "the session prefix stays";
      ++datagrams;
    } else if (const auto* s = std::get_if<SessionItem::UniStream>(&item->value)) {
      ASSERT_TRUE(s->stream);
      EXPECT_EQ(s->stream->hello.socket.address, socket_address(bob, 2));
      if (first_stream < 0) first_stream = n;
      ++streams;
    } else {
      FAIL() << "unexpected item " << item->value.index();
    }
  }
  // With a random start on every call, each is 1 in 3; 30 misses in a row
  // happen once in 500,000 runs.
  EXPECT_LT(first_datagram, 30);
  EXPECT_LT(first_stream, 30);
  EXPECT_EQ(streams, 1);
  EXPECT_EQ(server_connections(), 2) << "the interleaving-sensitive sends broke a connection";
}

TEST_F(ConnectionPoolTest, UnreadDatagramsAreBoundedDroppingTheOldest) {
  const std::string room = "flood-room";
  auto a = join(room, "alice");
  auto b = join(room, "bob");
  ASSERT_TRUE(a && b);
  const uint32_t alice = peer_id(room, "alice");
  constexpr int kSent = SessionReader::kMaxQueuedDatagrams + 100;
  for (int burst = 0; burst < kSent; burst += 50) {
    on_pool_thread(*pool_, [&] {
      for (int i = burst; i < burst + 50 && i < kSent; ++i) {
        std::vector<uint8_t> d = {0x00, 0x02, static_cast<uint8_t>(socket_address(alice, 1)), 0x00, 0x00,
                                  static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        b->writer->send_datagram(Bytes(d));
      }
    });
    std::this_thread::sleep_for(20ms);  // within the server's and the socket's buffers
  }
  std::this_thread::sleep_for(300ms);
  std::vector<int> received;
  for (;;) {
    auto item = on_pool(*pool_, with_limit(a->reader.next(), 200ms));
    ASSERT_TRUE(item);
    if (!*item) break;  // nothing more within the limit
    if (const auto* d = std::get_if<SessionItem::Datagram>(&(**item).value)) {
      auto bytes = d->bytes.span();
      ASSERT_EQ(bytes.size(), 7u);
      received.push_back(bytes[5] << 8 | bytes[6]);
    }
  }
  ASSERT_FALSE(received.empty());
  EXPECT_LE(received.size(), SessionReader::kMaxQueuedDatagrams);
  EXPECT_GT(a->reader.dropped_datagrams(), 0u);
  EXPECT_EQ(received.back(), kSent - 1) << "the newest datagram is kept";
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
}

TEST_F(ConnectionPoolTest, HalvesOutlivingThePoolAreReleasedSafely) {
  // Held by this thread, and by a coroutine parked on the pool's thread.
  auto kept = join("outliving");
  auto parked = join("outliving", "user2");
  ASSERT_TRUE(kept && parked);
  asio::co_spawn(
      pool_->executor(),
      [parked]() -> asio::awaitable<void> {
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::use_awaitable);
      },
      asio::detached);
  std::weak_ptr<SessionWriter> parked_writer = parked->writer;
  parked.reset();

  pool_->shutdown();
  pool_.reset();
  // The parked coroutine went with the pool's io_context.
  EXPECT_TRUE(parked_writer.expired());
  // The pool is gone; these release here, on this thread.
  auto item = kept->writer->connection_stats();
  (void)item;
  kept.reset();
  EXPECT_TRUE(eventually([] { return server_connections() == 0; }));
}

TEST_F(ConnectionPoolTest, ShutdownFromThePoolsOwnThreadDoesNotWaitForItself) {
  auto halves = join("own-thread");
  ASSERT_TRUE(halves);
  asio::post(pool_->executor(), [pool = pool_] { pool->shutdown(); });
  EXPECT_TRUE(eventually([&] { return pool_->is_closed() && pool_threads() == 0; }));
  EXPECT_TRUE(eventually([] { return server_connections() == 0; }));
  halves.reset();
  pool_->shutdown();  // from here it has nothing left to wait for
}

}  // namespace
}  // namespace vorn::client
