// What the receiving side knows about each remote peer: whether its user data
// came plain, authenticated under the own master key (with the receiving key
// derived from its salt), or did not; plus the material to try again when the
// own password changes. Beside the records, the salt registry remembers per
// salt its first peer and its replay high-water marks.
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
#include "crypto/salt_registry.hpp"

namespace vorn::crypto {

// A peer's last encrypted user-data envelope, kept whole, with its salt and
// where the counter after the salt begins.
struct KeyingMaterial {
  std::vector<uint8_t> salt;
  SaltId salt_id{};
  std::vector<uint8_t> envelope;
  size_t counter_pos = 0;
};

enum class RecordState : uint8_t { Unencrypted, Established, Mismatch };

// Changed only by PeerRecords, which keeps the salt registry in step.
struct PeerRecord {
  RecordState state = RecordState::Unencrypted;
  std::optional<ReceivingKey> key;          // only when established
  std::optional<KeyingMaterial> material;   // when established or mismatch
};

// Called with a peer's user data that opened later than it arrived (after a
// change of master key, or once the salt's first peer has left). The bytes
// are only valid during the call and are wiped afterwards.
using UserDataUpdate = std::function<void(PeerId, std::span<const uint8_t>)>;

class PeerRecords {
 public:
  explicit PeerRecords(MasterKeyPtr master = nullptr) : master_(std::move(master)) {}

  const MasterKeyPtr& master_key() const { return master_; }
  bool encrypted() const { return master_ != nullptr; }

  PeerStatus status(PeerId peer) const;
  const PeerRecord* find(PeerId peer) const;
  size_t size() const { return records_.size(); }

  // The receiving key of an established peer, or null.
  ReceivingKey* established_key(PeerId peer);

  // An own sending key's salt: refused from then on when a peer shows it.
  void add_own_salt(std::span<const uint8_t> salt);

  // Plain user data from `peer`: its record becomes unencrypted.
  void receive_plain_user_data(PeerId peer);

  // An encrypted user-data envelope from `peer` (the whole envelope, its salt
  // and counter position in `material`): decides the peer's record and writes
  // the user data to `out` (room for the envelope's length). See the .cpp
  // for the rules that keep a relaying server from steering the records.
  Result<size_t, CryptoError> receive_user_data(PeerId peer, KeyingMaterial material, std::span<uint8_t> out);

  // A peer left: its record goes, its salts are free for another peer id
  // again (a peer that reconnects comes back under a new id with the same
  // salt). A record that was refused such a salt is tried again now; user
  // data that opens goes to `on_update`, in ascending peer order.
  void forget(PeerId peer, const UserDataUpdate& on_update = {});
  // The connection status changed: every record goes and every salt is free.
  // The replay high-water marks stay.
  void forget_all();

  // The receiving side of a change of master key: nothing happens when the
  // key is unchanged; otherwise established peers drop their keys and become
  // mismatched, and mismatched peers whose stored envelope opens under the new
  // key become established and have their user data handed to `on_update`, in
  // ascending peer order, after all records are updated.
  void change_master_key(MasterKeyPtr key, const UserDataUpdate& on_update);

  const SaltRegistry& salts() const { return salts_; }

 private:
  PeerRecord& ensure(PeerId peer) { return records_[peer]; }
  // A receiving key for the material's salt whose windows resume at the
  // salt's high-water marks; with `newest_again` the newest user data
  // accepted under the salt opens once more.
  ReceivingKey key_for(const KeyingMaterial& material, bool newest_again) const;
  // Tries the stored envelope of a mismatched record again; the user data
  // that opened is appended to `updates`.
  void reopen(PeerId peer, PeerRecord& record, std::vector<std::pair<PeerId, std::vector<uint8_t>>>& updates);
  void retire_key(PeerRecord& record);
  void make_unencrypted(PeerRecord& record);
  void make_mismatch(PeerRecord& record, KeyingMaterial material);
  void make_established(PeerId peer, PeerRecord& record, ReceivingKey key, KeyingMaterial material);

  MasterKeyPtr master_;
  std::unordered_map<PeerId, PeerRecord> records_;
  SaltRegistry salts_;
};

// A new sending key from the secure random source, whose salt the receiving
// side then refuses as a peer's (so the relay cannot reflect the own data).
Result<SendingKey, CryptoError> create_sending_key(const MasterKey& master, PeerRecords& receiving);

// Both sides of one cipher's change of master key: a fresh sending key when
// the key is present (even when it is unchanged), plain output when absent;
// then the receiving side as above. The error is the random source failing,
// in which case `sending` is left empty; the receiving side is updated anyway.
Result<void, CryptoError> change_master_key(std::optional<SendingKey>& sending, PeerRecords& receiving,
                                            MasterKeyPtr key, const UserDataUpdate& on_update);

}  // namespace vorn::crypto
