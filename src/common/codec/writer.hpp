// The MessagePack writer of room messages: records as maps keyed by field
// name in declaration order, choices as one-entry maps keyed by the variant
// name, integers in their smallest form. Pure: no I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::codec {

// Each appends one message to `out`; on failure `out` is left as it was.
Result<void, EncodeError> encode(const BidiHello& message, std::vector<uint8_t>& out);
Result<void, EncodeError> encode(const UniHello& message, std::vector<uint8_t>& out);
// Fails with TooLarge when the call would exceed kMaxRoomMessageSize.
Result<void, EncodeError> encode(const Call& message, std::vector<uint8_t>& out);
Result<void, EncodeError> encode(const HelloRoom& message, std::vector<uint8_t>& out);
// One JSON value as one MessagePack object (the packed form of user data).
Result<void, EncodeError> encode(const JsonValue& value, std::vector<uint8_t>& out);

// The stream encoder of send streams: appends messages to the write buffer.
struct MsgPackEncoder {
  template <typename Message>
  Result<void, EncodeError> encode(const Message& message, std::vector<uint8_t>& buffer) const {
    return codec::encode(message, buffer);
  }
};

}  // namespace vorn::codec
