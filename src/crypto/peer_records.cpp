#include "crypto/peer_records.hpp"

#include <algorithm>
#include <utility>

#include "crypto/envelope.hpp"

namespace vorn::crypto {

void PeerRecord::make_unencrypted() {
  state = RecordState::Unencrypted;
  key.reset();
  material.reset();
}

void PeerRecord::make_established(ReceivingKey receiving_key, KeyingMaterial keying_material) {
  state = RecordState::Established;
  key.emplace(std::move(receiving_key));
  material = std::move(keying_material);
}

void PeerRecord::make_mismatch(KeyingMaterial keying_material) {
  state = RecordState::Mismatch;
  key.reset();
  material = std::move(keying_material);
}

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

PeerRecord* PeerRecords::find(PeerId peer) {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

const PeerRecord* PeerRecords::find(PeerId peer) const {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

PeerRecord& PeerRecords::ensure(PeerId peer) { return records_[peer]; }

void PeerRecords::change_master_key(MasterKeyPtr key, const UserDataUpdate& on_update) {
  if (same_master_key(master_, key)) return;
  master_ = std::move(key);

  std::vector<std::pair<PeerId, std::vector<uint8_t>>> updates;
  for (auto& [peer, record] : records_) {
    switch (record.state) {
      case RecordState::Unencrypted:
        break;
      case RecordState::Established:
        record.state = RecordState::Mismatch;
        record.key.reset();
        break;
      case RecordState::Mismatch: {
        if (!master_ || !record.material) break;
        const KeyingMaterial& material = *record.material;
        ReceivingKey receiving = ReceivingKey::derive(*master_, material.salt);
        std::vector<uint8_t> plain(material.envelope.size());
        auto opened = envelope::open_payload(receiving.gcm(), Kind::UserData, nullptr,
                                             material.envelope, 0, material.counter_pos, plain);
        if (!opened) break;
        plain.resize(*opened);
        record.state = RecordState::Established;
        record.key.emplace(std::move(receiving));
        updates.emplace_back(peer, std::move(plain));
        break;
      }
    }
  }
  if (!on_update) return;
  std::sort(updates.begin(), updates.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [peer, data] : updates) on_update(peer, data);
}

Result<void, CryptoError> change_master_key(std::optional<SendingKey>& sending, PeerRecords& receiving,
                                            MasterKeyPtr key, const UserDataUpdate& on_update) {
  Result<void, CryptoError> result;
  sending.reset();
  if (key) {
    auto created = SendingKey::create(*key);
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
