// An application's call, read and checked on the calling thread before
// anything is sent: it must be one call as the room protocol reads it, its
// payload must pack, and it must fit the room message limit once packed and
// sealed. A call refused here never reaches the room, so nothing the
// application sends can end a session or keep a room reconnecting.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct InvalidCall {
  std::string reason;  // never holds a value of the call
  std::string message() const { return "invalid rpc format: " + reason; }
};

// What sealing adds to a payload; nothing without a cipher.
struct Sealing {
  size_t message_overhead = 0;
  size_t user_data_overhead = 0;

  // The overheads of a room with a cipher.
  static Sealing cipher();
};

// The encoded size of the room's hello with that many bytes of (sealed) user
// data in place of the stored ones.
using HelloSize = std::function<size_t(size_t user_data)>;

// Reads `json` (one JSON object naming one call) and packs its payload (the
// message of SendMessage, the user data of ChangeSelf) in place. User data
// of a ChangeSelf is stored for the hellos of later connects, so those must
// fit the limit too (`hello_size` is asked only then).
Result<codec::Call, InvalidCall> read_call(std::string_view json, const Sealing& sealing,
                                           const HelloSize& hello_size);

// Whether `call`, with its payload packed, fits the room message limit once
// sealed.
Result<void, InvalidCall> check_call_size(const codec::Call& call, const Sealing& sealing);

// The encoded size of the hello a connect sends for `hello` (the room's),
// with `user_data` bytes of (sealed) user data in place of the stored ones.
size_t hello_size(const codec::HelloRoom& hello, size_t user_data);

}  // namespace vorn::client
