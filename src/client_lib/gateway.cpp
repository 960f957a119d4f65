/*
 * Normalises gateway addresses and exchanges a room token at the gateway over HTTP POST.
 * request_token makes sure the shared HTTP client exists, builds the bearer header, posts the
 * fixed request body and hands the answer to read_answer. read_answer refuses non-2xx statuses,
 * and read_response parses the JSON with a depth limit, logs it with the token redacted, and lets
 * token_of pick either the gateway's error message or the new token. The token text never reaches
 * a log line.
 */
#include "client_lib/gateway.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "client_lib/http_client.hpp"
#include "common/log.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::gateway";
constexpr std::string_view kRedacted = "<redacted>";
// Answers nested deeper than this are not JSON we read (and would make the
// log line's serialisation recurse without bound).
constexpr int kMaxJsonDepth = 1024;

// Schemes whose hosts are domains (compared without case) and that have a
// default port.
bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

// Owns one curl URL handle. curl_url() may return null, in which case set reports out-of-memory
// and get reports nothing.
class Url {
 public:
  Url() : handle_(curl_url()) {}
  ~Url() { curl_url_cleanup(handle_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  CURLUcode set(CURLUPart part, const std::string& text, unsigned flags) {
    if (handle_ == nullptr) return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(handle_, part, text.c_str(), flags);
  }
  // The part's text, or nothing when the URL has none.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    // The text curl hands out is copied into a std::string and then released with curl_free.
    if (handle_ == nullptr || curl_url_get(handle_, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }

 private:
  CURLU* handle_;
};

Unexpected<GatewayUrlError> url_error(CURLUcode rc) { return fail(GatewayUrlError{curl_url_strerror(rc)}); }

// Thrown from the parser callback to unwind out of parse; it is caught separately from nlohmann's
// own exceptions.
struct TooDeep {};

Result<std::string, GatewayError> token_of(const nlohmann::json& document) {
  if (!document.is_object()) return fail(GatewayError::invalid_response());
  // An "error" member takes precedence even if "result" is also present; an error without a string
  // "message" counts as an invalid response.
  if (auto error = document.find("error"); error != document.end()) {
    if (error->is_object()) {
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        return fail(GatewayError::rejected(message->get<std::string>()));
      }
    }
    return fail(GatewayError::invalid_response());
  }
  if (auto result = document.find("result"); result != document.end() && result->is_object()) {
    if (auto token = result->find("token"); token != result->end() && token->is_string()) {
      return token->get<std::string>();
    }
  }
  return fail(GatewayError::invalid_response());
}

}  // namespace

std::string GatewayError::excerpt(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Keeps the first kMaxExcerpt bytes. Printable ASCII passes through except backslash, so any
  // "\x" in the output comes only from this escaping; a newline, for example, becomes "\x0a".
  const std::string_view kept = text.substr(0, kMaxExcerpt);
  out.reserve(kept.size() + 3);
  for (const char c : kept) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  // "..." marks that the text was cut; the earlier reserve of +3 covers it.
  if (kept.size() < text.size()) out += "...";
  return out;
}

GatewayError GatewayError::http_status(long status, std::string_view body) {
  std::string text = "gateway answered HTTP " + std::to_string(status);
  if (!body.empty()) text += ": " + excerpt(body);
  // Example: 404 gives HttpRefused, while 503 (or a 3xx) gives HttpFailed.
  return {status >= 400 && status < 500 ? Kind::HttpRefused : Kind::HttpFailed, std::move(text)};
}

Result<Gateway, GatewayUrlError> parse_gateway(std::string_view text) {
  std::string full(text);
  // An embedded NUL would silently truncate the text passed to curl through c_str(), so it is
  // rejected first.
  if (full.find('\0') != std::string::npos) return url_error(CURLUE_MALFORMED_INPUT);
  if (text.find("://") == std::string_view::npos) full = "https://" + full;

  Url url;
  if (auto rc = url.set(CURLUPART_URL, full, CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE); rc != CURLUE_OK) {
    return url_error(rc);
  }
  Gateway gateway;
  gateway.scheme = url.get(CURLUPART_SCHEME).value_or("");
  gateway.host = url.get(CURLUPART_HOST).value_or("");
  // The host is lower-cased and written back so that the serialised URL carries the same form as
  // gateway.host.
  if (is_special_scheme(gateway.scheme)) {
    for (char& c : gateway.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto rc = url.set(CURLUPART_HOST, gateway.host, 0); rc != CURLUE_OK) return url_error(rc);
  }
  if (auto port = url.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    uint16_t number = 0;
    // Parsing into uint16_t makes from_chars fail on values above 65535.
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (ec != std::errc() || end != port->data() + port->size()) return url_error(CURLUE_BAD_PORT_NUMBER);
    gateway.port = number;
  }
  gateway.path = url.get(CURLUPART_PATH).value_or("/");
  gateway.query = url.get(CURLUPART_QUERY);
  auto serialised = url.get(CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!serialised) return url_error(CURLUE_MALFORMED_INPUT);
  gateway.url = std::move(*serialised);
  return gateway;
}

Result<std::string, GatewayError> authorization_value(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  // Tab is allowed, but other control bytes and DEL are refused because the value goes into a
  // header line, where a CR or LF would split it.
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return fail(GatewayError::invalid_authorization_value());
  }
  return value;
}

Result<std::string, GatewayError> read_answer(long status, std::string_view body) {
  // Not examined for a token: an error page may carry anything.
  if (status < 200 || status > 299) return fail(GatewayError::http_status(status, body));
  return read_response(body);
}

Result<std::string, GatewayError> read_response(std::string_view body) {
  nlohmann::json document;
  try {
    // The callback sees every parse event with its nesting depth, so over-deep input is stopped
    // while parsing instead of afterwards.
    document = nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    return fail(GatewayError::json(e.what()));
  } catch (const TooDeep&) {
    return fail(GatewayError::json("nested more than 1024 levels deep"));
  }
  // The answer is copied only when debug logging is on, so the redaction never touches the
  // document that token_of reads.
  if (log::enabled(log::Level::Debug)) {
    nlohmann::json shown = document;
    if (shown.is_object()) {
      if (auto result = shown.find("result"); result != shown.end() && result->is_object()) {
        if (auto t = result->find("token"); t != result->end() && t->is_string()) *t = kRedacted;
      }
    }
    log::debug(kLog, "received response from gateway; {}", shown.dump());
  }
  return token_of(document);
}

asio::awaitable<Result<std::string, GatewayError>> request_token(const Gateway& gateway, std::string token) {
  auto client = http_client();
  // The client is built on first use; if it still cannot be obtained afterwards, the request fails
  // as a client error.
  if (!client) {
    // The room client's settings: no proxy, certificates always checked.
    if (auto built = initialize_http_client(HttpClientSettings{}, kUserAgent); !built) {
      co_return fail(GatewayError::client(built.error().message()));
    }
    client = http_client();
    if (!client) co_return fail(GatewayError::client("no HTTP client"));
  }
  auto authorization = authorization_value(token);
  if (!authorization) co_return fail(authorization.error());

  log::debug(kLog, "requesting token from gateway at {}", url_for_display(gateway.url));
  // The authorization value carries the token: it never reaches a log.
  log::debug(kLog, "sent request to gateway using Bearer {}; {}", kRedacted, kGatewayRequestBody);
  std::vector<std::string> headers;
  headers.emplace_back("content-type: application/json");
  headers.push_back("authorization: " + *authorization);
  auto response = co_await client->post(gateway.url, std::move(headers), std::string(kGatewayRequestBody));
  if (!response) {
    // Failures to build the request count as client errors, and every other transport failure
    // counts as a connection error.
    if (response.error().kind == HttpError::Kind::Build) co_return fail(GatewayError::client(response.error().text));
    co_return fail(GatewayError::connection(response.error().text));
  }

  auto new_token = read_answer(response->status, response->body);
  if (new_token) log::debug(kLog, "received token from gateway; {}", kRedacted);
  co_return new_token;
}

}  // namespace vorn::client
