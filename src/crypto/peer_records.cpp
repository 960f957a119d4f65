#include "crypto/peer_records.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "crypto/envelope.hpp"

namespace vorn::crypto {

namespace {

using Updates = std::vector<std::pair<PeerId, std::vector<uint8_t>>>;

// Hands the user data to `on_update` in ascending peer order, then wipes it.
void deliver(Updates& updates, const UserDataUpdate& on_update) {
  std::sort(updates.begin(), updates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [peer, data] : updates) {
    if (on_update) on_update(peer, data);
    OPENSSL_cleanse(data.data(), data.size());
  }
}

}  // namespace

PeerStatus PeerRecords::status(PeerId peer) const {
  const PeerRecord* record = find(peer);
  if (record == nullptr) return PeerStatus::Unknown;
  switch (record->state) {
    case RecordState::Established: return PeerStatus::Encrypted;
    case RecordState::Mismatch: return PeerStatus::PasswordMismatch;
    case RecordState::Unencrypted: break;
  }
  return encrypted() ? PeerStatus::PasswordMismatch : PeerStatus::Unencrypted;
}

const PeerRecord* PeerRecords::find(PeerId peer) const {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

ReceivingKey* PeerRecords::established_key(PeerId peer) {
  auto it = records_.find(peer);
  if (it == records_.end() || it->second.state != RecordState::Established || !it->second.key) return nullptr;
  return &*it->second.key;
}

void PeerRecords::add_own_salt(std::span<const uint8_t> salt) { salts_.add_own(salt_id(salt)); }

void PeerRecords::retire_key(PeerRecord& record) {
  if (record.key && record.material) salts_.raise_high_water(record.material->salt_id, record.key->high_water());
  record.key.reset();
}

void PeerRecords::make_unencrypted(PeerRecord& record) {
  retire_key(record);
  record.state = RecordState::Unencrypted;
  record.material.reset();
}

void PeerRecords::make_mismatch(PeerRecord& record, KeyingMaterial material) {
  retire_key(record);
  record.state = RecordState::Mismatch;
  record.material = std::move(material);
}

void PeerRecords::make_established(PeerId peer, PeerRecord& record, ReceivingKey key, KeyingMaterial material) {
  retire_key(record);
  salts_.claim(material.salt_id, peer);
  record.state = RecordState::Established;
  record.key.emplace(std::move(key));
  record.material = std::move(material);
}

ReceivingKey PeerRecords::key_for(const KeyingMaterial& material, bool newest_again) const {
  ReceivingKey key = ReceivingKey::derive(*master_, material.salt);
  HighWater marks = salts_.high_water(material.salt_id);
  // The key may take the newest user data already accepted under its salt
  // once more (and so deliver it again), never an older one.
  auto& user_data = marks[index(Kind::UserData)];
  if (newest_again && user_data > 0) --user_data;
  key.resume_after(marks);
  return key;
}

void PeerRecords::receive_plain_user_data(PeerId peer) { make_unencrypted(ensure(peer)); }

// The relaying server sees every envelope and chooses the peer id it is
// delivered under, so an envelope proves only that its sender knows the
// password. These rules keep the server from steering the records with what
// it relays:
// - an envelope that fails under the salt of the peer's established record
//   (a forged tag, or a replay) is dropped and the record, its key and its
//   windows stay as they were;
// - a replayed envelope (it authenticates but its counter was seen) never
//   changes a record, whatever its salt;
// - replay windows start at the salt's high-water marks, which outlive the
//   records, so an old salt shown again (after the peer left, a reconnect or
//   a password change) cannot bring back fresh windows;
// - a peer without an established record may come back with the newest
//   envelope already accepted under its salt, never an older one: after a
//   rejoin the server hands out each peer's stored user data again, and
//   that is all a peer that stayed has sent. Its windows then resume at the
//   salt's marks, so nothing already accepted opens again. An established
//   peer never goes back to an envelope it has seen (or to an older salt);
// - a salt belongs to the first peer id that showed it until that peer
//   leaves or the connection status changes; the same salt under another id
//   is refused, and so are the own salts (reflected own data).
// An envelope under a new salt that fails to authenticate still makes the
// record a mismatch: that is what a peer with another password sends.
// Full sender binding would need the sender's id in the associated data, a
// format change we do not make.
Result<size_t, CryptoError> PeerRecords::receive_user_data(PeerId peer, KeyingMaterial material,
                                                           std::span<uint8_t> out) {
  if (!encrypted()) {
    make_mismatch(ensure(peer), std::move(material));
    return failure(CryptoError::Kind::EncryptedInUnencryptedRoom);
  }
  auto it = records_.find(peer);
  PeerRecord* record = it == records_.end() ? nullptr : &it->second;
  const bool established = record != nullptr && record->state == RecordState::Established && record->key;
  if (!salts_.may_use(material.salt_id, peer)) {
    // Kept while not established, so it is tried again once the salt is free.
    if (!established) make_mismatch(ensure(peer), std::move(material));
    return failure(CryptoError::Kind::AuthenticationFailed);
  }
  const bool same_salt = established && record->material && record->material->salt_id == material.salt_id;
  std::optional<ReceivingKey> fresh;
  if (!same_salt) fresh.emplace(key_for(material, /*newest_again=*/!established));
  ReceivingKey& key = same_salt ? *record->key : *fresh;

  auto opened = envelope::open_payload(key.gcm(), Kind::UserData, &key.window(Kind::UserData), material.envelope,
                                       0, material.counter_pos, out);
  if (!opened) {
    if (!same_salt && opened.error().kind != CryptoError::Kind::Replayed) {
      make_mismatch(ensure(peer), std::move(material));
    }
    return fail(opened.error());
  }
  if (same_salt) {
    record->material = std::move(material);
  } else {
    make_established(peer, ensure(peer), std::move(*fresh), std::move(material));
  }
  return *opened;
}

void PeerRecords::reopen(PeerId peer, PeerRecord& record, Updates& updates) {
  if (!master_ || !record.material || !salts_.may_use(record.material->salt_id, peer)) return;
  KeyingMaterial& material = *record.material;
  ReceivingKey key = key_for(material, true);
  std::vector<uint8_t> plain(material.envelope.size());
  auto opened = envelope::open_payload(key.gcm(), Kind::UserData, &key.window(Kind::UserData), material.envelope, 0,
                                       material.counter_pos, plain);
  if (!opened) return;
  plain.resize(*opened);
  salts_.claim(material.salt_id, peer);
  record.state = RecordState::Established;
  record.key.emplace(std::move(key));
  updates.emplace_back(peer, std::move(plain));
}

void PeerRecords::forget(PeerId peer, const UserDataUpdate& on_update) {
  if (auto it = records_.find(peer); it != records_.end()) {
    retire_key(it->second);
    records_.erase(it);
  }
  const std::vector<SaltId> released = salts_.release(peer);
  if (released.empty()) return;
  Updates updates;
  for (auto& [other, record] : records_) {
    if (record.state == RecordState::Mismatch && record.material &&
        std::find(released.begin(), released.end(), record.material->salt_id) != released.end()) {
      reopen(other, record, updates);
    }
  }
  deliver(updates, on_update);
}

void PeerRecords::forget_all() {
  for (auto& [peer, record] : records_) retire_key(record);
  records_.clear();
  salts_.release_all();
}

void PeerRecords::change_master_key(MasterKeyPtr key, const UserDataUpdate& on_update) {
  if (same_master_key(master_, key)) return;
  master_ = std::move(key);

  Updates updates;
  for (auto& [peer, record] : records_) {
    switch (record.state) {
      case RecordState::Unencrypted:
        break;
      case RecordState::Established:
        retire_key(record);
        record.state = RecordState::Mismatch;
        break;
      case RecordState::Mismatch:
        reopen(peer, record, updates);
        break;
    }
  }
  deliver(updates, on_update);
}

Result<SendingKey, CryptoError> create_sending_key(const MasterKey& master, PeerRecords& receiving) {
  auto created = SendingKey::create(master);
  if (created) receiving.add_own_salt(created->salt());
  return created;
}

Result<void, CryptoError> change_master_key(std::optional<SendingKey>& sending, PeerRecords& receiving,
                                            MasterKeyPtr key, const UserDataUpdate& on_update) {
  Result<void, CryptoError> result;
  sending.reset();
  if (key) {
    auto created = create_sending_key(*key, receiving);
    if (created) {
      sending.emplace(std::move(created).value());
    } else {
      result = fail(created.error());
    }
  }
  receiving.change_master_key(std::move(key), on_update);
  return result;
}

}  // namespace vorn::crypto
