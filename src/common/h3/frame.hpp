// HTTP/3 frames as this client sees them: the frame codec and the bounded
// decoder that a stream reader feeds. Pure functions over bytes; the reader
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

// Caps on the payload one frame may announce on a stream. DATA, HEADERS and
// SETTINGS frames beyond them fail with TooLarge before their payload is
// waited for; HEADERS has its own, smaller cap, checked before QPACK decoding.
struct FrameLimits {
  uint64_t max_payload = 64 * 1024;
  uint64_t max_headers_payload = 16 * 1024;
};
// The caps of the server's control stream and of request streams.
inline constexpr FrameLimits kControlStreamFrameLimits{};
inline constexpr FrameLimits kRequestStreamFrameLimits{};

struct FrameError {
  enum class Kind : uint8_t { Incomplete, UnknownFrame, Settings, Headers, TooLarge };
  Kind kind;
  uint64_t value = 0;  // Incomplete: bytes still missing; UnknownFrame, TooLarge: the type
  SettingsError settings{SettingsError::Kind::InvalidFormat};
  QpackError headers{QpackError::Kind::Malformed, {}};
  uint64_t length = 0;  // TooLarge: the announced payload length
  uint64_t limit = 0;   // TooLarge: the cap it exceeds

  static FrameError incomplete(uint64_t missing) { return {Kind::Incomplete, missing}; }
  static FrameError unknown(uint64_t type) { return {Kind::UnknownFrame, type}; }
  static FrameError too_large(uint64_t type, uint64_t length, uint64_t limit) {
    return {Kind::TooLarge, type, {SettingsError::Kind::InvalidFormat}, {QpackError::Kind::Malformed, {}}, length,
            limit};
  }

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

// Decodes frames from the front of a stream's buffer chain within `limits`,
// consuming exactly the bytes of each frame it reports. Reserved and unknown
// frames are skipped without buffering their payload: their header and the
// payload bytes at hand are dropped at once, the rest as it arrives. Once
// skipped, a reserved frame is returned as a ReservedFrame with an empty
// payload and an unknown frame as the UnknownFrame error.
//
// On Incomplete the error carries how many more bytes the decoder needs (1
// while a header is incomplete; while skipping, the bytes still to drop), so
// a reader that reads at most that many before calling again never takes a
// byte beyond the frame. On TooLarge nothing is consumed.
class FrameDecoder {
 public:
  explicit FrameDecoder(FrameLimits limits) : limits_(limits) {}

  Result<Frame, FrameError> decode(BufferChain& chain);

  // Payload bytes of a skipped frame still to come; an end of stream while
  // this is not 0 ends it inside a frame even though nothing is buffered.
  uint64_t skipping() const { return skip_remaining_; }
  const FrameLimits& limits() const { return limits_; }

 private:
  Result<Frame, FrameError> continue_skip(BufferChain& chain);

  FrameLimits limits_;
  uint64_t skip_type_ = 0;
  uint64_t skip_remaining_ = 0;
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
