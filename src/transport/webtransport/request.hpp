// The extended CONNECT that opens a WebTransport session: its path with the
// client's query, its header section, and the process-wide client
// identifier that the query carries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/h3/qpack.hpp"

namespace vorn::webtransport {

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kLibraryVersion = "2.1.0";

struct RequestError {
  enum class Kind { Connection, Send, Frame, UnsupportedApiVersion, VarIntBoundsExceeded, Rejected, TimedOut };
  Kind kind = Kind::Frame;
  std::string text;  // the display text, complete

  const std::string& message() const { return text; }
};

// The process-wide client identifier, made once from the secure random
// source; nothing when that source failed (the connect then fails too).
std::optional<std::string> client_identifier();
// The identifier's text form for 16 given bytes.
std::string format_client_identifier(std::array<uint8_t, 16> bytes);

// The CONNECT path for a server URL path (with or without a query): the path
// without its query, or "/", followed by the client's query. Nothing when the
// path holds a control character other than tab.
std::optional<std::string> build_path(std::string_view url_path, std::string_view uid);

// The CONNECT request's header section.
h3::HeaderSection connect_request(std::string_view path);

}  // namespace vorn::webtransport
