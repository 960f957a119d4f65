// HTTP/3 frames as this client sees them. Pure functions over bytes; the reader
// that pulls frames from a receive stream is in frame_reader.hpp.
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
#include "common/h3/constants.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/settings.hpp"
#include "common/result.hpp"
#include "common/varint.hpp"

namespace vorn::h3 {

// ---- Frames ----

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
  enum class Kind : uint8_t { Frame, Stream, UnexpectedEnd };
  Kind kind;
  FrameError frame{FrameError::Kind::Incomplete};  // for Frame
  std::string stream_error{};                      // for Stream

  static FrameReadError of_frame(FrameError e) { return {Kind::Frame, std::move(e), {}}; }
  static FrameReadError of_stream(std::string text) { return {Kind::Stream, {FrameError::Kind::Incomplete}, std::move(text)}; }

  std::string message() const;
};

struct VarIntReadError {
  enum class Kind : uint8_t { Stream, UnexpectedEnd };
  Kind kind;
  std::string stream_error{};
  std::string message() const;
};

}  // namespace vorn::h3
