// Replay windows: a fixed ring of one-byte slots over the counters just above
// the lowest counter not yet accepted. Nothing is allocated per packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/kind.hpp"

namespace vorn::crypto {

// The highest counter accepted so far, per kind (0: none).
using HighWater = std::array<uint32_t, kKindCount>;

class ReplayWindow {
 public:
  static constexpr size_t kMaxSlots = 32;

  // `slots` is 0 (counters must strictly increase) up to kMaxSlots.
  explicit ReplayWindow(size_t slots);

  // The replay test, made only for data that authenticated: true when the
  // counter must be rejected; otherwise the counter is recorded as seen.
  bool reject(uint32_t counter);

  // The highest counter accepted so far (0 when none was). Worked out from
  // the ring when asked, so that accepting a packet costs nothing more.
  uint32_t highest() const;

  // Starts the window over just above `highest`: every counter up to it is
  // rejected from now on, every later one is new.
  void resume_after(uint32_t highest);

  size_t slots() const { return slots_; }
  size_t head() const { return head_; }
  // The lowest counter not yet accepted. Held in 64 bits so that accepting
  // the highest 32-bit counter cannot wrap the window back to 0.
  uint64_t base() const { return base_; }

 private:
  void advance_head();

  std::array<uint8_t, kMaxSlots> marks_{};
  size_t slots_;
  size_t head_ = 0;
  uint64_t base_ = 1;
};

// Window size per kind: 32 for datagrams, 0 for user data and messages.
constexpr size_t replay_window_slots(Kind kind) { return kind == Kind::Datagram ? 32 : 0; }

}  // namespace vorn::crypto
