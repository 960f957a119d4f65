// The gateway exchange: an access token that is not yet addressed to a media
// server is exchanged over HTTPS for one that is. One JSON-RPC request per
// exchange, through the process-wide HTTPS client.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vorn::client {

struct GatewayError {
  enum class Kind : uint8_t {
    InvalidAuthorizationValue,  // the token holds bytes a header value cannot carry
    Connection,                 // sending, or receiving the answer, failed
    Client,                     // the HTTPS client could not be built
    Json,                       // the answer is not JSON
    InvalidResponse,            // the answer is JSON of the wrong shape
    Rejected,                   // the gateway answered with an error message
    HttpRefused,                // a 4xx status: the request (the token) was refused
    HttpFailed,                 // any other status outside 2xx
  };
  Kind kind = Kind::InvalidResponse;
  std::string text;  // the display text, complete

  const std::string& message() const { return text; }

  static GatewayError invalid_authorization_value() {
    return {Kind::InvalidAuthorizationValue, "authorization contains invalid characters"};
  }
  static GatewayError connection(std::string client_message) { return {Kind::Connection, std::move(client_message)}; }
  static GatewayError client(std::string client_message) { return {Kind::Client, std::move(client_message)}; }
  // The texts below carry the server's words only as a bounded, printable
  // excerpt (`excerpt`): an answer may hold any bytes, and any amount.
  static GatewayError json(std::string_view reader_message) {
    return {Kind::Json, "gateway returned invalid json; " + excerpt(reader_message)};
  }
  static GatewayError invalid_response() { return {Kind::InvalidResponse, "response is not valid"}; }
  static GatewayError rejected(std::string_view gateway_message) { return {Kind::Rejected, excerpt(gateway_message)}; }
  // "gateway answered HTTP {status}", then ": " and an excerpt of the body
  // when it has one.
  static GatewayError http_status(long status, std::string_view body);

  // At most kMaxExcerpt bytes of `text`, each byte outside printable ASCII
  // (and the backslash) written as \xHH; "..." marks a cut.
  static constexpr size_t kMaxExcerpt = 256;
  static std::string excerpt(std::string_view text);
};

// A gateway address, parsed and serialised.
struct Gateway {
  std::string url;  // the whole URL, serialised
  std::string scheme;
  std::string host;
  std::optional<uint16_t> port;  // absent when the scheme's default
  std::string path;
  std::optional<std::string> query;

  friend bool operator==(const Gateway&, const Gateway&) = default;
};

struct GatewayUrlError {
  std::string parser_message;
  std::string message() const { return "invalid gateway URL: " + parser_message; }
};

// Text without "://" gets the prefix "https://"; the result is parsed as an
// absolute URL.
Result<Gateway, GatewayUrlError> parse_gateway(std::string_view text);

// The user agent of the room client's HTTPS requests.
inline constexpr std::string_view kUserAgent = "quor-client-lib/2.1.0";

// The exact request body of the exchange (72 bytes).
inline constexpr std::string_view kGatewayRequestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";

// "Bearer " and the token; fails when a byte is below 0x20 (but not TAB) or
// is 0x7F.
Result<std::string, GatewayError> authorization_value(std::string_view token);

// The token of an answer: a status outside 2xx fails whatever the body
// holds; otherwise `read_response` of the body.
Result<std::string, GatewayError> read_answer(long status, std::string_view body);

// The token of a JSON-RPC answer's body: JSON nested at most 1024 levels
// deep, where an "error" member decides (its "message" text is the
// rejection), otherwise "result" must hold a "token" text. At debug level the
// answer is logged with that token redacted.
Result<std::string, GatewayError> read_response(std::string_view body);

// One exchange of `token` (the compact token text) at `gateway`: the new
// token text. Runs on the calling coroutine's executor and never blocks it;
// cancelling the awaiting coroutine abandons the request.
asio::awaitable<Result<std::string, GatewayError>> request_token(const Gateway& gateway, std::string token);

}  // namespace vorn::client
