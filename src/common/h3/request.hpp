// The WebTransport session of a connection: the client's HTTP/3 control
// stream, the extended CONNECT request with its path, and the watcher that
// closes the connection when the session's request stream ends.
#pragma once

#include "common/quic/asio.hpp"  // before any other asio user
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/h3/constants.hpp"
#include "common/h3/frame.hpp"
#include "common/h3/frame_reader.hpp"
#include "common/quic/connection.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kLibraryVersion = "2.1.0";

struct RequestError {
  enum class Kind { Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded, Rejected };
  Kind kind = Kind::Frame;
  std::string text;  // the display text, complete

  const std::string& message() const { return text; }
};

// The process-wide client identifier (made once from the secure random source).
const std::string& client_identifier();
// The identifier's text form for 16 given bytes.
std::string format_client_identifier(std::array<uint8_t, 16> bytes);

// The CONNECT path for a server URL path (with or without a query): the path
// without its query, or "/", followed by the client's query. Nothing when the
// path holds a control character other than tab.
std::optional<std::string> build_path(std::string_view url_path);
std::optional<std::string> build_path(std::string_view url_path, std::string_view uid);

// Opens the client's control stream with its SETTINGS and keeps it open for
// the life of the connection (a background task).
void start_settings_stream(const std::shared_ptr<quic::Connection>& conn);

// Sends the extended CONNECT on a new bidirectional stream and reads the
// response. On success the session identifier; the request stream is then
// watched in the background, and server-opened bidirectional streams are
// turned away.
asio::awaitable<Result<uint64_t, RequestError>> request_web_transport(std::shared_ptr<quic::Connection> conn,
                                                                      std::string path);

// The CONNECT request's header section.
HeaderSection connect_request(std::string_view path);

}  // namespace vorn::h3
