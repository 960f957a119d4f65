// The wire names of the room messages' fields and variants: one table per
// record and per choice, shared by the MessagePack writer and reader and the
// readers from JSON text. A table lists the names in declaration order, which
// is the order they are written in and the index a reader accepts in place of
// the name.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/codec/messages.hpp"

namespace vorn::codec {

template <typename Index, size_t N>
struct NameTable {
  std::string_view what;  // the type as error texts name it, e.g. "struct HelloRoom"
  std::array<std::string_view, N> names;

  constexpr std::string_view operator[](Index i) const { return names[static_cast<size_t>(i)]; }
  constexpr std::span<const std::string_view> all() const { return names; }
  static constexpr size_t size() { return N; }
};

// ---- Records ----

enum class HelloRoomField : size_t {
  token,
  room_id,
  user_data,
  parameters,
  channel_masks,
  positions,
  platform_identifiers,
};
inline constexpr NameTable<HelloRoomField, 7> kHelloRoomFields{
    "struct HelloRoom",
    {"token", "room_id", "user_data", "parameters", "channel_masks", "positions", "platform_identifiers"}};

enum class PositionField : size_t { x, y, z, channel };
inline constexpr NameTable<PositionField, 4> kPositionFields{"struct Position", {"x", "y", "z", "channel"}};

// A coordinate: a one-entry map holding the raw fixed-point value.
enum class FixedPointField : size_t { bits };
inline constexpr NameTable<FixedPointField, 1> kFixedPointFields{"struct FixedPoint", {"bits"}};

enum class PeerChangeField : size_t { user_data, tags, parameters };
inline constexpr NameTable<PeerChangeField, 3> kPeerChangeFields{"struct PeerChange",
                                                                 {"user_data", "tags", "parameters"}};

enum class HelloSocketField : size_t { address, priority, label };
inline constexpr NameTable<HelloSocketField, 3> kHelloSocketFields{"struct HelloSocket",
                                                                   {"address", "priority", "label"}};

enum class PingField : size_t { id };
inline constexpr NameTable<PingField, 1> kPingFields{"struct variant Call::Ping", {"id"}};

enum class SetChannelMasksField : size_t { masks, reset };
inline constexpr NameTable<SetChannelMasksField, 2> kSetChannelMasksFields{"struct variant Call::SetChannelMasks",
                                                                           {"masks", "reset"}};

enum class SendMessageField : size_t { peer_ids, message };
inline constexpr NameTable<SendMessageField, 2> kSendMessageFields{"struct variant Call::SendMessage",
                                                                   {"peer_ids", "message"}};

enum class OkField : size_t {};
inline constexpr NameTable<OkField, 0> kOkFields{"struct variant BidiHelloResponse::Ok", {}};

enum class RejectedField : size_t { message };
inline constexpr NameTable<RejectedField, 1> kRejectedFields{"struct variant BidiHelloResponse::Rejected",
                                                             {"message"}};

// ---- Choices ----

// In the order of Call's alternatives.
enum class CallVariant : size_t { Ping, ChangeSelf, SetChannelMasks, SendMessage };
inline constexpr NameTable<CallVariant, 4> kCallVariants{"enum Call",
                                                         {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"}};
static_assert(kCallVariants.size() == std::variant_size_v<decltype(Call::value)>);

enum class BidiHelloVariant : size_t { Room };
inline constexpr NameTable<BidiHelloVariant, 1> kBidiHelloVariants{"enum BidiHello", {"Room"}};

// In the order of BidiHelloResponse's alternatives.
enum class BidiHelloResponseVariant : size_t { Ok, Rejected };
inline constexpr NameTable<BidiHelloResponseVariant, 2> kBidiHelloResponseVariants{"enum BidiHelloResponse",
                                                                                   {"Ok", "Rejected"}};
static_assert(kBidiHelloResponseVariants.size() == std::variant_size_v<decltype(BidiHelloResponse::value)>);

enum class UniHelloVariant : size_t { Socket };
inline constexpr NameTable<UniHelloVariant, 1> kUniHelloVariants{"enum UniHello", {"Socket"}};

// The error text for a variant name that is none of `variants`.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants);

}  // namespace vorn::codec
