// Decodes a SETTINGS payload; a decoded record must encode to exactly its
// announced size and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/h3/settings.hpp"

using namespace vorn::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = Settings::decode(std::span<const uint8_t>(data, size));
  if (!settings) {
    (void)settings.error().message();
    return 0;
  }
  std::vector<uint8_t> encoded;
  if (!settings->encode(encoded) || encoded.size() != settings->size()) __builtin_trap();
  auto back = Settings::decode(std::span<const uint8_t>(encoded));
  if (!back || !(*back == *settings)) __builtin_trap();
  return 0;
}
