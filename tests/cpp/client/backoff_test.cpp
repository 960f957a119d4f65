#include "client_lib/connect/backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using Clock = TieredBackoff::Clock;

constexpr uint32_t kMiddle = uint32_t{1} << 31;  // r = 0.5: the factor is exactly 1

TieredBackoff backoff_at(Clock::time_point created, uint32_t random = kMiddle) {
  return TieredBackoff(created, [random] { return random; });
}

TEST(TieredBackoff, ConsecutiveFailuresClimbTheTable) {
  const Clock::time_point start{1000s};
  auto backoff = backoff_at(start);
  // Each attempt asks as soon as the previous delay has ended.
  Clock::time_point now = start;
  std::vector<Clock::duration> delays;
  for (int i = 0; i < 9; ++i) {
    delays.push_back(backoff.get_delay(now));
    now += delays.back();
  }
  const std::vector<Clock::duration> expected = {0ms, 100ms, 200ms, 200ms, 500ms, 1000ms, 2000ms, 2000ms, 2000ms};
  EXPECT_EQ(delays, expected);
  EXPECT_EQ(backoff.tier(), TieredBackoff::kMaxTier);
}

TEST(TieredBackoff, JitterStaysWithinTenPercent) {
  struct Case {
    uint32_t random;
    Clock::duration delay;
  };
  // The second delay (tier 1, 100 ms) at the extremes of the random source;
  // the factor is a single-precision value (0.9f is 0.89999998).
  const Case cases[] = {
      {0, 89'999'998ns},
      {0xffffffffu, 110'000'002ns},  // 2^32 - 1 rounds to 2^32 in single precision: r = 1
      {kMiddle, 100ms},
      {uint32_t{1} << 30, 94'999'999ns},
  };
  for (const auto& c : cases) {
    const Clock::time_point start{1000s};
    auto backoff = backoff_at(start, c.random);
    EXPECT_EQ(backoff.get_delay(start), 0ns);
    EXPECT_EQ(backoff.get_delay(start), c.delay) << c.random;
  }
}

TEST(TieredBackoff, EachFiveSecondsOfCalmStepsDownOneTier) {
  const Clock::time_point start{1000s};
  auto climb = [&](TieredBackoff& backoff) {
    Clock::time_point now = start;
    for (int i = 0; i < 7; ++i) now += backoff.get_delay(now);
    return now;  // tier 6, the last delay ended at `now`
  };
  struct Case {
    Clock::duration calm;
    Clock::duration delay;
  };
  const Case cases[] = {
      {0s, 2000ms},      // stays at the top
      {4999ms, 2000ms},  // less than one period
      {5s, 1000ms},      // one period: tier 6 - 1
      {10s, 500ms},
      {20s, 200ms},
      {25s, 100ms},
      {30s, 0ms},
      {std::chrono::hours(24 * 365), 0ms},
  };
  for (const auto& c : cases) {
    auto backoff = backoff_at(start);
    const Clock::time_point ended = climb(backoff);
    EXPECT_EQ(backoff.get_delay(ended + c.calm), c.delay) << c.calm.count();
  }
  // Asking early (before the last delay ended) counts no calm at all.
  auto backoff = backoff_at(start);
  const Clock::time_point ended = climb(backoff);
  EXPECT_EQ(backoff.get_delay(ended - 1s), 2000ms);
}

TEST(TieredBackoff, TheFirstAttemptWaitsNothing) {
  auto backoff = backoff_at(Clock::time_point{});
  EXPECT_EQ(backoff.get_delay(Clock::time_point{}), 0ns);
  // Where five seconds before creation cannot be represented, the creation
  // instant itself is the start: no calm has passed yet.
  auto earliest = backoff_at(Clock::time_point::min());
  EXPECT_EQ(earliest.get_delay(Clock::time_point::min()), 100ms);
}

}  // namespace
}  // namespace vorn::client
