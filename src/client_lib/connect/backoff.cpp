#include "client_lib/connect/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/random.hpp"

namespace vorn::client {

TieredBackoff::TieredBackoff(Clock::time_point created, RandomSource random)
    : next_(created), random_(std::move(random)) {
  // Start one calm period in the past so that the first attempt waits 0.
  if (created.time_since_epoch() >= Clock::duration::min() + kCalmPeriod) next_ = created - kCalmPeriod;
}

uint32_t TieredBackoff::system_random() {
  auto value = random_value<uint32_t>();
  // Without a random source the delay is the table's own value.
  return value ? *value : uint32_t{1} << 31;
}

TieredBackoff::Clock::duration TieredBackoff::get_delay(Clock::time_point now) {
  const auto elapsed = now > next_ ? now - next_ : Clock::duration::zero();
  const float periods = static_cast<float>(std::chrono::nanoseconds(elapsed).count()) /
                        static_cast<float>(std::chrono::nanoseconds(kCalmPeriod).count());
  const uint64_t calm = periods >= static_cast<float>(std::numeric_limits<uint64_t>::max())
                            ? std::numeric_limits<uint64_t>::max()
                            : static_cast<uint64_t>(periods);
  const uint64_t raised = std::min(tier_ + 1, kMaxTier);
  tier_ = raised > calm ? raised - calm : 0;

  // r in [0, 1] and the factor in single precision, the product in double.
  const float r = static_cast<float>(random_()) * 0x1p-32f;
  const float factor = 0.9f + 0.2f * r;
  const double base = static_cast<double>(std::chrono::nanoseconds(kTierDelays[tier_]).count());
  const auto delay = std::chrono::nanoseconds(std::llround(base * static_cast<double>(factor)));
  next_ = now + delay;
  return delay;
}

}  // namespace vorn::client
