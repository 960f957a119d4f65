// Bidirectional streams the server opens: this client takes none. Each is
// read for its first frame and turned away with the fitting answer.
#pragma once

#include "transport/quic/asio.hpp"  // before any other asio user

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/h3/qpack.hpp"
#include "transport/quic/stream.hpp"

namespace vorn::webtransport {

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
int classify_request(const h3::HeaderSection& request);

// Reads the first frame of a server-opened bidirectional stream and turns
// the stream away.
asio::awaitable<void> turn_away(quic::BiStream stream, uint64_t session_id);

}  // namespace vorn::webtransport
