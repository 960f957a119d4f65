// HTTP/3 frames as this client sees them and QUIC variable-length integers.
// Pure functions over bytes; the reader that pulls frames from a receive
// stream is in frame_reader.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/settings.hpp"
#include "common/result.hpp"
#include "common/varint.hpp"

namespace vorn::h3 {

// ---- QUIC variable-length integers (RFC 9000, section 16) ----

inline constexpr uint64_t kMaxVarInt = varint::kMax;

// Encoded size of `value` in its shortest form: 1, 2, 4 or 8; 0 when it does
// not fit.
constexpr size_t var_int_size(uint64_t value) { return varint::size(value); }
// Encoded size announced by the two high bits of the first byte.
constexpr size_t var_int_length(uint8_t first_byte) { return size_t{1} << (first_byte >> 6); }

// Appends `value` in its shortest form.
Result<void, VarIntBoundsExceeded> write_var_int(uint64_t value, std::vector<uint8_t>& out);
// Reads one varint; nothing (and the cursor unmoved) when it is incomplete.
std::optional<uint64_t> decode_var_int(ChainCursor& cursor);
// Reads one varint from the front of `bytes`: the value and its length.
std::optional<std::pair<uint64_t, size_t>> decode_var_int(std::span<const uint8_t> bytes);

// ---- Frames ----

inline constexpr uint64_t kFrameData = 0x00;
inline constexpr uint64_t kFrameHeaders = 0x01;
inline constexpr uint64_t kFrameSettings = 0x04;
inline constexpr uint64_t kFrameWebTransportBidiStream = 0x41;

// Reserved (grease) frame types: 0x21 + 0x1f * N.
constexpr bool is_reserved_frame_type(uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1f == 0; }

struct FrameError {
  enum class Kind : uint8_t { Incomplete, UnknownFrame, Settings, Headers };
  Kind kind;
  uint64_t value = 0;  // Incomplete: bytes still missing; UnknownFrame: the type
  SettingsError settings{SettingsError::Kind::InvalidFormat};
  QpackError headers{QpackError::Kind::Malformed, {}};

  static FrameError incomplete(uint64_t missing) { return {Kind::Incomplete, missing}; }
  static FrameError unknown(uint64_t type) { return {Kind::UnknownFrame, type}; }

  std::string message() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

struct DataFrame {
  Bytes payload;
  friend bool operator==(const DataFrame&, const DataFrame&) = default;
};
struct HeadersFrame {
  HeaderSection section;
  friend bool operator==(const HeadersFrame&, const HeadersFrame&) = default;
};
struct SettingsFrame {
  Settings settings;
  friend bool operator==(const SettingsFrame&, const SettingsFrame&) = default;
};
struct ReservedFrame {
  uint64_t type = 0x21;
  Bytes payload;
  friend bool operator==(const ReservedFrame&, const ReservedFrame&) = default;
};
// The signal that opens a WebTransport bidirectional stream: type 0x41 and
// the session identifier, with no length field.
struct WebTransportBidiStreamFrame {
  uint64_t session_id = 0;
  friend bool operator==(const WebTransportBidiStreamFrame&, const WebTransportBidiStreamFrame&) = default;
};

struct Frame {
  using Value = std::variant<DataFrame, HeadersFrame, SettingsFrame, ReservedFrame, WebTransportBidiStreamFrame>;
  Value value;

  Frame(DataFrame f) : value(std::move(f)) {}
  Frame(HeadersFrame f) : value(std::move(f)) {}
  Frame(SettingsFrame f) : value(std::move(f)) {}
  Frame(ReservedFrame f) : value(std::move(f)) {}
  Frame(WebTransportBidiStreamFrame f) : value(std::move(f)) {}

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(value); }

  // For log lines: "DATA frame", "HEADERS frame", ...
  std::string_view name() const;

  // Appends the frame's bytes; on failure `out` is left as it was.
  Result<void, VarIntBoundsExceeded> encode(std::vector<uint8_t>& out) const;

  // Decodes one frame from the cursor. On success the cursor stands after
  // the frame. On Incomplete nothing meaningful was consumed and the error
  // carries the bytes still missing (1 while the type or length varint is
  // incomplete). On any other error the whole frame has been skipped.
  static Result<Frame, FrameError> decode(ChainCursor& cursor);

  friend bool operator==(const Frame&, const Frame&) = default;
};

// ---- Errors of reading from a stream (frame_reader.hpp) ----

struct FrameReadError {
  enum class Kind : uint8_t { Frame, Stream, UnexpectedEnd, TooLarge };
  Kind kind;
  FrameError frame{FrameError::Kind::Incomplete};  // for Frame; TooLarge: the type in `value`
  std::string stream_error{};                      // for Stream
  uint64_t length = 0;                             // for TooLarge: the announced length

  static FrameReadError of_frame(FrameError e) { return {Kind::Frame, std::move(e), {}}; }
  static FrameReadError of_stream(std::string text) { return {Kind::Stream, {FrameError::Kind::Incomplete}, std::move(text)}; }
  static FrameReadError too_large(uint64_t type, uint64_t length) {
    return {Kind::TooLarge, FrameError::unknown(type), {}, length};
  }

  std::string message() const;
};

struct VarIntReadError {
  enum class Kind : uint8_t { Stream, UnexpectedEnd };
  Kind kind;
  std::string stream_error{};
  std::string message() const;
};

}  // namespace vorn::h3
