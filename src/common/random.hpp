// The operating system's secure random source (through OpenSSL).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace vorn {

struct RandomError {
  std::string_view message() const { return "the operating system's random source failed"; }
};

Result<void, RandomError> fill_random(std::span<uint8_t> out);

// Builds a T from sizeof(T) random bytes copied into its storage, so T must be trivially copyable;
// a failed fill returns the RandomError instead.
template <typename T>
Result<T, RandomError> random_value() {
  uint8_t bytes[sizeof(T)];
  auto filled = fill_random(bytes);
  if (!filled) return fail(filled.error());
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

}  // namespace vorn
