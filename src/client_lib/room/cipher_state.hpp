// The end-to-end encryption state of one room: the own sending key, the peer
// records and the master key, behind one lock (the state lock). It is the
// room's RpcFilter, seals and opens the room's voice datagrams, reads the
// room's events (a peer leaving, a change of connection status) and rotates
// the sending key once it has been used enough.
//
// It reaches its room only through the cipher context registry under its
// context key, so that it never keeps the room alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client_lib/parsed_datagram.hpp"
#include "client_lib/room/hooks.hpp"
#include "client_lib/room/msgpack_value.hpp"
#include "common/position.hpp"
#include "common/result.hpp"
#include "crypto/error.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/peer_records.hpp"
#include "crypto/peer_status.hpp"

namespace vorn::client {

// How much one sending key may do before it is replaced. Lower limits are for
// tests that want to see a rotation without a million sealings.
struct RotationLimits {
  uint64_t encryptions = crypto::kMaxEncryptions;
  uint64_t ciphertext_bytes = crypto::kMaxCiphertextBytes;
};

class CipherState final : public RpcFilter {
  struct Private {};

 public:
  // The state of a cipher attached to a room: a sending key when `master` is
  // present (the random source failing is the error), no peer records.
  static Result<std::shared_ptr<CipherState>, crypto::CryptoError> create(crypto::MasterKeyPtr master,
                                                                           uint64_t context_key,
                                                                           RotationLimits limits = {});

  CipherState(Private, crypto::MasterKeyPtr master, std::optional<crypto::SendingKey> sending, uint64_t context_key,
              RotationLimits limits);

  uint64_t context_key() const { return context_key_; }

  // RpcFilter: sealing and opening of user data and messages. Nothing on any
  // failure, the failure logged at debug level.
  std::optional<std::vector<uint8_t>> outgoing_user_data(std::span<const uint8_t> user_data) override;
  std::optional<std::vector<uint8_t>> incoming_user_data(PeerId sender, std::span<const uint8_t> user_data) override;
  std::optional<std::vector<uint8_t>> outgoing_message(std::span<const uint8_t> payload) override;
  std::optional<std::vector<uint8_t>> incoming_message(PeerId sender, std::span<const uint8_t> payload) override;
  // Sealed: a message envelope from a peer. The server's own messages (peer
  // 0) are never sealed.
  std::optional<bool> message_sealed(PeerId sender, std::span<const uint8_t> payload) const override;

  // Whether plain messages from peers are refused (the server's still pass).
  // Off by default: a plain message passes from a peer whose user data came
  // plain.
  void set_require_sealed(bool require) { require_sealed_.store(require, std::memory_order_relaxed); }
  bool require_sealed() const { return require_sealed_.load(std::memory_order_relaxed); }

  // A datagram (session prefix included) sealed for sending.
  Result<std::vector<uint8_t>, crypto::CryptoError> seal_datagram(std::span<const uint8_t> datagram);
  // A received datagram opened, by where its prefix and header were read to
  // end; nothing when it does not open.
  std::optional<std::vector<uint8_t>> open_datagram(PeerId sender, const ParsedDatagram& datagram);

  // A server event the room delivers: "PeerLeft" forgets that peer;
  // anything else is ignored. Status changes come only through
  // forget_all_peers, never from what the server sends.
  void read_event(const msgpack_value::Value& event);
  // The room's connection status changed: every peer record goes.
  void forget_all_peers();

  // The own password changed: a new sending key (plain output for none), the
  // peer records re-evaluated under `master` (user data that now opens is
  // delivered as "PeerChanged" events), then the own user data re-sent.
  // The error is the random source failing; the state then stays without a
  // sending key and refuses to seal until one can be made.
  Result<void, crypto::CryptoError> change_master_key(crypto::MasterKeyPtr master);

  crypto::PeerStatus peer_status(PeerId peer) const;

  // The own current salt, or nothing without a sending key.
  std::optional<std::vector<uint8_t>> sending_salt() const;

 private:
  // Runs `f` under the state lock. Nothing when the lock was poisoned by an
  // earlier fault, or when `f` throws (which poisons it).
  template <typename F>
  auto locked(F&& f) const -> std::optional<decltype(f())>;

  // The sending key to seal with: null while encryption is off; one made now
  // if an earlier attempt failed.
  Result<crypto::SendingKey*, crypto::CryptoError> sealing_key();
  // Seals `input` with the sealing key, then checks for rotation.
  using SealFunction = Result<std::vector<uint8_t>, crypto::CryptoError> (*)(crypto::SendingKey*,
                                                                            std::span<const uint8_t>);
  Result<std::vector<uint8_t>, crypto::CryptoError> seal_and_check(SealFunction seal, std::span<const uint8_t> input);
  // After every sealing and every datagram opening.
  void rotation_check();

  mutable std::mutex lock_;
  mutable bool poisoned_ = false;
  crypto::MasterKeyPtr master_;
  std::optional<crypto::SendingKey> sending_;
  crypto::PeerRecords records_;
  const uint64_t context_key_;
  const RotationLimits limits_;
  std::atomic<bool> require_sealed_{false};
};

}  // namespace vorn::client
