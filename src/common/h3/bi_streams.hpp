// Bidirectional streams of a WebTransport session: opening the client's own
// and turning away those the server opens.
#pragma once

#include "common/quic/asio.hpp"  // before any other asio user
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/h3/qpack.hpp"
#include "common/quic/connection.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

enum class ApiVersion { V1, V2 };

// The query of a WebTransport CONNECT path.
struct QueryParameters {
  ApiVersion api_version = ApiVersion::V2;
  std::string version;  // a semantic version
  std::string uid;

  // Nothing when a key is missing or repeated or a value is malformed.
  static std::optional<QueryParameters> try_parse(std::string_view query);
};

// The status the client answers a request on a server-opened stream with:
// 400 (unreadable query), 501 (API version not offered) or 421.
int classify_request(const HeaderSection& request);

// Accepts every bidirectional stream the server opens, until the connection
// ends, and turns each away (a background task).
asio::awaitable<void> reject_all_bidi_streams(std::shared_ptr<quic::Connection> conn, uint64_t session_id);

struct OpenStreamError {
  std::string text;
  const std::string& message() const { return text; }
};

// Opens a QUIC bidirectional stream and writes the WebTransport stream signal
// (0x41 and the session identifier).
asio::awaitable<Result<quic::BiStream, OpenStreamError>> open_webtransport_bidi_stream(
    std::shared_ptr<quic::Connection> conn, uint64_t session_id);

}  // namespace vorn::h3
