// The two hook interfaces through which the end-to-end encryption layer takes
// part in a room without the room knowing about ciphers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/position.hpp"

namespace vorn::client {

// Passes the room's user data and message payloads through a transformation
// (sealing and opening). Every operation returns the transformed bytes, or
// nothing to refuse them. One filter is shared by the room's runner and the
// application thread, so implementations must be safe to call concurrently.
class RpcFilter {
 public:
  virtual ~RpcFilter() = default;

  // The own user data (packed) before it is sent in a hello or a change.
  virtual std::optional<std::vector<uint8_t>> outgoing_user_data(std::span<const uint8_t> user_data) = 0;
  // A peer's user data from a "PeerJoined" or "PeerChanged" event.
  virtual std::optional<std::vector<uint8_t>> incoming_user_data(PeerId sender,
                                                                 std::span<const uint8_t> user_data) = 0;
  // A message payload (packed) before it is sent.
  virtual std::optional<std::vector<uint8_t>> outgoing_message(std::span<const uint8_t> payload) = 0;
  // A message payload from a "MessageReceived" event.
  virtual std::optional<std::vector<uint8_t>> incoming_message(PeerId sender, std::span<const uint8_t> payload) = 0;
  // Whether a message payload from `sender` arrived sealed, looked at before
  // it is opened; nothing from a filter that seals nothing (a room without a
  // cipher), and then the event says nothing about it.
  virtual std::optional<bool> message_sealed(PeerId /*sender*/, std::span<const uint8_t> /*payload*/) const {
    return std::nullopt;
  }
};

// The filter of a room without a cipher: every input passes unchanged.
class NoFilter final : public RpcFilter {
 public:
  std::optional<std::vector<uint8_t>> outgoing_user_data(std::span<const uint8_t> user_data) override {
    return std::vector<uint8_t>(user_data.begin(), user_data.end());
  }
  std::optional<std::vector<uint8_t>> incoming_user_data(PeerId, std::span<const uint8_t> user_data) override {
    return std::vector<uint8_t>(user_data.begin(), user_data.end());
  }
  std::optional<std::vector<uint8_t>> outgoing_message(std::span<const uint8_t> payload) override {
    return std::vector<uint8_t>(payload.begin(), payload.end());
  }
  std::optional<std::vector<uint8_t>> incoming_message(PeerId, std::span<const uint8_t> payload) override {
    return std::vector<uint8_t>(payload.begin(), payload.end());
  }
};

// What the encryption layer asks of the room it is bound to.
class RoomCallbacks {
 public:
  virtual ~RoomCallbacks() = default;
  // Delivers a synthetic "PeerChanged" event with the peer's opened user data.
  virtual void set_user_data(PeerId peer_id, std::span<const uint8_t> user_data) = 0;
  // Asks the room to send its own user data again; does nothing once the
  // room is gone.
  virtual void resend_user_data() = 0;
};

}  // namespace vorn::client
