// The MessagePack reader of the room messages a server sends: the answer to
// the room hello and the hello heading a socket stream. Records may arrive as
// maps (keys by name or index) or arrays; choices keyed by name or index.
#pragma once

#include <cstdint>
#include <span>

#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::codec {

Result<BidiHelloResponse, DecodeError> decode_bidi_hello_response(std::span<const uint8_t> bytes);
Result<UniHello, DecodeError> decode_uni_hello(std::span<const uint8_t> bytes);

}  // namespace vorn::codec
