// Spacing of a room's connect attempts: a delay that steps up a table of
// tiers with every attempt, with ±10 % jitter, and steps down one tier for
// every 5 seconds of calm after the last granted delay ended.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vorn::client {

class TieredBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  // A uniformly distributed unsigned 32-bit value.
  using RandomSource = std::function<uint32_t()>;

  static constexpr std::array<std::chrono::milliseconds, 7> kTierDelays = {
      std::chrono::milliseconds(0),   std::chrono::milliseconds(100),  std::chrono::milliseconds(200),
      std::chrono::milliseconds(200), std::chrono::milliseconds(500),  std::chrono::milliseconds(1000),
      std::chrono::milliseconds(2000)};
  static constexpr uint64_t kMaxTier = kTierDelays.size() - 1;
  static constexpr std::chrono::seconds kCalmPeriod{5};

  // `created` is the room's creation instant: the first delay is 0.
  explicit TieredBackoff(Clock::time_point created, RandomSource random = system_random);

  // The delay to wait before the next attempt, at `now`; advances the state.
  // Not synchronised: the room keeps it under its own lock.
  Clock::duration get_delay(Clock::time_point now);

  uint64_t tier() const { return tier_; }

  // The operating system's random source.
  static uint32_t system_random();

 private:
  uint64_t tier_ = 0;
  Clock::time_point next_;  // when the most recently granted delay ends
  RandomSource random_;
};

}  // namespace vorn::client
