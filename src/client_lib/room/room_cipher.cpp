/*
 * Keeps the master key under the cipher lock and forwards each change to the state of the one room
 * it is bound to; attach creates that state once, from the current key and require-sealed setting.
 */
#include "client_lib/room/room_cipher.hpp"

#include <utility>

#include "client_lib/room/cipher_context.hpp"

namespace vorn::client {

Result<void, crypto::CryptoError> RoomCipher::set_master_key(crypto::MasterKeyPtr master) {
  std::lock_guard guard(lock_);
  Result<void, crypto::CryptoError> changed;
  // While unbound, `changed` stays a success; the key is stored below even when the bound state
  // fails to take it, and that failure is still returned.
  if (bound_) changed = bound_->change_master_key(master);
  master_ = std::move(master);
  return changed;
}

crypto::PeerStatus RoomCipher::peer_status(PeerId peer) const {
  std::shared_ptr<CipherState> state;
  {
    std::lock_guard guard(lock_);
    // The state is copied under the cipher lock and queried after it is released, so its query
    // never runs while the cipher lock is held.
    state = bound_;
  }
  return state ? state->peer_status(peer) : crypto::PeerStatus::Unknown;
}

Result<std::shared_ptr<CipherState>, CipherAttachError> RoomCipher::attach() {
  std::lock_guard guard(lock_);
  // A bound state is never reset, so a second attach always fails here.
  if (bound_) return fail(CipherAttachError{"cipher is already bound to another room"});
  auto state = CipherState::create(master_, cipher_registry::next_key());
  if (!state) return fail(CipherAttachError{std::string(state.error().message())});
  bound_ = std::move(state).value();
  bound_->set_require_sealed(require_sealed_);
  return bound_;
}

bool RoomCipher::require_sealed() const {
  std::lock_guard guard(lock_);
  return require_sealed_;
}

void RoomCipher::set_require_sealed(bool require) {
  std::lock_guard guard(lock_);
  require_sealed_ = require;
  if (bound_) bound_->set_require_sealed(require);
}

}  // namespace vorn::client
