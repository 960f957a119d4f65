// Where an Opus packet keeps its padding (and so the extensions it carries,
// deep redundancy among them), for tests that strip or damage it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn::audio::test {

// The padding of a one-frame packet of frame-count code 3 with its padding
// flag set, as (offset, length) of the bytes at its end; nothing otherwise.
inline std::optional<std::pair<size_t, size_t>> padding_of(std::span<const uint8_t> packet) {
  if (packet.size() < 2 || (packet[0] & 0x3) != 3 || (packet[1] & 0x40) == 0 || (packet[1] & 0x3f) != 1) {
    return std::nullopt;
  }
  size_t pos = 2;
  size_t padding = 0;
  for (;;) {
    if (pos >= packet.size()) return std::nullopt;
    const uint8_t b = packet[pos++];
    padding += b == 255 ? 254 : b;
    if (b != 255) break;
  }
  if (pos + padding > packet.size()) return std::nullopt;
  return std::pair{packet.size() - padding, padding};
}

// The same frame as a code 0 packet: no padding, no extensions.
inline std::vector<uint8_t> strip_padding(std::span<const uint8_t> packet) {
  const auto padding = padding_of(packet);
  if (!padding) return {packet.begin(), packet.end()};
  size_t pos = 2;
  while (packet[pos] == 255) ++pos;
  ++pos;  // the frame starts after the padding length bytes
  std::vector<uint8_t> out{static_cast<uint8_t>(packet[0] & ~0x3)};
  out.insert(out.end(), packet.begin() + static_cast<std::ptrdiff_t>(pos),
             packet.begin() + static_cast<std::ptrdiff_t>(padding->first));
  return out;
}

}  // namespace vorn::audio::test
