// Stamping the own peer id into an outgoing voice datagram whose header
// names sender 0 (an encoder made before the peer id was known).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/position.hpp"
#include "common/result.hpp"

namespace vorn::client {

struct ForeignSenderError {
  PeerId claimed = 0;
  PeerId own = 0;
  std::string message() const {
    return "datagram claims sender " + std::to_string(claimed) + ", but own peer id is " + std::to_string(own);
  }
};

// `datagram` (session prefix included) with `own` as its sender when its
// voice header names sender 0; nothing when it is to be sent as given (its
// sender is `own`, or it has no readable voice header); an error when it
// names another sender. The prefix and every byte after the header are kept.
Result<std::optional<std::vector<uint8_t>>, ForeignSenderError> stamp_sender(std::span<const uint8_t> datagram,
                                                                             PeerId own);

}  // namespace vorn::client
