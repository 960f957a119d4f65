// The application's cipher: the master key of the room password, and once
// it is attached to a room, that room's cipher state, for good.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "client_lib/room/cipher_state.hpp"
#include "common/position.hpp"
#include "common/result.hpp"
#include "crypto/error.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/peer_status.hpp"

namespace vorn::client {

// Why a cipher could not be attached; its text is the whole message.
struct CipherAttachError {
  std::string text;
  const std::string& message() const { return text; }
};

class RoomCipher {
 public:
  // `master` is none without a password (encryption off).
  explicit RoomCipher(crypto::MasterKeyPtr master) : master_(std::move(master)) {}

  // The new master key (none for no password). Once attached, the room's
  // state takes it as well: a new sending key, the peer records re-read,
  // the own user data re-sent. A failing random source leaves the state
  // without a sending key (it tries again at the next sealing and refuses to
  // seal until it can); the cipher keeps the new key all the same.
  Result<void, crypto::CryptoError> set_master_key(crypto::MasterKeyPtr master);

  // Unknown while the cipher is not attached to a room.
  crypto::PeerStatus peer_status(PeerId peer) const;

  // Binds the cipher to a new room for good and returns the room's cipher
  // state; refused once it serves a room (also one that has closed).
  Result<std::shared_ptr<CipherState>, CipherAttachError> attach();

  // Whether plain messages from peers are dropped; set before or after the
  // attach, it holds for the room's state.
  bool require_sealed() const;
  void set_require_sealed(bool require);

 private:
  mutable std::mutex lock_;  // the cipher lock: before the state lock when both are taken
  crypto::MasterKeyPtr master_;
  bool require_sealed_ = false;
  std::shared_ptr<CipherState> bound_;
};

}  // namespace vorn::client
