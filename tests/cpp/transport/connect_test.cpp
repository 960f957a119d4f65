// Connection setup without a server: address order, attempt timing, the
// deadline, resolver failures, paths, the client identifier, configuration
// and the stream-credit tracker.
#include <gtest/gtest.h>

#include "transport/quic/asio.hpp"  // before any other asio user

#include <mutex>
#include <regex>

#include "common/h3/frame.hpp"
#include "transport/webtransport/bi_streams.hpp"
#include "transport/webtransport/request.hpp"
#include "transport/webtransport/uni_streams.hpp"
#include "common/log.hpp"
#include "transport/quic/connect.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Builds a UDP endpoint from a textual IPv4 or IPv6 address.
udp::endpoint ep(const char* address, uint16_t port) { return udp::endpoint(asio::ip::make_address(address), port); }

// alternate_families reorders in place. Position 0 needs IPv4, then the families alternate. A
// wrong-family entry is swapped with the next address of the needed family, and once that family
// has none left the remaining order is kept. Example: {a4,b4,c4,a6} swaps b4 and a6 at position 1,
// then stops at position 3.
TEST(AlternateFamilies, ReordersSoThatFamiliesAlternateIpv4First) {
  struct Case {
    std::vector<udp::endpoint> in;
    std::vector<udp::endpoint> out;
  };
  auto a4 = ep("10.0.0.1", 1), b4 = ep("10.0.0.2", 1), c4 = ep("10.0.0.3", 1);
  auto a6 = ep("fd00::1", 1), b6 = ep("fd00::2", 1), c6 = ep("fd00::3", 1), d6 = ep("fd00::4", 1);
  const Case cases[] = {
      {{a6, b6, c4}, {c4, b6, a6}},              // c and a swap places
      {{a4, b4, c6, d6}, {a4, c6, b4, d6}},      // a, c, b, d
      {{a4, b4}, {a4, b4}},                      // no IPv6: unchanged
      {{a6, b6}, {a6, b6}},                      // no IPv4: unchanged
      {{a4, b4, c4, a6}, {a4, a6, c4, b4}},      // stops when a family runs out
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto v = c.in;
    quic::alternate_families(v);
    EXPECT_EQ(v, c.out);
  }
}

// parse_server_url defaults the port to 4433, strips IPv6 brackets and leaves a missing path
// empty. It rejects ports over 65535 and an empty host.
TEST(ServerUrl, TakesHostPortAndPath) {
  auto plain = quic::parse_server_url("https://media.example.com/room");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "media.example.com");
  EXPECT_EQ(plain->port, 4433);
  EXPECT_EQ(plain->path, "/room");
  auto v6 = quic::parse_server_url("https://[::1]:9000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 9000);
  EXPECT_EQ(v6->path, "");
  EXPECT_FALSE(quic::parse_server_url("https://host:99999/"));
  EXPECT_FALSE(quic::parse_server_url("https://:4433/"));
}

// build_path drops any existing query, turns an empty path into "/" and appends the fixed client
// query ending in the uid. A tab is kept, while 0x01 and DEL make it fail.
TEST(RequestPath, AppendsTheClientQuery) {
  const std::string uid = "UID";
  const std::string query = "?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=UID";
  EXPECT_EQ(webtransport::build_path("", uid), "/" + query);
  EXPECT_EQ(webtransport::build_path("/rooms/a?old=1", uid), "/rooms/a" + query);
  EXPECT_EQ(webtransport::build_path("/with\ttab", uid), "/with\ttab" + query);
  EXPECT_FALSE(webtransport::build_path("/bad\x01path", uid));
  EXPECT_FALSE(webtransport::build_path("/bad\x7fpath", uid));
  // The message quotes the path as given, raw control byte included.
  EXPECT_EQ(quic::ConnectError::invalid_path("/a\x01").message(), "'/a\x01' can not be encoded as path");
}

// The 16 bytes print as six groups of 4-2-2-2-2-4 bytes, each group's bytes reversed. Two groups
// have bits forced. With byte i equal to i, 0706 becomes 0740 and 0908 becomes 0980. With all
// bytes 0xff, the same groups become FFF0 and FFC0. Two calls to client_identifier must give the
// same text.
TEST(ClientIdentifier, MasksAndReadsLittleEndianGroups) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(webtransport::format_client_identifier(bytes), "03020100-0504-0740-0980-0B0A-0F0E0D0C");
  bytes.fill(0xff);
  EXPECT_EQ(webtransport::format_client_identifier(bytes), "FFFFFFFF-FFFF-FFF0-FFC0-FFFF-FFFFFFFF");
  auto id = webtransport::client_identifier();
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{8}")));
  EXPECT_EQ(*id, webtransport::client_identifier());
}

// When the first flag is set, the verification is NoVerifier regardless of the second flag.
// Otherwise the second flag picks IgnoreHostname over Platform.
TEST(ClientConfig, SwitchesPickTheVerifier) {
  using tls::Verification;
  EXPECT_EQ(tls::tls_client_config({"h3"}, false, false).verification, Verification::Platform);
  EXPECT_EQ(tls::tls_client_config({"h3"}, false, true).verification, Verification::IgnoreHostname);
  EXPECT_EQ(tls::tls_client_config({"h3"}, true, false).verification, Verification::NoVerifier);
  EXPECT_EQ(tls::tls_client_config({"h3"}, true, true).verification, Verification::NoVerifier);
  // build_client_config must succeed for both values of its first flag, each time offering only
  // the h3 ALPN and 20 concurrent unidirectional streams.
  for (bool certs : {false, true}) {
    auto config = quic::build_client_config(certs, false);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->tls.alpn, std::vector<std::string>{"h3"});
    EXPECT_EQ(config->transport.max_concurrent_uni_streams, 20u);
  }
  EXPECT_EQ(tls::all_signature_schemes().size(), 13u);
}

// The request is round-tripped through HTTP/3 frame encoding and decoding, so the checks cover
// what is sent: CONNECT with the webtransport protocol, authority ".", the given path, no status,
// and one origin field set to "null".
TEST(ConnectRequest, CarriesTheExactPseudoHeadersAndOrigin) {
  auto section = webtransport::connect_request("/?x");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(h3::Frame(h3::HeadersFrame{section}).encode(bytes));
  BufferChain chain;
  chain.push(Bytes(bytes));
  auto cursor = chain.cursor();
  auto decoded = h3::Frame::decode(cursor);
  ASSERT_TRUE(decoded);
  const auto* headers = decoded->get_if<h3::HeadersFrame>();
  ASSERT_NE(headers, nullptr);
  const auto& p = headers->section.pseudo;
  EXPECT_EQ(p.method, "CONNECT");
  EXPECT_EQ(p.scheme, "https");
  EXPECT_EQ(p.authority, ".");
  EXPECT_EQ(p.path, "/?x");
  EXPECT_EQ(p.protocol, "webtransport");
  EXPECT_FALSE(p.status);
  EXPECT_EQ(headers->section.fields.get("origin"), "null");
  EXPECT_EQ(headers->section.fields.size(), 1u);
}

// classify_request answers with an HTTP status. A good v2 query gets 421. api-version v1 gets 501.
// An unknown api-version, a non-numeric version or a missing uid gets 400. A GET with a good query
// also gets 421.
TEST(ServerRequests, AreClassified) {
  auto request = [](std::string method, std::string path) {
    h3::HeaderSection s;
    s.pseudo.method = std::move(method);
    s.pseudo.scheme = "https";
    s.pseudo.protocol = "webtransport";
    s.pseudo.path = std::move(path);
    return s;
  };
  EXPECT_EQ(webtransport::classify_request(request("CONNECT", "/?api-version=v2&version=2.1.0&uid=a")), 421);
  EXPECT_EQ(webtransport::classify_request(request("CONNECT", "/?api-version=v1&version=2.1.0&uid=a")), 501);
  EXPECT_EQ(webtransport::classify_request(request("CONNECT", "/?api-version=v3&version=2.1.0&uid=a")), 400);
  EXPECT_EQ(webtransport::classify_request(request("CONNECT", "/?api-version=v2&version=two&uid=a")), 400);
  EXPECT_EQ(webtransport::classify_request(request("CONNECT", "/?api-version=v2&version=1.0.0")), 400);
  EXPECT_EQ(webtransport::classify_request(request("GET", "/?api-version=v2&version=2.1.0&uid=a")), 421);
}

// The limit starts at 20 and grows by 10 once free slots (limit minus open) drop to 10 or fewer.
// It shrinks by 20 once free slots reach 30. Each new limit goes to the callback. Trace: 10
// accepted leaves 10 free, so 30; all dropped leaves 30 free, so 10; one accepted leaves 9 free,
// so 20.
TEST(OpenUniStreamTracker, GrowsByTenAndShrinksByTwenty) {
  std::vector<uint32_t> told;
  webtransport::OpenUniStreamTracker tracker([&](uint32_t n) { told.push_back(n); });
  EXPECT_EQ(tracker.limit(), 20u);
  for (int i = 0; i < 9; ++i) tracker.accepted();
  EXPECT_TRUE(told.empty());
  tracker.accepted();  // the 10th leaves 10 free slots
  EXPECT_EQ(told, std::vector<uint32_t>{30});
  for (int i = 0; i < 9; ++i) tracker.dropped();
  EXPECT_EQ(told.size(), 1u);
  tracker.dropped();  // 30 free slots
  EXPECT_EQ(tracker.limit(), 10u);
  tracker.accepted();
  EXPECT_EQ(tracker.limit(), 20u);
  EXPECT_EQ(told, (std::vector<uint32_t>{30, 10, 20}));
}

TEST(OpenUniStreamTracker, NeverGrantsMoreThanTheCeiling) {
  uint32_t last = 0;
  webtransport::OpenUniStreamTracker tracker([&](uint32_t n) { last = n; });
  // A server that keeps thousands of streams open gets no more than the ceiling.
  for (int i = 0; i < 3000; ++i) tracker.accepted();
  // However many streams stay open, the limit stops at kCeiling, and the last value reported to
  // the callback is kCeiling too.
  EXPECT_EQ(tracker.limit(), webtransport::OpenUniStreamTracker::kCeiling);
  EXPECT_EQ(last, webtransport::OpenUniStreamTracker::kCeiling);
  for (int i = 0; i < 3000; ++i) tracker.dropped();
  EXPECT_EQ(tracker.open(), 0u);
  // Dropping everything shrinks the limit in steps of 20 until fewer than 30 slots are free, so it
  // ends at 29 or less.
  EXPECT_LE(tracker.limit(), 29u);
}

TEST(ServerRequests, AHugeVersionIsParsedWithoutRecursion) {
  // A value that a backtracking pattern matcher handles by deep recursion.
  const std::string huge = "1.0.0-" + std::string(200'000, 'a');
  // try_parse must accept a 200,000-character suffix and keep the version whole. A single trailing
  // '!' must make the whole query fail.
  auto query = webtransport::QueryParameters::try_parse("api-version=v2&uid=a&version=" + huge);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->version.size(), huge.size());
  EXPECT_FALSE(webtransport::QueryParameters::try_parse("api-version=v2&uid=a&version=" + huge + "!"));
}

// Captures the connect log lines with the time they were written.
class ConnectLog {
 public:
  // Installs a debug-level sink that stamps each message with the time since construction. The
  // mutex guards lines_ against concurrent sink calls.
  ConnectLog() {
    start_ = std::chrono::steady_clock::now();
    log::set_sink(
        [this](log::Level, std::string_view, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back({std::string(message), std::chrono::steady_clock::now() - start_});
        },
        log::Level::Debug);
  }
  // Clearing the sink stops the logger from calling into this object, captured by pointer, after
  // it is destroyed.
  ~ConnectLog() { log::set_sink({}); }
  // Returns copies of the matching lines in the order they were written, taken under the lock.
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> starting_with(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> out;
    for (const auto& l : lines_) {
      if (l.first.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> lines_;
};

class QuicConnect : public ::testing::Test {
 protected:
  // Runs quic_connect on the fixture's own io_context, stepping it in 10 ms slices until the
  // coroutine stores a result or 5 s pass. A hang then fails as an IO error "test timed out"
  // instead of blocking the test run.
  Result<std::shared_ptr<quic::Connection>, quic::ConnectError> race(quic::Resolver resolver,
                                                                      quic::ConnectTiming timing) {
    auto config = quic::build_client_config(false, false);
    std::optional<Result<std::shared_ptr<quic::Connection>, quic::ConnectError>> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await quic::quic_connect("example.test", 4433, *config, resolver, timing));
        },
        asio::detached);
    auto limit = std::chrono::steady_clock::now() + 5s;
    while (!out && std::chrono::steady_clock::now() < limit) io_.run_one_for(10ms);
    if (!out) return fail(quic::ConnectError{quic::ConnectError::Kind::IO, "test timed out", std::nullopt});
    return std::move(*out);
  }

  // Resolver that immediately returns the given addresses, whatever host and port it is asked for.
  static quic::Resolver answer(std::vector<udp::endpoint> addresses) {
    return [addresses](std::string, uint16_t) -> asio::awaitable<Result<std::vector<udp::endpoint>, std::string>> {
      co_return addresses;
    };
  }

  asio::io_context io_;
};

// With no addresses to try, the error is Unreachable with the text "network unreachable".
TEST_F(QuicConnect, EmptyAnswerIsUnreachable) {
  auto r = race(answer({}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quic::ConnectError::Kind::Unreachable);
  EXPECT_EQ(r.error().message(), "network unreachable");
}

// The resolver's own error text becomes the message of an InvalidServerName error.
TEST_F(QuicConnect, ResolverFailureIsInvalidServerName) {
  auto failing = [](std::string, uint16_t) -> asio::awaitable<Result<std::vector<udp::endpoint>, std::string>> {
    co_return fail(std::string("Host not found"));
  };
  auto r = race(failing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quic::ConnectError::Kind::InvalidServerName);
  EXPECT_EQ(r.error().message(), "Host not found");
}

// The resolver waits an hour, so only the 200 ms deadline can end the connect. It must report a
// QuicConnection timeout well under 2 s.
TEST_F(QuicConnect, SilentResolverEndsAtTheDeadline) {
  auto silent = [](std::string, uint16_t) -> asio::awaitable<Result<std::vector<udp::endpoint>, std::string>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::vector<udp::endpoint>{};
  };
  auto started = std::chrono::steady_clock::now();
  auto r = race(silent, {50ms, 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quic::ConnectError::Kind::QuicConnection);
  EXPECT_EQ(r.error().message(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(QuicConnect, AttemptsAreStaggeredInAlternatingOrderUntilTheDeadline) {
  // Three peers that never answer: one IPv4, two IPv6.
  udp::socket v4(io_, ep("127.0.0.1", 0));
  std::error_code ec;
  udp::socket v6a(io_), v6b(io_);
  v6a.open(udp::v6(), ec);
  if (!ec) v6a.bind(ep("::1", 0), ec);
  if (!ec) v6b.open(udp::v6(), ec);
  if (!ec) v6b.bind(ep("::1", 0), ec);
  // Without an IPv6 loopback the test is skipped rather than failed.
  if (ec) GTEST_SKIP() << "machine: no IPv6 loopback";
  auto a = v6a.local_endpoint(), b = v6b.local_endpoint(), c = v4.local_endpoint();

  ConnectLog log;
  // The resolver answers IPv6 a, IPv6 b, then IPv4 c. Alternation swaps c to the front and a to
  // the end, so the attempts must go c, b, a.
  auto r = race(answer({a, b, c}), {50ms, 1000ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out");
  auto tries = log.starting_with("trying to establish connection to 'example.test' at ");
  ASSERT_EQ(tries.size(), 3u);
  auto at = [](const udp::endpoint& e) {
    return e.address().is_v6() ? "[" + e.address().to_string() + "]:" + std::to_string(e.port())
                               : e.address().to_string() + ":" + std::to_string(e.port());
  };
  EXPECT_TRUE(tries[0].first.ends_with(at(c))) << tries[0].first;
  EXPECT_TRUE(tries[1].first.ends_with(at(b))) << tries[1].first;
  EXPECT_TRUE(tries[2].first.ends_with(at(a))) << tries[2].first;
  // 0, 50 and 100 ms after the first: never early; on a busy machine the
  // scheduler may be late, so the upper bounds are loose.
  auto gap1 = tries[1].second - tries[0].second, gap2 = tries[2].second - tries[0].second;
  EXPECT_GE(gap1, 45ms);
  EXPECT_LT(gap1, 500ms);
  EXPECT_GE(gap2, 95ms);
  EXPECT_LT(gap2, 600ms);
  EXPECT_GT(gap2, gap1);
  // The name is resolved once for all attempts.
  EXPECT_EQ(log.starting_with("resolved 'example.test' to ").size(), 1u);
}

// A handshake with no answer gets company: a fresh attempt to the same
// address every second, three in all, inside the one deadline.
TEST_F(QuicConnect, UnansweredHandshakesAreJoinedByFreshAttempts) {
  udp::socket silent(io_, ep("127.0.0.1", 0));
  ConnectLog log;
  // The extra timing fields give a one-second re-attempt interval and three attempts in total, all
  // inside the 3500 ms deadline.
  auto r = race(answer({silent.local_endpoint()}), {50ms, 3500ms, 1000ms, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out");
  auto tries = log.starting_with("trying to establish connection to 'example.test' at ");
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_GE(tries[1].second - tries[0].second, 990ms);
  EXPECT_GE(tries[2].second - tries[1].second, 990ms);
  // All three attempts start within 3 s of the first, before the deadline ends the connect.
  EXPECT_LT(tries[2].second - tries[0].second, 3000ms);
}

}  // namespace
}  // namespace vorn
