/*
 * Tests the gateway client: parse_gateway turns an address into url, host, port, path and query,
 * authorization_value builds the Bearer header, read_response takes the token or the rejection out
 * of a JSON body, and request_token performs the whole exchange. The request tests each give
 * request_token a fresh io_context and a FakeGateway, a coroutine server on a free loopback port
 * that serves one connection. They run it through the helper run, which stops the context as soon
 * as the task finishes or gives up after 15 seconds. The interop suite starts one DevServer for
 * all its tests, and each test sets SSL_CERT_FILE through ScopedEnv.
 */
#include "client_lib/gateway.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "client_lib/http_client.hpp"
#include "common/log.hpp"
#include "common/token.hpp"
#include "interop/devserver.hpp"
#include "support/scoped_env.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// ---- pure parts ----

TEST(ParseGateway, NormalisesAndParsesTheAddress) {
  // Each row pairs an input text with the fields expected from it; an empty port or query means
  // the parsed address has none.
  struct Case {
    const char* text;
    const char* url;
    const char* host;
    std::optional<uint16_t> port;
    const char* path;
    std::optional<std::string> query;
  };
  // The rows show the normalisation: a missing scheme becomes https, the host is lowercased, an
  // empty path becomes "/", an explicit 443 on https is dropped from both url and port, dot
  // segments collapse (/a/../b gives /b), IPv6 hosts keep their brackets, and wss is kept as
  // given.
  const Case cases[] = {
      {"gateway.example.com", "https://gateway.example.com/", "gateway.example.com", {}, "/", {}},
      {"Gateway.Example.COM:8443", "https://gateway.example.com:8443/", "gateway.example.com", 8443, "/", {}},
      {"https://gw.example/api/connect?v=2", "https://gw.example/api/connect?v=2", "gw.example", {}, "/api/connect",
       "v=2"},
      {"https://gw.example:443/a/../b", "https://gw.example/b", "gw.example", {}, "/b", {}},
      {"http://127.0.0.1:4434", "http://127.0.0.1:4434/", "127.0.0.1", 4434, "/", {}},
      {"[::1]:4434", "https://[::1]:4434/", "[::1]", 4434, "/", {}},
      {"wss://gw.example/x", "wss://gw.example/x", "gw.example", {}, "/x", {}},
  };
  for (const auto& c : cases) {
    auto gateway = parse_gateway(c.text);
    // ASSERT stops at the first text that fails to parse and prints the parser's reason beside it.
    ASSERT_TRUE(gateway) << c.text << ": " << gateway.error().message();
    EXPECT_EQ(gateway->url, c.url) << c.text;
    EXPECT_EQ(gateway->host, c.host) << c.text;
    EXPECT_EQ(gateway->port, c.port) << c.text;
    EXPECT_EQ(gateway->path, c.path) << c.text;
    EXPECT_EQ(gateway->query, c.query) << c.text;
  }
}

TEST(ParseGateway, RefusesWhatIsNoUrl) {
  // The refused inputs are a space in the host, a scheme with no host, a port above 65535, an
  // unclosed IPv6 bracket, and an embedded NUL; the explicit length 4 keeps the NUL and the "x"
  // after it in the view.
  for (std::string_view text : {std::string_view("gate way.example"), std::string_view("https://"),
                                std::string_view("gw.example:99999"), std::string_view("https://[::1"),
                                std::string_view("gw\0x", 4)}) {
    auto gateway = parse_gateway(text);
    ASSERT_FALSE(gateway) << text;
    EXPECT_TRUE(gateway.error().message().starts_with("invalid gateway URL: ")) << gateway.error().message();
    // The message must carry a reason after the fixed prefix, not the prefix alone.
    EXPECT_GT(gateway.error().message().size(), std::string_view("invalid gateway URL: ").size());
  }
}

// A tab passes, while newline, carriage return, NUL, DEL and other bytes below 0x20 are refused,
// since they could end or split the header line.
TEST(GatewayRequest, AuthorizationRefusesControlBytes) {
  EXPECT_EQ(*authorization_value("a.b.c"), "Bearer a.b.c");
  EXPECT_EQ(*authorization_value("a\tb"), "Bearer a\tb");
  for (std::string_view token : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
                                 std::string_view("a\x7f"), std::string_view("\x1f")}) {
    auto value = authorization_value(token);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().kind, GatewayError::Kind::InvalidAuthorizationValue);
    EXPECT_EQ(value.error().message(), "authorization contains invalid characters");
  }
  // Pins the length of the fixed request body, the same 72 the exchange test expects in
  // Content-Length.
  EXPECT_EQ(kGatewayRequestBody.size(), 72u);
}

TEST(GatewayResponse, ReadsTheTokenOrTheRejection) {
  struct Case {
    const char* body;
    std::optional<std::string> token;
    // Rows that leave these out expect the generic InvalidResponse failure.
    GatewayError::Kind kind = GatewayError::Kind::InvalidResponse;
    const char* text = "response is not valid";
  };
  using K = GatewayError::Kind;
  // An error object with a string message wins even when a result is present; an error that is not
  // such an object, a token that is not a string, a result that is not an object, and a body that
  // is not an object all give InvalidResponse, even beside a valid result.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{"token":"t1","extra":1},"other":[]})", "t1"},
      {R"({"result":{"token":"t1"},"error":{"message":"no room"}})", {}, K::Rejected, "no room"},
      {R"({"error":{"code":-1,"message":"denied"}})", {}, K::Rejected, "denied"},
      {R"({"error":"denied","result":{"token":"t1"}})", {}},
      {R"({"error":{"code":-1}})", {}},
      {R"({"error":null})", {}},
      {R"({"result":{"token":5}})", {}},
      {R"({"result":"t1"})", {}},
      {R"(["t1"])", {}},
      {R"("t1")", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    auto token = read_response(c.body);
    // Successful rows compare the token; failing rows compare both the kind and the exact message.
    if (c.token) {
      ASSERT_TRUE(token) << c.body;
      EXPECT_EQ(*token, *c.token);
    } else {
      ASSERT_FALSE(token) << c.body;
      EXPECT_EQ(token.error().kind, c.kind) << c.body;
      EXPECT_EQ(token.error().message(), c.text) << c.body;
    }
  }
}

// ---- the request, against a plain HTTP server in the test ----

// Accepts one connection, keeps what it receives, and answers with `reply`
// (or, when there is none, holds the connection without answering).
class FakeGateway {
 public:
  // Binding to port 0 lets the system pick a free loopback port, which url() and port() read back
  // from the acceptor.
  explicit FakeGateway(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // The "/rpc" path lets the exchange test check the target in the request line.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/rpc"; }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // run is spawned detached on the acceptor's executor, so it only makes progress while the caller
  // runs that io_context, as the helper run does.
  void serve(std::optional<std::string> reply) {
    asio::co_spawn(acceptor_.get_executor(), run(std::move(reply)), asio::detached);
  }

  // request_ and accepted_ hold what the server saw only after the io_context has run it.
  const std::string& request() const { return request_; }
  int accepted() const { return accepted_; }

 private:
  asio::awaitable<void> run(std::optional<std::string> reply) {
    std::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // A failed accept returns without counting a connection.
    if (ec) co_return;
    ++accepted_;
    char buffer[4096];
    // Reads until complete() sees the headers and the whole declared body, at most 100 reads; a
    // read error, such as the peer closing, ends the coroutine without a reply.
    for (int reads = 0; reads < 100 && !complete(); ++reads) {
      const size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      request_.append(buffer, n);
    }
    // Without a reply the socket stays open for 20 seconds, longer than the helper's 15-second
    // bound, so the client sees neither data nor a close while the test waits.
    if (!reply) {
      asio::steady_timer hold(socket.get_executor(), 20s);
      co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // An empty reply writes nothing, so the client sees the connection shut down with no response
    // at all.
    co_await asio::async_write(socket, asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  // True once the blank line ending the headers has arrived and, if a "Content-Length: " header
  // appears before it, that many body bytes follow. Example: with the headers ending at index 100
  // and a length of 72, it needs a size of at least 100 + 4 + 72 = 176. Only this exact spelling
  // of the header is found; any other counts as no body.
  bool complete() const {
    const auto end = request_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto length = request_.find("Content-Length: ");
    if (length == std::string::npos || length > end) return true;
    // end + 4 skips the CRLFCRLF, and length + 16 skips "Content-Length: "; stoul stops at the
    // "\r" after the digits.
    return request_.size() >= end + 4 + std::stoul(request_.substr(length + 16));
  }

  tcp::acceptor acceptor_;
  std::string request_;
  // Counts accepted connections, at most one for each serve call.
  int accepted_ = 0;
};

// Content-Length matches the body, so the client can read the whole body without waiting for the
// close.
std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Runs `task` on `io` (bounded in time) and returns its result.
Result<std::string, GatewayError> run(asio::io_context& io, asio::awaitable<Result<std::string, GatewayError>> task) {
  // Stays empty if the task has not completed when run_for returns.
  std::optional<Result<std::string, GatewayError>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await std::move(task));
        // Stopping the context ends run_for at once, so the test does not wait out other pending
        // work such as a silent server's 20-second timer.
        io.stop();
      },
      asio::detached);
  io.run_for(15s);
  // A task that did not finish in time becomes a connection error, so a hanging request fails the
  // test instead of blocking it.
  if (!out) return fail(GatewayError::connection("the test gave up waiting"));
  return std::move(*out);
}

// Builds a Gateway from a URL the test knows to be valid; a parse failure is recorded as a test
// failure.
Gateway gateway_at(const std::string& url) {
  auto gateway = parse_gateway(url);
  EXPECT_TRUE(gateway);
  return *gateway;
}

TEST(GatewayRequest, SendsExactlyTheExchange) {
  asio::io_context io;
  FakeGateway server(io);
  server.serve(http_reply("200 OK", R"({"jsonrpc":"2.0","id":1,"result":{"token":"new.token"}})"));
  std::vector<std::string> lines;
  // The sink keeps the message text of every log line written during the request; it is cleared
  // right after, so later tests log as usual.
  log::set_sink([&lines](log::Level, std::string_view, std::string_view message) { lines.emplace_back(message); });
  auto token = run(io, request_token(gateway_at(server.url()), "old.secret.token"));
  log::set_sink({});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "new.token");

  const std::string& request = server.request();
  EXPECT_TRUE(request.starts_with("POST /rpc HTTP/1.1\r\n")) << request;
  // The header names are checked in the case the client writes them: lowercase content-type and
  // authorization, capitalised User-Agent and Content-Length.
  for (const char* line : {"\r\ncontent-type: application/json\r\n", "\r\nauthorization: Bearer old.secret.token\r\n",
                           "\r\nUser-Agent: quor-client-lib/2.1.0\r\n", "\r\nContent-Length: 72\r\n"}) {
    EXPECT_NE(request.find(line), std::string::npos) << line << " in " << request;
  }
  // No Expect header, so the server never has to send 100 Continue before the body arrives.
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  // The body must be exactly kGatewayRequestBody, directly after the blank line.
  EXPECT_TRUE(request.ends_with("\r\n\r\n" + std::string(kGatewayRequestBody)));

  // The exchange is logged, but neither token ever is.
  ASSERT_GE(lines.size(), 4u);
  // The first line names the gateway URL, and the last states that a token arrived without showing
  // it.
  EXPECT_EQ(lines[0], "requesting token from gateway at " + server.url());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("old.secret.token"), std::string::npos) << line;
    EXPECT_EQ(line.find("new.token"), std::string::npos) << line;
  }
  EXPECT_EQ(lines.back(), "received token from gateway; <redacted>");
}

TEST(GatewayRequest, BodiesThatAreNoAnswerFail) {
  struct Case {
    std::string body;
    GatewayError::Kind kind;
    const char* prefix;
  };
  // Empty, non-JSON and 2000-deep nested bodies are Json errors, an error object is a Rejected
  // answer carrying its message, and a body one byte over HttpClient::kMaxBodySize fails while it
  // is read, as a Connection error.
  const Case cases[] = {
      {"", GatewayError::Kind::Json, "gateway returned invalid json; "},
      {"<html>busy</html>", GatewayError::Kind::Json, "gateway returned invalid json; "},
      {std::string(2000, '[') + std::string(2000, ']'), GatewayError::Kind::Json, "gateway returned invalid json; "},
      {R"({"error":{"message":"no such room"}})", GatewayError::Kind::Rejected, "no such room"},
      {std::string(HttpClient::kMaxBodySize + 1, ' '), GatewayError::Kind::Connection, "error reading response body"},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh io_context and server, since a FakeGateway serves only one connection
    // and run stops its context.
    asio::io_context io;
    FakeGateway server(io);
    server.serve(http_reply("200 OK", c.body));
    auto token = run(io, request_token(gateway_at(server.url()), "t"));
    ASSERT_FALSE(token) << c.prefix;
    EXPECT_EQ(token.error().kind, c.kind) << token.error().message();
    EXPECT_TRUE(token.error().message().starts_with(c.prefix)) << token.error().message();
  }
}

bool printable(const std::string& text) {
  // Accepts only bytes 0x20 to 0x7e; bytes of 0x80 and above are negative as a signed char and
  // fail the first test too.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

TEST(GatewayRequest, HostileAnswersGiveBoundedPrintableTexts) {
  using K = GatewayError::Kind;
  const std::string token_body = R"({"jsonrpc":"2.0","id":1,"result":{"token":"new.token"}})";
  // Terminal escapes (set the title, clear the screen) as the server sends
  // them, and as the text shows them.
  const std::string raw_escapes = "\x1b]0;owned\x07\x1b[2J";
  // Each control byte appears as \x and two hex digits.
  const std::string escapes = R"(\x1b]0;owned\x07\x1b[2J)";
  struct Case {
    std::string status;
    std::string body;
    K kind;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // Statuses outside 2xx fail even with a token in the body: 500 and 302 are HttpFailed, while 401
  // and 403 are HttpRefused, and an empty body adds no colon. The 403 excerpt keeps the first 256
  // raw body bytes (the 14 escape bytes plus 242 'x'), escapes them and adds "...", so the limit
  // counts bytes before escaping. Invalid UTF-8, in the body or inside a string, fails as Json; in
  // a rejection message, é (c3 a9) and the backslash (5c) are escaped too.
  const Case cases[] = {
      // A status outside 2xx fails, whatever the body holds.
      {"500 Internal Server Error", token_body, K::HttpFailed, "gateway answered HTTP 500: " + token_body},
      {"302 Found", token_body, K::HttpFailed, "gateway answered HTTP 302: " + token_body},
      {"401 Unauthorized", "", K::HttpRefused, "gateway answered HTTP 401"},
      {"403 Forbidden", raw_escapes + std::string(1000, 'x'), K::HttpRefused,
       "gateway answered HTTP 403: " + escapes + std::string(256 - 14, 'x') + "..."},
      // Bytes that are no UTF-8, and a rejection of 900 kB with terminal escapes.
      {"200 OK", "\xff\xfe\x1b[31m", K::Json, "gateway returned invalid json; ", true},
      {"200 OK", R"({"error":{"message":")" + std::string("\xc3\x28") + R"("}})", K::Json,
       "gateway returned invalid json; ", true},
      {"200 OK", R"({"error":{"message":"\u001b]0;owned\u0007\u001b[2J)" + std::string(900000, 'A') + R"("}})",
       K::Rejected, escapes + std::string(256 - 14, 'A') + "..."},
      {"200 OK", R"({"error":{"message":"caf\u00e9 \\ ok"}})", K::Rejected, R"(caf\xc3\xa9 \x5c ok)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    FakeGateway server(io);
    server.serve(http_reply(c.status, c.body));
    auto token = run(io, request_token(gateway_at(server.url()), "t"));
    ASSERT_FALSE(token) << c.status;
    const std::string& text = token.error().message();
    EXPECT_EQ(token.error().kind, c.kind) << text;
    EXPECT_TRUE(printable(text)) << text;
    // The bound allows about 40 characters of fixed text, 4 output characters (\xNN) for each
    // excerpt byte, and 3 for "...".
    EXPECT_LE(text.size(), 40 + 4 * GatewayError::kMaxExcerpt + 3) << text;
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(GatewayRequest, APlainHttpGatewayThatAnswersNothingSuggestsHttps) {
  asio::io_context io;
  FakeGateway server(io);
  server.serve("");  // as a TLS server does with a plain request
  // The server reads the request and closes without a byte; on an http URL the client turns that
  // into a hint to use https.
  auto token = run(io, request_token(gateway_at(server.url()), "t"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, GatewayError::Kind::Connection);
  EXPECT_EQ(token.error().message(), "Empty reply from server; use https");
}

TEST(GatewayRequest, AnInvalidTokenIsRefusedBeforeAnythingIsSent) {
  asio::io_context io;
  FakeGateway server(io);
  server.serve(http_reply("200 OK", "{}"));
  auto token = run(io, request_token(gateway_at(server.url()), "a\nb"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "authorization contains invalid characters");
  // restart is needed because run stopped the context; 50 more milliseconds give any connection
  // that was opened time to be accepted, so a count of 0 shows none was made.
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(GatewayRequest, AnUnreachableGatewayIsAConnectionError) {
  asio::io_context io;
  uint16_t port = 0;
  {
    FakeGateway closed(io);  // a port that was free a moment ago
    // The acceptor closes when closed leaves its scope, so connections to this port are refused
    // unless something else takes it in the meantime.
    port = closed.port();
  }
  auto token = run(io, request_token(gateway_at("http://127.0.0.1:" + std::to_string(port) + "/"), "t"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, GatewayError::Kind::Connection);
  EXPECT_FALSE(token.error().message().empty());
}

TEST(GatewayRequest, ASilentGatewayNeitherBlocksTheThreadNorOutlivesCancellation) {
  asio::io_context io;
  FakeGateway server(io);
  server.serve(std::nullopt);
  int ticks = 0;
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io);
    for (;;) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  auto request = [&]() -> asio::awaitable<Result<std::string, GatewayError>> {
    asio::steady_timer limit(io, 300ms);
    // The || operator completes with whichever operation finishes first and cancels the other;
    // index 0 means request_token finished first.
    auto raced = co_await (request_token(gateway_at(server.url()), "t") || limit.async_wait(asio::use_awaitable));
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return fail(GatewayError::connection("cancelled by the test"));
  };
  asio::co_spawn(io, ticker(), asio::detached);
  const auto start = std::chrono::steady_clock::now();
  auto token = run(io, request());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "cancelled by the test");
  // Far below the server's 20-second hold, so cancellation ended the wait.
  EXPECT_LT(elapsed, 5s);
  // The ticker runs every 10 ms, so at least 10 ticks during the 300 ms wait show the request
  // never blocked the thread; run's stop ends the ticker too.
  EXPECT_GE(ticks, 10);  // the thread kept running other work meanwhile
  // The request had connected before it was cancelled.
  EXPECT_EQ(server.accepted(), 1);
}

// ---- against the reference server's gateway (HTTPS) ----

class GatewayInterop : public ::testing::Test {
 protected:
  // One DevServer serves every test of the suite; it is released into a raw pointer and deleted
  // once the suite ends.
  static void SetUpTestSuite() { server_ = testing::DevServer::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testing::DevServer* server_;
};
testing::DevServer* GatewayInterop::server_ = nullptr;

TEST_F(GatewayInterop, ExchangesAGatewayTokenForAMediaServerToken) {
  test::ScopedEnv trust("SSL_CERT_FILE", &server_->ca_file());
  asio::io_context io;
  const std::string access = server_->token("room1", "user1", "'gateway'");
  auto token = run(io, request_token(gateway_at(server_->gateway_url()), access));
  ASSERT_TRUE(token) << token.error().message();
  auto parsed = token::parse(*token);
  ASSERT_TRUE(parsed);
  // The exchanged token must be for the Sfu audience, name the media server's host:port in adr,
  // and keep the user id from the gateway token.
  EXPECT_TRUE(token::admits_audience(parsed->claims, token::Audience::Sfu, false));
  EXPECT_EQ(parsed->claims.adr,
            server_->media_host() + ":" + std::to_string(server_->media_port()));
  EXPECT_EQ(parsed->claims.uid, "user1");
}

TEST_F(GatewayInterop, TheGatewaysRefusalIsItsMessage) {
  test::ScopedEnv trust("SSL_CERT_FILE", &server_->ca_file());
  asio::io_context io;
  auto token = run(io, request_token(gateway_at(server_->gateway_url()), "not-a-token"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, GatewayError::Kind::Rejected);
  EXPECT_EQ(token.error().message(), "token is not formatted correctly");
}

TEST_F(GatewayInterop, AnUntrustedCertificateIsRefused) {
  const std::string other_store = std::string(VORN_SOURCE_DIR) + "/tests/cpp/client/no_such_store.pem";
  // The null store pointer and a store path that is not the dev server's CA both have to fail
  // verification with the hint about SSL_CERT_FILE.
  for (const std::string* store : {static_cast<const std::string*>(nullptr), &other_store}) {
    test::ScopedEnv trust("SSL_CERT_FILE", store);
    asio::io_context io;
    auto token = run(io, request_token(gateway_at(server_->gateway_url()), "t"));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, GatewayError::Kind::Connection) << token.error().message();
    EXPECT_TRUE(token.error().message().ends_with(
        "; if the server's certificate is issued by a private CA, set SSL_CERT_FILE to that CA's file"))
        << token.error().message();
  }
}

}  // namespace
}  // namespace vorn::client
