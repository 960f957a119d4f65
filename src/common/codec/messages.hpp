// Room control messages and their value types, the errors of their codecs
// and the size limits of the streams that carry them. The MessagePack writer
// and reader, the stream framing and the readers from JSON text live beside
// this header (writer, reader, framing, json_reader). Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/position.hpp"

namespace vorn::codec {

using JsonValue = nlohmann::json;
// Text keys to JSON values.
using Parameters = nlohmann::json::object_t;

// Nesting limit of the MessagePack writer.
inline constexpr size_t kMaxDepth = 1024;

// ---- Size limits ----

// Largest room message read from the room stream, and largest `Call` written
// to it (so that no peer can make every receiver drop its room stream).
inline constexpr size_t kMaxRoomMessageSize = size_t{1} << 20;
// Largest hello read at the head of a socket stream.
inline constexpr size_t kMaxSocketHelloSize = size_t{64} << 10;
// Largest message on a reliable socket stream.
inline constexpr size_t kMaxSocketMessageSize = size_t{10} << 20;

// ---- Errors ----

struct EncodeError {
  enum class Kind : uint8_t {
    Io,        // the stream failed
    Framing,   // the MessagePack writer failed (depth limit)
    TooLarge,  // the message exceeds its stream's size limit
  };
  Kind kind = Kind::Framing;
  std::string text{};
  const std::string& message() const { return text; }
};

struct DecodeError {
  enum class Kind : uint8_t {
    Io,           // the stream failed
    InvalidData,  // not MessagePack (reserved marker, size overflow)
    Read,         // a MessagePack read error (truncated value, wrong type)
    Value,        // readable MessagePack of the wrong shape
    TooLarge,     // an object announces more bytes than the stream allows
  };
  Kind kind = Kind::Value;
  std::string text{};
  const std::string& message() const { return text; }
};

struct JsonError {
  enum class Kind : uint8_t { Syntax, MissingField, DuplicateField, UnknownVariant, InvalidType, InvalidValue };
  Kind kind = Kind::Syntax;
  std::string text{};
  const std::string& message() const { return text; }
};

// ---- Value types ----

// A peer's user data: an arbitrary value or a byte string (the packed form).
// The default is the empty byte string.
class UserData {
 public:
  UserData() = default;
  static UserData from_bytes(std::vector<uint8_t> bytes);
  static UserData from_value(JsonValue value);

  bool is_bytes() const { return std::holds_alternative<std::vector<uint8_t>>(v_); }
  const std::vector<uint8_t>* bytes() const { return std::get_if<std::vector<uint8_t>>(&v_); }
  const JsonValue* value() const { return std::get_if<JsonValue>(&v_); }
  bool is_empty_bytes() const { return is_bytes() && bytes()->empty(); }

  friend bool operator==(const UserData&, const UserData&) = default;

 private:
  std::variant<std::vector<uint8_t>, JsonValue> v_;
};

struct ChannelMaskEntry {
  PeerId peer_id = 0;  // 0: every peer not listed
  ChannelMask mask = 0;
  friend bool operator==(const ChannelMaskEntry&, const ChannelMaskEntry&) = default;
};

// ---- Messages ----

// The join request, carried by BidiHello's Room variant.
struct HelloRoom {
  std::string token;
  std::optional<std::string> room_id;
  UserData user_data;
  Parameters parameters;
  std::vector<ChannelMaskEntry> channel_masks;
  std::vector<Position> positions;
  std::vector<std::string> platform_identifiers;
  friend bool operator==(const HelloRoom&, const HelloRoom&) = default;
};

// First message on the room stream, client to server: always `Room`.
struct BidiHello {
  HelloRoom room;
};

// First message on the room stream, server to client.
struct BidiHelloResponse {
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Rejected {
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Ok, Rejected> value;

  bool ok() const { return std::holds_alternative<Ok>(value); }
  friend bool operator==(const BidiHelloResponse&, const BidiHelloResponse&) = default;
};

struct HelloSocket {
  uint64_t address = 0;
  int32_t priority = 0;
  int32_t label = 0;
  friend bool operator==(const HelloSocket&, const HelloSocket&) = default;
};

// First message on every socket stream: always `Socket`.
struct UniHello {
  HelloSocket socket;
  friend bool operator==(const UniHello&, const UniHello&) = default;
};

// A change of the own peer's data; absent fields are not written.
struct PeerChange {
  std::optional<UserData> user_data;
  std::optional<std::vector<std::string>> tags;
  std::optional<Parameters> parameters;
  friend bool operator==(const PeerChange&, const PeerChange&) = default;
};

struct Ping {
  uint32_t id = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct ChangeSelf {
  PeerChange change;
  friend bool operator==(const ChangeSelf&, const ChangeSelf&) = default;
};
struct SetChannelMasks {
  std::vector<ChannelMaskEntry> masks;
  bool reset = false;  // drop masks not mentioned
  friend bool operator==(const SetChannelMasks&, const SetChannelMasks&) = default;
};
struct SendMessage {
  std::vector<PeerId> peer_ids;  // empty: every peer of the room
  UserData message;
  friend bool operator==(const SendMessage&, const SendMessage&) = default;
};

// A command from client to server on the room stream.
struct Call {
  std::variant<Ping, ChangeSelf, SetChannelMasks, SendMessage> value;

  std::string_view variant_name() const;
  friend bool operator==(const Call&, const Call&) = default;
};

}  // namespace vorn::codec
