// The transport's clock: steady time in nanoseconds, as ngtcp2 takes it.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::quic {

inline uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace vorn::quic
