// What the receiving side knows about each remote peer: whether its user data
// came plain, authenticated under the own master key (with the receiving key
// derived from its salt), or did not; plus the material to try again when the
// own password changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/position.hpp"
#include "common/result.hpp"
#include "crypto/error.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/peer_status.hpp"

namespace vorn::crypto {

// A peer's last encrypted user-data envelope, kept whole, with its salt and
// where the counter after the salt begins.
struct KeyingMaterial {
  std::vector<uint8_t> salt;
  std::vector<uint8_t> envelope;
  size_t counter_pos = 0;
};

enum class RecordState : uint8_t { Unencrypted, Established, Mismatch };

struct PeerRecord {
  RecordState state = RecordState::Unencrypted;
  std::optional<ReceivingKey> key;          // only when established
  std::optional<KeyingMaterial> material;   // when established or mismatch

  void make_unencrypted();
  void make_established(ReceivingKey receiving_key, KeyingMaterial keying_material);
  void make_mismatch(KeyingMaterial keying_material);
};

// Called with a peer's user data that opened under a new master key. The
// bytes are only valid during the call.
using UserDataUpdate = std::function<void(PeerId, std::span<const uint8_t>)>;

class PeerRecords {
 public:
  explicit PeerRecords(MasterKeyPtr master = nullptr) : master_(std::move(master)) {}

  const MasterKeyPtr& master_key() const { return master_; }
  bool encrypted() const { return master_ != nullptr; }

  PeerStatus status(PeerId peer) const;

  PeerRecord* find(PeerId peer);
  const PeerRecord* find(PeerId peer) const;
  // The peer's record, created unencrypted when it has none.
  PeerRecord& ensure(PeerId peer);

  void forget(PeerId peer) { records_.erase(peer); }
  void forget_all() { records_.clear(); }
  size_t size() const { return records_.size(); }

  // The receiving side of a change of master key: nothing happens when the
  // key is unchanged; otherwise established peers drop their keys and become
  // mismatched, and mismatched peers whose stored envelope opens under the new
  // key (no replay test) become established and have their user data handed
  // to `on_update`, in ascending peer order, after all records are updated.
  void change_master_key(MasterKeyPtr key, const UserDataUpdate& on_update);

 private:
  MasterKeyPtr master_;
  std::unordered_map<PeerId, PeerRecord> records_;
};

// Both sides of one cipher's change of master key: a fresh sending key when
// the key is present (even when it is unchanged), plain output when absent;
// then the receiving side as above. The error is the random source failing,
// in which case `sending` is left empty; the receiving side is updated anyway.
Result<void, CryptoError> change_master_key(std::optional<SendingKey>& sending, PeerRecords& receiving,
                                            MasterKeyPtr key, const UserDataUpdate& on_update);

}  // namespace vorn::crypto
