// The transport against the reference room server: TLS modes, the
// WebTransport session, control-stream faults, the room stream, datagrams,
// unidirectional streams both ways, refused server streams and the stream
// credit.
#include <gtest/gtest.h>

#include "transport/quic/asio.hpp"  // before any other asio user

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/codec/reader.hpp"
#include "common/codec/writer.hpp"
#include "transport/quic/connect.hpp"
#include "transport/quic/endpoint.hpp"
#include "room_protocol/message_stream.hpp"
#include "transport/webtransport/session.hpp"
#include "interop/devserver.hpp"
#include "support/scoped_env.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using quic::ConnectError;

// Runs one coroutine on `io` until it is done, at most `limit`.
template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 15s) {
  // Holds the coroutine's result; it is empty when the limit passes first.
  std::optional<T> out;
  // The coroutine writes into `out`, which is captured by reference; the loop below watches it.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out && std::chrono::steady_clock::now() < deadline) {
    // restart is needed because run_for leaves the context stopped once it runs out of work, and a
    // stopped context would not run again.
    io.restart();
    // Short 5 ms slices let the loop check `out` and the deadline often without busy-waiting.
    io.run_for(5ms);
  }
  return out;
}

// Lets background work run for a while.
void pump(asio::io_context& io, std::chrono::milliseconds d) {
  // Runs the context for the whole period, in 5 ms slices, whether or not there is work.
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(5ms);
  }
}

// Runs the context until `pred` holds and returns true, or returns false after `limit`; `pred` is
// checked before each slice, so one that already holds returns at once without running anything.
template <typename Pred>
bool pump_until(asio::io_context& io, Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

// Resolves every name to the given address.
quic::Resolver fixed_resolver(udp::endpoint address) {
  // Keeps the port the caller asks for and replaces only the address, so a URL's port still
  // counts.
  return [address](std::string, uint16_t port) -> asio::awaitable<Result<std::vector<udp::endpoint>, std::string>> {
    co_return std::vector<udp::endpoint>{udp::endpoint(address.address(), port)};
  };
}

// Resolves every name and port to exactly `address`.
quic::Resolver exact_resolver(udp::endpoint address) {
  // Ignores the port as well, so a connection can be pointed at a relay or socket on any port.
  return [address](std::string, uint16_t) -> asio::awaitable<Result<std::vector<udp::endpoint>, std::string>> {
    co_return std::vector<udp::endpoint>{address};
  };
}

// A UDP relay in front of the server, on the test's io_context, that can drop
// chosen packets from the client. Its handlers touch nothing once cancelled.
class LossyRelay {
 public:
  // The front socket is what the client sees as the server: it is bound to loopback of the
  // server's address family, on a free port. The back socket talks to the real server.
  LossyRelay(asio::io_context& io, udp::endpoint server)
      : front_(io, udp::endpoint(server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                                          : asio::ip::address(asio::ip::address_v4::loopback()),
                                 0)),
        back_(io, udp::endpoint(server.protocol(), 0)),
        server_(server) {
    // Both receive loops start at once and keep themselves going from their handlers.
    receive_front();
    receive_back();
  }

  // The address to give the client's resolver.
  udp::endpoint address() const { return front_.local_endpoint(); }
  // From now on drops every `every`-th packet from the client, `count` times.
  void drop_every(size_t every, size_t count) {
    every_ = every;
    to_drop_ = count;
    seen_ = 0;
  }
  // How many client packets have been dropped so far.
  size_t dropped() const { return dropped_; }
  // Sends `packet` to the client as if the server had.
  void to_client(std::span<const uint8_t> packet) {
    // Goes out from the front socket, so to the client it comes from the server's address; send
    // errors are ignored.
    std::error_code ignored;
    front_.send_to(asio::buffer(packet.data(), packet.size()), client_, 0, ignored);
  }
  udp::endpoint client() const { return client_; }

 private:
  void receive_front() {
    // client_ is overwritten with each packet's source, so replies go to whoever sent last.
    front_.async_receive_from(asio::buffer(front_buf_), client_, [this](const std::error_code& ec, size_t n) {
      if (ec) return;
      // seen_ only counts while drops remain, because of the short-circuit.
      if (to_drop_ > 0 && ++seen_ % every_ == 0) {
        --to_drop_;
        ++dropped_;
      } else {
        std::error_code ignored;
        back_.send_to(asio::buffer(front_buf_.data(), n), server_, 0, ignored);
      }
      receive_front();
    });
  }
  // Server packets are passed on only once a client has been seen (port nonzero); before that they
  // are discarded.
  void receive_back() {
    back_.async_receive_from(asio::buffer(back_buf_), from_server_, [this](const std::error_code& ec, size_t n) {
      if (ec) return;
      std::error_code ignored;
      if (client_.port() != 0) front_.send_to(asio::buffer(back_buf_.data(), n), client_, 0, ignored);
      receive_back();
    });
  }

  udp::socket front_;
  udp::socket back_;
  udp::endpoint server_;
  udp::endpoint client_;
  udp::endpoint from_server_;
  // 65536 bytes covers any UDP payload, so no datagram is truncated.
  std::array<uint8_t, 65536> front_buf_{};
  std::array<uint8_t, 65536> back_buf_{};
  size_t every_ = 1;
  size_t to_drop_ = 0;
  size_t seen_ = 0;
  size_t dropped_ = 0;
};

// Packs a socket address for small peer IDs and ports: peer bits 0-3 at
// address bits 1-4, port bits 0-2 at address bits 5-7.
uint64_t socket_address(uint32_t peer_id, uint32_t port) {
  // Example: peer 3 and port 1 give 3<<1 | 1<<5 = 6 + 32 = 38; higher bits of either value are
  // masked off.
  return uint64_t{peer_id & 0xf} << 1 | uint64_t{port & 0x7} << 5;
}

// One DevServer for the whole suite, started in SetUpTestSuite and deleted in TearDownTestSuite;
// each test gets its own io_context.
class TransportInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = testing::DevServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Resets the server before every test, so rooms, faults and counts armed earlier do not carry
  // over.
  void SetUp() override { server_->admin("POST", "/reset"); }

  // The name in the URL is the one the certificate is checked against; the resolvers decide the
  // address.
  std::string url(std::string_view host = "localhost") const {
    return fmt::format("https://{}:{}/", host, server_->media_port());
  }
  udp::endpoint media() const {
    return udp::endpoint(asio::ip::make_address(server_->media_host()), server_->media_port());
  }

  // Connects with the server's CA trusted, to the server or to `via`.
  Result<std::shared_ptr<webtransport::Session>, ConnectError> connect(quic::ConnectOptions options = {},
                                                  std::string_view host = "localhost",
                                                  std::optional<udp::endpoint> via = std::nullopt) {
    // The CA is trusted only for this call, through SSL_CERT_FILE.
    test::ScopedEnv env("SSL_CERT_FILE", &server_->ca_file());
    auto resolver = via ? exact_resolver(*via) : fixed_resolver(media());
    auto r = run(io_, webtransport::Session::connect(url(host), options, std::move(resolver)));
    // A run that times out becomes a QuicConnection error, so callers see a Result in every case.
    if (!r) return fail(ConnectError{ConnectError::Kind::QuicConnection, "test timed out", std::nullopt});
    return std::move(*r);
  }

  // reader points into reader_owner; both must stay set together.
  struct Joined {
    std::shared_ptr<webtransport::Session> session;
    quic::BiStream room;
    room::MsgPackStreamReader* reader = nullptr;
    std::unique_ptr<room::MsgPackStreamReader> reader_owner;
    std::unique_ptr<room::UniStreamAcceptor> acceptor;
    uint32_t peer_id = 0;
  };

  // Opens the room stream, sends the hello and reads the answer.
  Result<codec::BidiHelloResponse, std::string> hello(const std::shared_ptr<webtransport::Session>& s, const std::string& token,
                                                      quic::BiStream& room,
                                                      std::unique_ptr<room::MsgPackStreamReader>& reader) {
    // The new bidirectional stream is split: its send half goes into `room`, and its receive half
    // into `reader`.
    auto opened = run(io_, s->open_bi());
    if (!opened || !*opened) return fail(std::string("open failed"));
    room.send = std::move((*opened)->send);
    std::vector<uint8_t> bytes;
    codec::BidiHello message;
    message.room.token = token;
    if (!codec::encode(message, bytes)) return fail(std::string("encode failed"));
    auto sent = run(io_, room.send.write_all(bytes));
    if (!sent || !*sent) return fail(std::string("send failed"));
    reader = std::make_unique<room::MsgPackStreamReader>(std::move((*opened)->recv));
    auto object = run(io_, reader->next());
    // Three ways to fail: the run timed out, the read gave an error, or the stream ended with no
    // object.
    if (!object || !*object || !(*object)->has_value()) return fail(std::string("no answer"));
    auto decoded = codec::decode_bidi_hello_response((**object)->span());
    if (!decoded) return fail(decoded.error().message());
    return std::move(decoded).value();
  }

  // Connects, sends the hello with a token for `user`, and sets up a uni-stream acceptor. The peer
  // ID the server gave comes from the admin room listing and stays 0 when no listed peer matches
  // the room and user.
  std::unique_ptr<Joined> join(const std::string& room_name, const std::string& user,
                               std::optional<udp::endpoint> via = std::nullopt) {
    auto j = std::make_unique<Joined>();
    auto s = connect({}, "localhost", via);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return nullptr;
    }
    j->session = *s;
    auto answer = hello(j->session, server_->token(room_name, user), j->room, j->reader_owner);
    if (!answer || !answer->ok()) {
      ADD_FAILURE() << "join failed";
      return nullptr;
    }
    // Set only after a good answer, so a failed join leaves no alias.
    j->reader = j->reader_owner.get();
    j->acceptor = std::make_unique<room::UniStreamAcceptor>(j->session);
    auto rooms = server_->admin("GET", "/rooms");
    for (const auto& r : rooms["rooms"]) {
      if (r["room_id"] != room_name) continue;
      for (const auto& p : r["peers"]) {
        if (p["user_id"] == user) j->peer_id = p["peer_id"].get<uint32_t>();
      }
    }
    return j;
  }

  static testing::DevServer* server_;
  asio::io_context io_;
};

testing::DevServer* TransportInterop::server_ = nullptr;

// With the CA trusted, the connection is up, bound to the wildcard address, and its datagram limit
// sits between 1000 and 1500 bytes.
TEST_F(TransportInterop, TrustedCertificateGivesSessionZero) {
  auto s = connect();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->id(), 0u);
  EXPECT_TRUE((*s)->connection().established());
  EXPECT_TRUE((*s)->connection().local_address().address().is_unspecified());
  auto max = (*s)->connection().max_datagram_size();
  ASSERT_TRUE(max.has_value());
  EXPECT_GT(*max, 1000u);
  EXPECT_LT(*max, 1500u);
  (*s)->connection().close(0, "bye");
}

// Polls the server's count of live connections until `want`, at most `limit`;
// the time it took, or nothing.
std::optional<std::chrono::milliseconds> until_server_connections(testing::DevServer& server, int want,
                                                                   std::chrono::milliseconds limit) {
  // Each poll is one admin HTTP request, made about every 5 ms until the count matches or `limit`
  // passes.
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < limit) {
    if (server.admin("GET", "/stats")["connections"].get<int>() == want) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Earlier tests' connections must be gone first, so that the counts of 1 and 0 below belong to
// this connection.
TEST_F(TransportInterop, DroppingTheSessionReleasesAndClosesTheConnection) {
  ASSERT_TRUE(until_server_connections(*server_, 0, 3s));
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "after a join with streams both ways" : "after the session setup");
    std::weak_ptr<quic::Connection> weak;
    if (joined) {
      auto a = join("owner-room", "frank");
      ASSERT_TRUE(a);
      // Only a weak pointer outlives the block, so leaving it drops the session, the streams and
      // the joined state.
      weak = a->session->connection().weak_from_this();
      auto opened = run(io_, a->session->open_uni());
      ASSERT_TRUE(opened && *opened);
      ASSERT_TRUE(until_server_connections(*server_, 1, 2s));
    } else {
      auto s = connect();
      ASSERT_TRUE(s) << s.error().message();
      weak = (*s)->connection().weak_from_this();
      ASSERT_TRUE(until_server_connections(*server_, 1, 2s));
    }
    // Every handle is gone: the background tasks end and let go of it.
    EXPECT_TRUE(pump_until(io_, [&] { return weak.expired(); }, 100ms)) << "the connection is still referenced";
    // The close left with the drop: the server ends the connection after its
    // draining period, long before any idle timeout.
    auto seen = until_server_connections(*server_, 0, 2s);
    ASSERT_TRUE(seen) << "the server still holds the connection";
    // The measured close time is recorded for each case as a test property.
    RecordProperty(joined ? "server_close_ms_joined" : "server_close_ms", static_cast<int>(seen->count()));
  }
}

// The resolver gives a silent socket first and the real server second. The time bounds require the
// connection to take at least 50 ms and under 2 s, so the silent address delays the connect
// without blocking it.
TEST_F(TransportInterop, AFastAddressWinsOverASilentOne) {
  udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addresses = std::vector<udp::endpoint>{silent.local_endpoint(), media()};
  auto resolver = [addresses](std::string, uint16_t) -> asio::awaitable<Result<std::vector<udp::endpoint>, std::string>> {
    co_return addresses;
  };
  test::ScopedEnv env("SSL_CERT_FILE", &server_->ca_file());
  auto config = quic::build_client_config(false, false);
  ASSERT_TRUE(config);
  auto started = std::chrono::steady_clock::now();
  auto r = run(io_, quic::quic_connect("localhost", server_->media_port(), *config, resolver));
  ASSERT_TRUE(r && *r) << (r ? r->error().message() : "no result");
  EXPECT_EQ((**r)->remote_address(), media());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The silent peer got the first attempt's Initial packets.
  EXPECT_GT(silent.available(), 0u);
  (**r)->close(0, "");
}

// A connect to a silent socket stays pending on the shared endpoint while a second connect through
// the same endpoint must finish within 2 s.
TEST_F(TransportInterop, ASilentServerDoesNotDelayTheOtherConnectionsOfTheSocket) {
  udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  test::ScopedEnv env("SSL_CERT_FILE", &server_->ca_file());
  auto config = quic::build_client_config(false, false);
  ASSERT_TRUE(config);
  std::optional<Result<std::shared_ptr<quic::Connection>, ConnectError>> hanging;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        // Port 1 is ignored by exact_resolver; the attempt goes to the silent socket.
        hanging.emplace(co_await quic::quic_connect("localhost", 1, *config, exact_resolver(silent.local_endpoint())));
      },
      asio::detached);
  // Waits until the silent socket has received a packet, so the hanging attempt is already on the
  // wire before the timed connect starts.
  pump_until(io_, [&] { return silent.available() > 0; }, 2s);
  auto started = std::chrono::steady_clock::now();
  auto r = run(io_, quic::quic_connect("localhost", server_->media_port(), *config, fixed_resolver(media())));
  ASSERT_TRUE(r && *r) << (r ? r->error().message() : "no result");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(hanging.has_value()) << "the silent server's attempt ended early";
  // Both on the one socket of the io_context.
  auto shared = quic::Endpoint::shared(io_.get_executor(), udp::v4());
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->get(), (**r)->endpoint().get());
  EXPECT_TRUE((**r)->local_address().address().is_unspecified());
  EXPECT_GE((*shared)->routes(), 2u);
  (**r)->close(0, "");
}

// Only a short-header packet that ends in one of the server's reset tokens and comes from the
// server's address may reset the connection; any other packet is counted as dropped.
TEST_F(TransportInterop, UnknownConnectionIdsAreResetsOnlyWithTheTokenFromTheServer) {
  LossyRelay relay(io_, media());
  // The join goes through the relay, so the relay's front socket is the server's address as the
  // client sees it, and to_client can forge packets from it.
  auto j = join("reset-room", "ivan", relay.address());
  ASSERT_TRUE(j);
  auto& conn = j->session->connection();
  auto tokens = conn.reset_tokens();
  ASSERT_FALSE(tokens.empty());
  auto& endpoint = *conn.endpoint();
  const auto token = tokens.front();
  // A short header with an ID that is not ours, and a tail.
  auto packet = [](std::span<const uint8_t> tail) {
    std::vector<uint8_t> p(24, 0x5a);
    p[0] = 0x43;
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  };
  // Sixteen bytes, a reset token's length, but not the token.
  const std::array<uint8_t, 16> other_tail{1, 2, 3};
  udp::socket stranger(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The connection is bound to the wildcard address, so the stranger aims at loopback on its port.
  const udp::endpoint client(asio::ip::make_address("127.0.0.1"), conn.local_address().port());

  struct Case {
    const char* name;
    bool from_server;
    bool with_token;
  };
  const Case dropped_cases[] = {
      {"junk from the server's address", true, false},
      {"the token from another address", false, true},
  };
  for (const auto& c : dropped_cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = endpoint.dropped_packets();
    auto p = packet(c.with_token ? std::span<const uint8_t>(token) : std::span<const uint8_t>(other_tail));
    if (c.from_server) {
      relay.to_client(p);
    } else {
      stranger.send_to(asio::buffer(p), client);
    }
    // Each refused packet must raise the drop count by exactly one and leave the connection open.
    EXPECT_TRUE(pump_until(io_, [&] { return endpoint.dropped_packets() == before + 1; }, 5s));
    EXPECT_FALSE(conn.close_reason().has_value());
  }

  const uint64_t before = endpoint.dropped_packets();
  // The real token from the server's address closes the connection as a Reset and is not counted
  // as dropped.
  relay.to_client(packet(token));
  ASSERT_TRUE(pump_until(io_, [&] { return conn.close_reason().has_value(); }, 5s));
  EXPECT_EQ(conn.close_reason()->kind, quic::ConnectionError::Kind::Reset);
  EXPECT_EQ(endpoint.dropped_packets(), before);
}

TEST_F(TransportInterop, CertificateChecksFollowTheSwitches) {
  struct Case {
    const char* name;
    bool trust_ca;
    std::string_view host;
    quic::ConnectOptions options;
    bool succeeds;
  };
  // The two option flags, in order, allow invalid certificates and allow invalid hostnames. A
  // hostname allowance does not rescue an untrusted chain, while allow_invalid_certificates passes
  // even with the wrong host.
  const Case cases[] = {
      {"other host refused", true, "other.invalid", {}, false},
      {"other host with allow_invalid_hostnames", true, "other.invalid", {false, true}, true},
      {"untrusted refused", false, "localhost", {}, false},
      {"untrusted not rescued by allow_invalid_hostnames", false, "localhost", {false, true}, false},
      {"untrusted with allow_invalid_certificates", false, "other.invalid", {true, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("SSL_CERT_FILE", c.trust_ca ? &server_->ca_file() : nullptr);
    auto r = run(io_, webtransport::Session::connect(url(c.host), c.options, fixed_resolver(media())));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok(), c.succeeds) << (r->ok() ? "" : r->error().message());
    // Every refused case must fail in the TLS handshake with the fixed message prefix.
    if (!c.succeeds && !r->ok()) {
      EXPECT_EQ(r->error().kind, ConnectError::Kind::TlsHandshake);
      EXPECT_TRUE(r->error().message().starts_with("failed to secure connection because ")) << r->error().message();
    }
    if (r->ok()) (**r)->connection().close(0, "");
    // Lets the close and any leftover work run before the next case.
    pump(io_, 20ms);
  }
}

// The server is told through /connect_status, with count 1, to answer the session request with the
// given status. A 404 comes back as the quoted status, and 501 as the API-version message.
TEST_F(TransportInterop, ConnectStatusesMapToErrors) {
  struct Case {
    int status;
    const char* text;
  };
  for (const Case& c : {Case{404, "\"404\""}, Case{501, "server does not support api version"}}) {
    server_->admin("POST", "/connect_status", {{"status", c.status}, {"count", 1}});
    auto s = connect();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ConnectError::Kind::WebTransport);
    EXPECT_EQ(s.error().message(), c.text);
  }
  // A status of 200 gives a normal session again.
  server_->admin("POST", "/connect_status", {{"status", 200}, {"count", 1}});
  auto ok = connect();
  ASSERT_TRUE(ok) << ok.error().message();
  (*ok)->connection().close(0, "");
}

// Each /misbehave action makes the server break a rule on its control stream. The session still
// connects, then the client closes it locally with the given code and reason.
TEST_F(TransportInterop, ServerControlStreamFaultsCloseWithTheirCodes) {
  struct Case {
    const char* action;
    uint64_t code;
    const char* reason;
  };
  const Case cases[] = {
      {"control_data", 0x105, "received forbidden frame in control stream"},
      {"control_goaway", 0x105, "received unknown frame in control stream"},
      {"second_control_stream", 0x103, "multiple control streams per connection"},
      {"settings_without_datagrams", 0x10a, "datagrams must be enabled"},
      {"first_frame_data", 0x109, "first frame must be a valid settings frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    server_->admin("POST", "/misbehave", {{"action", c.action}, {"count", 1}});
    auto s = connect();
    ASSERT_TRUE(s) << s.error().message();
    // Waits up to 5 s for the session to close.
    auto closed = run(io_, (*s)->closed(), 5s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->kind, quic::ConnectionError::Kind::LocallyClosed);
    EXPECT_EQ(closed->code, c.code);
    EXPECT_EQ(closed->reason, c.reason);
  }
}

// The same hello is answered first with ok, then, once /reject_hellos is armed, with a Rejected
// answer carrying the server's message.
TEST_F(TransportInterop, RoomHelloIsAnsweredOkOrRejected) {
  auto s = connect();
  ASSERT_TRUE(s) << s.error().message();
  quic::BiStream room;
  std::unique_ptr<room::MsgPackStreamReader> reader;
  auto ok = hello(*s, server_->token("hello-room"), room, reader);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->ok());
  (*s)->connection().close(0, "");

  server_->admin("POST", "/reject_hellos", {{"message", "full"}, {"count", 1}});
  auto s2 = connect();
  ASSERT_TRUE(s2) << s2.error().message();
  quic::BiStream room2;
  // The reader from the first hello is replaced here.
  auto rejected = hello(*s2, server_->token("hello-room"), room2, reader);
  ASSERT_TRUE(rejected) << rejected.error();
  ASSERT_FALSE(rejected->ok());
  EXPECT_EQ(std::get<codec::BidiHelloResponse::Rejected>(rejected->value).message, "full");
  (*s2)->connection().close(0, "");
}

TEST_F(TransportInterop, DatagramsAndUniStreamsFlowBothWays) {
  auto a = join("relay-room", "alice");
  auto b = join("relay-room", "bob");
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->peer_id, 0u);
  ASSERT_NE(b->peer_id, 0u);

  // A socket datagram from each to the other, with the session prefix 0.
  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    // Byte 0 is the session prefix and byte 2 the target's socket address at port 1; the payload
    // starts at byte 5.
    std::vector<uint8_t> d = {0x00, 0x02, static_cast<uint8_t>(socket_address(to->peer_id, 1)), 0x00, 0x00,
                              'p', 'i', 'n', 'g'};
    ASSERT_TRUE(from->session->connection().send_datagram(Bytes(d)));
    auto got = run(io_, to->session->connection().read_datagram(), 5s);
    ASSERT_TRUE(got && *got);
    auto span = (**got).span();
    std::vector<uint8_t> r(span.begin(), span.end());
    ASSERT_GE(r.size(), 9u);
    EXPECT_EQ(r[0], 0x00);  // session prefix
    EXPECT_EQ(r[1], 0x02);
    // On delivery, byte 2 names the sender's socket address, not the target's.
    EXPECT_EQ(r[2], socket_address(from->peer_id, 1));
    EXPECT_EQ(std::string(r.begin() + 5, r.end()), "ping");
  }

  // A socket stream from each to the other.
  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    auto opened = run(io_, from->session->open_uni());
    ASSERT_TRUE(opened && *opened);
    std::vector<uint8_t> bytes;
    // The uni hello names the target's socket address at port 2; the payload follows in the same
    // write.
    ASSERT_TRUE(codec::encode(codec::UniHello{{socket_address(to->peer_id, 2), 0, 0}}, bytes));
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    ASSERT_TRUE(*run(io_, (*opened)->write_all(bytes)));
    ASSERT_TRUE((*opened)->finish());
    auto incoming = run(io_, to->acceptor->next(), 5s);
    ASSERT_TRUE(incoming && *incoming);
    // The acceptor rewrites the address to the sender's, as with datagrams.
    EXPECT_EQ((*incoming)->hello.socket.address, socket_address(from->peer_id, 2));
    // The bytes after the hello stay with the stream.
    std::string rest;
    for (int i = 0; i < 100 && rest.size() < 4; ++i) {
      // The payload may already sit in the reader's buffer after the hello, or come in later
      // chunks; both are collected, within 100 rounds.
      auto& buffered = (*incoming)->reader.buffered();
      if (buffered.size() > 0) {
        auto all = const_cast<BufferChain&>(buffered).take_all();
        rest.append(all.begin(), all.end());
        continue;
      }
      auto chunk = run(io_, (*incoming)->reader.stream().read_chunk(), 5s);
      ASSERT_TRUE(chunk && *chunk);
      // An empty chunk means the stream ended.
      if (!(*chunk)->has_value()) break;
      rest.append((**chunk)->begin(), (**chunk)->end());
    }
    EXPECT_EQ(rest, "data");
  }
}

TEST_F(TransportInterop, HigherPriorityStreamIsSentFirst) {
  auto a = join("priority-room", "frank");
  auto b = join("priority-room", "grace");
  ASSERT_TRUE(a && b);
  // 256 KiB per stream, large enough that the order of sending shows.
  std::vector<uint8_t> payload(256 * 1024, 0x5a);
  // Both streams are opened first, then filled in one go: the later,
  // higher-priority one must still go out first.
  std::vector<quic::SendStream> streams;
  std::vector<std::vector<uint8_t>> contents;
  // Port 1 gets priority -1 and port 2 gets priority 5.
  for (auto [port, priority] : {std::pair{1u, -1}, std::pair{2u, 5}}) {
    auto opened = run(io_, a->session->open_uni());
    ASSERT_TRUE(opened && *opened);
    streams.push_back(std::move(**opened));
    streams.back().set_priority(priority);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(codec::encode(codec::UniHello{{socket_address(b->peer_id, port), 0, 0}}, bytes));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    contents.push_back(std::move(bytes));
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    // Both writes start together, so the order comes from the priorities alone.
    asio::co_spawn(
        io_,
        [&s = streams[i], &bytes = contents[i]]() -> asio::awaitable<void> {
          (void)co_await s.write_all(bytes);
          (void)s.finish();
        },
        asio::detached);
  }
  // Bytes received per socket address; when the high stream ends, the low
  // one must be well behind (with equal priorities it finishes first).
  std::map<uint64_t, size_t> received;
  std::optional<size_t> low_when_high_done;
  // The receiver sees the sender's peer ID in the addresses; ports 1 and 2 tell the two streams
  // apart.
  const uint64_t low = socket_address(a->peer_id, 1), high = socket_address(a->peer_id, 2);
  int done = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto incoming = co_await b->acceptor->next();
          if (!incoming) co_return;
          uint64_t address = incoming->hello.socket.address;
          // Bytes already buffered with the hello count too.
          received[address] += incoming->reader.buffered().size();
          for (;;) {
            auto chunk = co_await incoming->reader.stream().read_chunk();
            if (!chunk || !chunk->has_value()) break;
            received[address] += (*chunk)->size();
          }
          // How far the low stream had got when the high one ended.
          if (address == high) low_when_high_done = received[low];
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(pump_until(io_, [&] { return done == 2; }, 20s));
  EXPECT_EQ(received[high], payload.size());
  EXPECT_EQ(received[low], payload.size());
  ASSERT_TRUE(low_when_high_done.has_value());
  // The high stream must finish while the low one has less than half its payload.
  EXPECT_LT(*low_when_high_done, payload.size() / 2);
}

// Client packets with stream data dropped on the way are counted as lost:
// while their stream is open, and still after it has closed.
TEST_F(TransportInterop, DroppedStreamPacketsCountAsLost) {
  // Only peer a goes through the relay, so only its packets are dropped.
  LossyRelay relay(io_, media());
  auto a = join("loss-room", "heidi", relay.address());
  auto b = join("loss-room", "ivan");
  ASSERT_TRUE(a && b);
  auto& conn = a->session->connection();
  const uint64_t before = conn.stats().packets_lost;

  auto opened = run(io_, a->session->open_uni());
  ASSERT_TRUE(opened && *opened);
  quic::SendStream stream = std::move(**opened);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(codec::encode(codec::UniHello{{socket_address(b->peer_id, 4), 0, 0}}, bytes));
  // Kept so that the check on `received` can leave out the hello.
  const size_t hello_size = bytes.size();
  bytes.resize(bytes.size() + 256 * 1024, 0x6b);
  size_t received = 0;
  bool receiver_done = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto incoming = co_await b->acceptor->next();
        if (incoming) {
          received += incoming->reader.buffered().size();
          for (;;) {
            auto chunk = co_await incoming->reader.stream().read_chunk();
            if (!chunk || !chunk->has_value()) break;
            received += (*chunk)->size();
          }
        }
        receiver_done = true;
      },
      asio::detached);

  // Every 5th client packet is dropped, 10 times, while the bytes go out on a
  // stream left open (no end yet).
  relay.drop_every(5, 10);
  std::vector<uint64_t> samples;
  // Every reading of the loss figure is kept, so the check at the end can see that it never went
  // down.
  auto sample = [&] {
    samples.push_back(conn.stats().packets_lost);
    return samples.back();
  };
  bool written = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto r = co_await stream.write_all(bytes);
        written = r.ok();
      },
      asio::detached);
  // Waits for the whole write, all 10 drops, and a loss figure above the starting one.
  ASSERT_TRUE(pump_until(io_, [&] { return written && relay.dropped() == 10 && sample() > before; }, 15s))
      << "dropped " << relay.dropped() << ", lost " << conn.stats().packets_lost;
  const uint64_t while_open = conn.stats().packets_lost;

  // Ending the stream: once every byte is acknowledged the transport closes
  // it, and its losses stay in the figure.
  ASSERT_TRUE(stream.finish());
  std::optional<Result<std::optional<uint64_t>, quic::WriteError>> acked;
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { acked.emplace(co_await stream.stopped()); }, asio::detached);
  // The comma operator takes a sample on every check and still tests the conditions.
  ASSERT_TRUE(pump_until(io_, [&] { return (void)sample(), acked.has_value() && receiver_done; }, 15s));
  ASSERT_TRUE(*acked);
  // stopped() gives no code, so the stream ended normally rather than being stopped by the peer.
  EXPECT_FALSE(acked->value().has_value());
  // The predicate never holds, so this pumps the full 100 ms and keeps sampling after the stream
  // is gone.
  pump_until(io_, [&] { return (void)sample(), false; }, 100ms);
  EXPECT_EQ(received, bytes.size() - hello_size);
  EXPECT_GE(conn.stats().packets_lost, while_open);
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end())) << "the figure went down";
}

// The server opens a bidirectional stream of each kind toward the peer. The client refuses each
// one with the expected reset code, stop code or status, and the connection stays open.
TEST_F(TransportInterop, ServerOpenedBidiStreamsAreRefused) {
  auto a = join("bidi-room", "carol");
  ASSERT_TRUE(a);
  struct Case {
    const char* first;
    const char* field;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"webtransport", "reset_code", 0x10b},
      {"webtransport_other_session", "reset_code", 0x10b},
      {"data", "stop_code", 0x10d},
      {"request", "status", "421"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    nlohmann::json answer;
    // The admin call blocks until the server has its answer (wait_ms), so it runs on a thread
    // while this thread pumps the client.
    std::thread admin([&] {
      answer = server_->admin("POST", "/open_bidi",
                              {{"room_id", "bidi-room"}, {"peer_id", a->peer_id}, {"first", c.first}, {"wait_ms", 2000}});
    });
    pump_until(io_, [&] { return !answer.is_null(); }, 10s);
    admin.join();
    EXPECT_EQ(answer[c.field], c.expected) << answer.dump();
    EXPECT_FALSE(answer["connection_closed"].get<bool>());
  }
}

TEST_F(TransportInterop, AnOversizedRequestFromTheServerIsStoppedNotFatal) {
  // A HEADERS frame of 200,000 bytes on a stream the server opens (a request
  // whose query alone could be that long): refused by its announced size,
  // before any of it is buffered or parsed; the client lives on.
  auto a = join("huge-header-room", "gina");
  ASSERT_TRUE(a);
  // 01 is the frame type, and 80030d40 is the length as a 4-byte QUIC variable-length integer. The
  // body is hex text, so 400,000 characters make the 200,000 bytes the length announces.
  const std::string frame = "01" "80030d40" + std::string(400'000, 'a');
  nlohmann::json answer;
  std::thread admin([&] {
    answer = server_->admin("POST", "/open_bidi",
                            {{"room_id", "huge-header-room"}, {"peer_id", a->peer_id}, {"first", "hex"},
                             {"hex", frame}, {"wait_ms", 2000}});
  });
  pump_until(io_, [&] { return !answer.is_null(); }, 10s);
  admin.join();
  EXPECT_EQ(answer["stop_code"], 0x10d) << answer.dump().substr(0, 300);
  EXPECT_EQ(answer["connection_closed"], false);
  // The client session is still open, with no close reason.
  EXPECT_FALSE(a->session->close_reason());
}

TEST_F(TransportInterop, UniStreamCreditRisesAndFalls) {
  auto a = join("credit-room", "dave");
  auto b = join("credit-room", "erin");
  ASSERT_TRUE(a && b);
  // The receiver starts with a credit of 20 uni streams.
  EXPECT_EQ(b->session->tracker().limit(), 20u);
  std::vector<quic::SendStream> outgoing;
  std::vector<room::IncomingUniStream> held;
  for (int i = 0; i < 10; ++i) {
    auto opened = run(io_, a->session->open_uni());
    ASSERT_TRUE(opened && *opened);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(codec::encode(codec::UniHello{{socket_address(b->peer_id, 3), 0, 0}}, bytes));
    ASSERT_TRUE(*run(io_, (*opened)->write_all(bytes)));
    outgoing.push_back(std::move(**opened));
    auto incoming = run(io_, b->acceptor->next(), 5s);
    ASSERT_TRUE(incoming && *incoming);
    held.push_back(std::move(**incoming));
    // The limit stays at 20 through nine held streams and is 30 once the tenth is held.
    EXPECT_EQ(b->session->tracker().limit(), i < 9 ? 20u : 30u) << i;
  }
  // The raised limit also reaches the connection's concurrent uni-stream setting.
  EXPECT_EQ(b->session->connection().max_concurrent_uni_streams(), 30u);
  // Dropping every held stream brings the open count to 0 and the limit down to 10, on the tracker
  // and on the connection alike.
  held.clear();
  EXPECT_EQ(b->session->tracker().open(), 0u);
  EXPECT_EQ(b->session->tracker().limit(), 10u);
  EXPECT_EQ(b->session->connection().max_concurrent_uni_streams(), 10u);
}

}  // namespace
}  // namespace vorn
