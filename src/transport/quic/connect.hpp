// QUIC connection establishment: client configuration, name resolution,
// attempts over the resolved addresses raced with a 50 ms stagger, one
// deadline for everything. The WebTransport session on top is set up by
// webtransport::Session::connect.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/quic/connection.hpp"
#include "transport/quic/error.hpp"
#include "common/result.hpp"

namespace vorn::quic {

struct ConnectOptions {
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

struct ConnectError {
  enum class Kind {
    Unreachable,
    QuicConnect,
    QuicConnection,
    QuicConfiguration,
    QuicCipherSuite,
    WebTransport,
    TlsHandshake,
    InvalidServerName,
    IO,
    InvalidPath,
  };
  Kind kind = Kind::Unreachable;
  std::string text;  // the display text, complete
  std::optional<ConnectionError> connection;

  const std::string& message() const { return text; }

  static ConnectError unreachable() { return {Kind::Unreachable, "network unreachable", std::nullopt}; }
  static ConnectError timed_out() {
    ConnectionError e{ConnectionError::Kind::TimedOut, 0, {}};
    return {Kind::QuicConnection, e.message(), e};
  }
  static ConnectError invalid_path(std::string_view path) {
    return {Kind::InvalidPath, "'" + std::string(path) + "' can not be encoded as path", std::nullopt};
  }
};

// The QUIC client configuration: TLS with ALPN h3 and the verification the
// switches ask for; the peer may open at most 20 unidirectional streams.
Result<ClientConfig, ConnectError> build_client_config(bool allow_invalid_certificates,
                                                       bool allow_invalid_hostnames);

// Resolves host and port into socket addresses; an error carries the text.
using Resolver = std::function<asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>, std::string>>(
    std::string host, uint16_t port)>;

// The system resolver.
Resolver system_resolver();

// Reorders in place so that address families alternate, IPv4 first; stops at
// the first position for which no address of the wanted family is left.
void alternate_families(std::vector<asio::ip::udp::endpoint>& addresses);

struct ConnectTiming {
  std::chrono::milliseconds stagger{50};
  std::chrono::milliseconds deadline{10'000};
  // While an attempt's handshake has had no answer for this long, a fresh
  // attempt to the same address joins the race, up to `attempts_per_address`
  // in all: under bursty loss a new Initial gets through sooner than the
  // first attempt's backed-off retransmissions.
  std::chrono::milliseconds retry{1'000};
  int attempts_per_address = 3;
};

// Resolves `host`, races connection attempts and returns the first
// established connection. Bounded by `timing.deadline` from the start.
asio::awaitable<Result<std::shared_ptr<Connection>, ConnectError>> quic_connect(std::string host, uint16_t port,
                                                                                ClientConfig config,
                                                                                Resolver resolver = system_resolver(),
                                                                                ConnectTiming timing = {});

// A server URL split into what connecting needs.
struct ServerUrl {
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 4433;
  std::string path;  // path and query as written, "" when absent
};

std::optional<ServerUrl> parse_server_url(std::string_view url);

}  // namespace vorn::quic
