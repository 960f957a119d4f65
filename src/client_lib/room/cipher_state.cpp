/*
 * Wraps the peer records, the own sending key and the master key behind one mutex, and routes
 * every seal and open through locked, which turns an exception into a lasting poisoned state that
 * yields nothing. Sealing goes through seal_and_check: sealing_key supplies the key (null when
 * there is no master), and rotation_check counts usage after each seal and each datagram opening.
 * When a limit is passed, rotation_check only marks the key and asks the room, through the
 * registry, to resend its user data; the next outgoing_user_data makes the new key before sealing.
 * Peer records are forgotten on PeerLeft events or all at once, and change_master_key re-evaluates
 * them.
 */
#include "client_lib/room/cipher_state.hpp"

#include <utility>

#include "client_lib/room/cipher_context.hpp"
#include "client_lib/room/room_event.hpp"
#include "common/log.hpp"
#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/envelope.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::cipher";

using crypto::CryptoError;
using Bytes = std::vector<uint8_t>;

// Asks the room to send its user data again, when the room is still there.
void request_resend(uint64_t context_key) {
  // The context is looked up each time by key, so a room that is already gone makes this a no-op.
  if (auto context = cipher_registry::find(context_key)) context->resend_user_data();
}

// Hands user data that opened late to the room as a "PeerChanged" event.
crypto::UserDataUpdate deliver_to(uint64_t context_key) {
  // The callback captures only the key, never the context, so it keeps nothing alive.
  return [context_key](PeerId peer, std::span<const uint8_t> data) {
    if (auto context = cipher_registry::find(context_key)) context->set_user_data(peer, data);
  };
}

std::optional<Bytes> logged(Result<Bytes, CryptoError> result, std::string_view what) {
  if (result) return std::move(result).value();
  // On failure, the error is only logged at debug level, and nothing is returned.
  log::debug(kLog, "{} failed: {}", what, result.error().message());
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<CipherState>, CryptoError> CipherState::create(crypto::MasterKeyPtr master,
                                                                       uint64_t context_key, RotationLimits limits) {
  std::optional<crypto::SendingKey> sending;
  // No master means encryption is off: there is no sending key, and the records still receive the
  // null master.
  if (master) {
    auto created = crypto::SendingKey::create(*master);
    if (!created) return fail(created.error());
    sending.emplace(std::move(created).value());
  }
  return std::make_shared<CipherState>(Private{}, std::move(master), std::move(sending), context_key, limits);
}

// master is copied into master_ before records_ takes it by move; this depends on master_ being
// declared before records_.
CipherState::CipherState(Private, crypto::MasterKeyPtr master, std::optional<crypto::SendingKey> sending,
                         uint64_t context_key, RotationLimits limits)
    : master_(master), sending_(std::move(sending)), records_(std::move(master)), context_key_(context_key),
      limits_(limits) {
  // Without a master there is no salt to register.
  if (sending_) records_.add_own_salt(sending_->salt());
}

template <typename F>
auto CipherState::locked(F&& f) const -> std::optional<decltype(f())> {
  std::lock_guard guard(lock_);
  // Once poisoned, every later call returns nothing without running f.
  if (poisoned_) return std::nullopt;
  try {
    return f();
  } catch (...) {
    // Any exception poisons the state for good; nothing resets poisoned_.
    poisoned_ = true;
    log::error(kLog, "cipher state poisoned by a fault; the room's encrypted data is dropped from now on");
    return std::nullopt;
  }
}

Result<crypto::SendingKey*, CryptoError> CipherState::sealing_key() {
  // While encryption is off, this is a null key rather than an error, and the seal functions
  // receive null.
  if (!master_) return static_cast<crypto::SendingKey*>(nullptr);
  if (!sending_) {
    // An earlier key change could not draw a salt: never fall back to
    // plain output while encryption is on.
    auto created = crypto::create_sending_key(*master_, records_);
    if (!created) return fail(created.error());
    sending_.emplace(std::move(created).value());
  }
  return &*sending_;
}

Result<Bytes, CryptoError> CipherState::seal_and_check(SealFunction seal, std::span<const uint8_t> input) {
  auto key = sealing_key();
  if (!key) return fail(key.error());
  auto sealed = seal(*key, input);
  // Only a successful seal counts toward rotation.
  if (sealed) rotation_check();
  return sealed;
}

void CipherState::rotation_check() {
  // The check is skipped while a rotation is pending, so the room is asked to resend only once
  // until the key is replaced.
  if (!master_ || !sending_ || sending_->rotation_requested()) return;
  // A rotation starts only when either count goes past its limit; reaching a limit exactly is
  // still allowed.
  if (sending_->encryption_count() <= limits_.encryptions && sending_->ciphertext_bytes() <= limits_.ciphertext_bytes) {
    return;
  }
  sending_->set_rotation_requested(true);
  // The new key is made in outgoing_user_data when the room resends; until then, sealing continues
  // with the current key.
  request_resend(context_key_);
}

std::optional<Bytes> CipherState::outgoing_user_data(std::span<const uint8_t> user_data) {
  auto result = locked([&]() -> Result<Bytes, CryptoError> {
    // Because the key is replaced before sealing, the resent user data is the first thing sealed
    // under the new key.
    if (sending_ && sending_->rotation_requested()) {
      auto created = crypto::create_sending_key(*master_, records_);
      if (!created) return fail(created.error());  // the rotation stays pending
      sending_.emplace(std::move(created).value());
    }
    return seal_and_check(crypto::seal_user_data, user_data);
  });
  // Nothing is returned both when the state is poisoned and when sealing fails.
  return result ? logged(std::move(*result), "sealing user data") : std::nullopt;
}

std::optional<Bytes> CipherState::incoming_user_data(PeerId sender, std::span<const uint8_t> user_data) {
  auto result = locked([&] { return crypto::open_user_data(records_, sender, user_data); });
  return result ? logged(std::move(*result), "opening user data") : std::nullopt;
}

std::optional<Bytes> CipherState::outgoing_message(std::span<const uint8_t> payload) {
  auto result = locked([&] { return seal_and_check(crypto::seal_message, payload); });
  return result ? logged(std::move(*result), "sealing a message") : std::nullopt;
}

std::optional<bool> CipherState::message_sealed(PeerId sender, std::span<const uint8_t> payload) const {
  // This never returns nothing; a message from the server (sender 0) always counts as unsealed.
  return sender != 0 && crypto::envelope::starts_with_magic(payload);
}

std::optional<Bytes> CipherState::incoming_message(PeerId sender, std::span<const uint8_t> payload) {
  // The require_sealed flag is read outside the state lock, and the server's messages are exempt
  // from it.
  if (require_sealed() && sender != 0 && !crypto::envelope::starts_with_magic(payload)) {
    log::debug(kLog, "dropped a plain message from peer {}: sealed messages are required", sender);
    return std::nullopt;
  }
  auto result = locked([&] { return crypto::open_message(records_, sender, payload); });
  return result ? logged(std::move(*result), "opening a message") : std::nullopt;
}

Result<Bytes, CryptoError> CipherState::seal_datagram(std::span<const uint8_t> datagram) {
  auto result = locked([&] { return seal_and_check(crypto::seal_datagram, datagram); });
  // A poisoned state seals nothing; the caller sees it as a format failure
  // rather than a datagram that goes out in the clear.
  if (!result) return fail(CryptoError{CryptoError::Kind::InvalidFormat});
  return std::move(*result);
}

std::optional<Bytes> CipherState::open_datagram(PeerId sender, const ParsedDatagram& datagram) {
  const crypto::DatagramLayout layout{datagram.prefix_length, datagram.header_end};
  auto result = locked([&] {
    auto opened = crypto::open_datagram(records_, sender, datagram.bytes.span(), layout);
    // The check runs whether or not the datagram opened.
    rotation_check();
    return opened;
  });
  return result ? logged(std::move(*result), "opening a datagram") : std::nullopt;
}

void CipherState::read_event(const msgpack_value::Value& event) {
  // Any event other than PeerLeft returns here without taking the lock.
  const auto peer = peer_left_from(event);
  if (!peer) return;
  locked([&] {
    // The forget call gets a callback that delivers any user data it reports through the registry,
    // as a "PeerChanged" event.
    records_.forget(*peer, deliver_to(context_key_));
    return true;
  });
}

void CipherState::forget_all_peers() {
  locked([&] {
    records_.forget_all();
    return true;
  });
}

Result<void, CryptoError> CipherState::change_master_key(crypto::MasterKeyPtr master) {
  auto result = locked([&] {
    auto changed = crypto::change_master_key(sending_, records_, master, deliver_to(context_key_));
    // master_ is replaced and the resend is requested even when the change returned an error.
    master_ = std::move(master);
    request_resend(context_key_);
    return changed;
  });
  // A poisoned state reports InvalidFormat, just as seal_datagram does.
  if (!result) return fail(CryptoError{CryptoError::Kind::InvalidFormat});
  return std::move(*result);
}

crypto::PeerStatus CipherState::peer_status(PeerId peer) const {
  // A poisoned state reports Unknown for every peer.
  return locked([&] { return records_.status(peer); }).value_or(crypto::PeerStatus::Unknown);
}

std::optional<Bytes> CipherState::sending_salt() const {
  auto salt = locked([&]() -> std::optional<Bytes> {
    if (!sending_) return std::nullopt;
    return Bytes(sending_->salt().begin(), sending_->salt().end());
  });
  // The nested optional is flattened, so a poisoned state and a missing key both give nothing.
  return salt ? *salt : std::nullopt;
}

}  // namespace vorn::client
