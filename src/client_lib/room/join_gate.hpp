// What a room does with the application's sends while it is not joined:
// before its first "Joined" and from the end of a session until the next
// "Joined". Calls wait, in order, and go out once the room has joined; a
// call beyond the bound on waiting calls is refused, and so is every voice
// datagram (voice kept back would only arrive late).
//
// Shared by the application's threads (admitting sends) and the room's
// runner (joined, session ended, a waiting call sent or dropped).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "common/codec/messages.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct WaitingLimits {
  size_t calls = 256;
  size_t bytes = size_t{4} << 20;  // payload bytes of the waiting calls together
};

struct SendRefusal {
  std::string text;  // the display text, complete
  const std::string& message() const { return text; }
};

// What a call weighs against the bytes bound: its packed payload.
size_t call_weight(const codec::Call& call);

class JoinGate {
 public:
  explicit JoinGate(WaitingLimits limits = {}) : limits_(limits) {}

  bool joined() const { return joined_.load(std::memory_order_acquire); }
  // The runner: a session joined (true) or ended (false).
  void set_joined(bool joined) { joined_.store(joined, std::memory_order_release); }

  // A call of `weight` is about to be queued. While the room is not joined
  // it is refused when the calls already waiting reach the limits; while
  // joined the runner sends calls as they come, and they are only counted.
  Result<void, SendRefusal> admit_call(size_t weight);
  // The runner: a call admitted earlier was sent or dropped.
  void release_call(size_t weight);
  // Whether a voice datagram may go out now.
  Result<void, SendRefusal> admit_datagram() const;

 private:
  const WaitingLimits limits_;
  std::atomic<bool> joined_{false};
  std::mutex lock_;  // guards the two counts
  size_t calls_ = 0;
  size_t bytes_ = 0;
};

}  // namespace vorn::client
