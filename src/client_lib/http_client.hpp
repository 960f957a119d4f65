// The process-wide HTTPS client (libcurl) that gateway exchanges go through.
//
// Requests run on the awaiting coroutine's executor, which must run one
// handler at a time (the pool's single thread): a curl multi handle per
// request is driven by asio (curl's socket and timer callbacks become waits
// on the executor), so name resolution (curl's resolver thread), the TLS
// handshake and the transfer never block the thread that runs the executor,
// and cancelling the awaiting coroutine removes the transfer at once. A
// worker thread per request would have to be joined or abandoned on
// cancellation and at pool shutdown; the executor-driven transfer has
// nothing left behind.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "transport/quic/tls.hpp"

namespace vorn::client {

struct HttpClientSettings {
  std::optional<std::string> proxy;  // URL of a proxy for all requests
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

struct HttpError {
  enum class Kind : uint8_t {
    Build,  // the client or the request could not be set up
    Send,   // sending, or receiving the response head, failed
    Body,   // reading the response body failed
  };
  Kind kind = Kind::Send;
  std::string text;
  const std::string& message() const { return text; }
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Responses longer than this fail while the body is read.
  static constexpr size_t kMaxBodySize = size_t{1} << 20;
  // No exchange takes longer than this.
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // A proxy text that does not parse is left out (with a log line).
  static Result<std::shared_ptr<const HttpClient>, HttpError> build(const HttpClientSettings& settings,
                                                                     std::string user_agent);

  // One POST of `body` with the given header lines ("name: value"). The
  // server certificate is checked against the trust store of the media
  // connection: the file named by SSL_CERT_FILE when set, else the system's.
  asio::awaitable<Result<HttpResponse, HttpError>> post(std::string url, std::vector<std::string> headers,
                                                        std::string body) const;

  const std::string& user_agent() const { return user_agent_; }
  const std::optional<std::string>& proxy() const { return proxy_; }
  tls::Verification verification() const { return tls_.verification; }

 private:
  HttpClient(std::string user_agent, std::optional<std::string> proxy, tls::ClientConfig tls)
      : user_agent_(std::move(user_agent)), proxy_(std::move(proxy)), tls_(std::move(tls)) {}

  std::string user_agent_;
  std::optional<std::string> proxy_;
  tls::ClientConfig tls_;
};

// `url` with its password, if it has one, replaced: for log lines and messages.
std::string url_for_display(const std::string& url);

// A new reference to the client in the process-wide slot, if there is one.
std::shared_ptr<const HttpClient> http_client();

// Builds a client and stores it in the process-wide slot, replacing any
// client stored before.
Result<void, HttpError> initialize_http_client(const HttpClientSettings& settings, std::string_view user_agent);

}  // namespace vorn::client
