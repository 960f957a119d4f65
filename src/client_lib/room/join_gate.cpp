/*
 * Counts admitted calls and their payload bytes under a mutex, beside an atomic joined flag. The
 * limits apply only while that flag is false, and datagrams check the flag alone.
 */
#include "client_lib/room/join_gate.hpp"

#include <fmt/format.h>

#include <variant>

namespace vorn::client {

// Only byte-form payloads weigh anything; structured values, changes without user data and other
// call kinds weigh 0.
size_t call_weight(const codec::Call& call) {
  const codec::UserData* payload = nullptr;
  if (const auto* send = std::get_if<codec::SendMessage>(&call.value)) {
    payload = &send->message;
  } else if (const auto* change = std::get_if<codec::ChangeSelf>(&call.value)) {
    if (change->change.user_data) payload = &*change->change.user_data;
  }
  const auto* bytes = payload != nullptr ? payload->bytes() : nullptr;
  return bytes != nullptr ? bytes->size() : 0;
}

Result<void, SendRefusal> JoinGate::admit_call(size_t weight) {
  std::lock_guard guard(lock_);
  // With the default limits and 256 calls waiting, the 257th call is refused. A joined room counts
  // calls without any limit.
  if (!joined() && (calls_ + 1 > limits_.calls || bytes_ + weight > limits_.bytes)) {
    return fail(SendRefusal{fmt::format(
        "room is not joined and too many calls wait for it (at most {} calls of {} bytes in all); "
        "await room.joined()",
        limits_.calls, limits_.bytes)});
  }
  ++calls_;
  bytes_ += weight;
  return {};
}

void JoinGate::release_call(size_t weight) {
  std::lock_guard guard(lock_);
  if (calls_ > 0) --calls_;
  // Clamped so that an unmatched release never wraps below zero.
  bytes_ -= std::min(bytes_, weight);
}

Result<void, SendRefusal> JoinGate::admit_datagram() const {
  if (joined()) return {};
  return fail(SendRefusal{"room is not joined; datagrams are sent only while it is (await room.joined())"});
}

}  // namespace vorn::client
