// Stamping the own peer id into an outgoing voice datagram whose header
// names sender 0 (an encoder made before the peer id was known).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/datagram.hpp"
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

// `datagram` (session prefix included, its framing read as `framing`) with
// `own` as its sender when its voice header names sender 0; nothing when it
// is to be sent as given (its sender is `own`, or it is no header-only or
// audio datagram); an error when it names another sender. The prefix and
// every byte after the header are kept.
Result<std::optional<std::vector<uint8_t>>, ForeignSenderError> stamp_sender(std::span<const uint8_t> datagram,
                                                                             const datagram::Framing& framing,
                                                                             PeerId own);

}  // namespace vorn::client
