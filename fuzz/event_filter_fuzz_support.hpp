// The RpcFilter of the event filter's fuzz target, shared with the test
// helper that converts the same seeds (tests/python/native/vorn_event_check):
// it opens by dropping the first byte and refuses empty payloads and payloads
// whose first byte is odd, so that every branch of the incoming rules is
// reached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client_lib/room/hooks.hpp"

namespace vorn::client::fuzzing {

class DroppingFilter final : public RpcFilter {
 public:
  std::optional<std::vector<uint8_t>> outgoing_user_data(std::span<const uint8_t> d) override { return copy(d); }
  std::optional<std::vector<uint8_t>> incoming_user_data(PeerId, std::span<const uint8_t> d) override {
    return open(d);
  }
  std::optional<std::vector<uint8_t>> outgoing_message(std::span<const uint8_t> d) override { return copy(d); }
  std::optional<std::vector<uint8_t>> incoming_message(PeerId, std::span<const uint8_t> d) override {
    return open(d);
  }

 private:
  static std::vector<uint8_t> copy(std::span<const uint8_t> d) { return {d.begin(), d.end()}; }
  static std::optional<std::vector<uint8_t>> open(std::span<const uint8_t> d) {
    if (d.empty() || (d[0] & 1) != 0) return std::nullopt;
    return std::vector<uint8_t>(d.begin() + 1, d.end());
  }
};

}  // namespace vorn::client::fuzzing
