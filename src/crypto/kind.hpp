// The three kinds of protected data, with the index used in counters, nonces
// and replay windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::crypto {

enum class Kind : uint8_t { Datagram = 0, UserData = 1, Message = 2 };

inline constexpr size_t kKindCount = 3;

constexpr size_t index(Kind kind) { return static_cast<size_t>(kind); }

}  // namespace vorn::crypto
