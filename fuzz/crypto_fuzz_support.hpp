// Shared state for the crypto open fuzz targets: a receiving side that knows
// one sender's key, and the oracle that nothing unauthenticated comes out.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/key_derivation.hpp"
#include "crypto/peer_records.hpp"

namespace vorn::crypto::fuzzing {

// Peers as the fuzz input's first byte selects them.
inline constexpr PeerId kService = 0;
inline constexpr PeerId kEstablished = 1;
inline constexpr PeerId kUnencrypted = 2;
inline constexpr PeerId kMismatched = 3;
inline constexpr PeerId kUnknown = 4;

inline MasterKeyPtr fuzz_master(uint8_t fill) {
  std::array<uint8_t, kKeySize> key{};
  key.fill(fill);
  return std::make_shared<const MasterKey>(key);
}

// A user-data envelope sealed under the fuzz master key (`own`) or under
// another one, made once.
inline const std::vector<uint8_t>& sealed_user_data(bool own) {
  static const auto make = [](uint8_t master_fill) {
    std::array<uint8_t, kSaltSize> salt{};
    salt.fill(master_fill);
    auto key = SendingKey::with_salt(*fuzz_master(master_fill), salt);
    auto sealed = seal_user_data(&key, std::vector<uint8_t>{0x80});
    if (!sealed) std::abort();
    return *sealed;
  };
  static const std::vector<uint8_t> own_envelope = make(0x5A);
  static const std::vector<uint8_t> foreign_envelope = make(0x77);
  return own ? own_envelope : foreign_envelope;
}

enum class Prior : uint8_t { None, Unencrypted, Mismatched, Established };

// Gives `peer` the prior record (established only in an encrypted room).
inline void prepare(PeerRecords& records, PeerId peer, Prior prior) {
  switch (prior) {
    case Prior::None: break;
    case Prior::Unencrypted: (void)open_user_data(records, peer, std::vector<uint8_t>{0x80}); break;
    case Prior::Mismatched: (void)open_user_data(records, peer, sealed_user_data(false)); break;
    case Prior::Established: (void)open_user_data(records, peer, sealed_user_data(records.encrypted())); break;
  }
}

// Records of a room with (or without) a password: peer 1 established (in an
// encrypted room; mismatched otherwise), peer 2 unencrypted, peer 3
// mismatched, peer 4 unknown.
inline PeerRecords make_records(bool encrypted) {
  PeerRecords records(encrypted ? fuzz_master(0x5A) : nullptr);
  prepare(records, kEstablished, Prior::Established);
  prepare(records, kUnencrypted, Prior::Unencrypted);
  prepare(records, kMismatched, Prior::Mismatched);
  return records;
}

inline PeerId pick_peer(uint8_t selector) { return static_cast<PeerId>(selector % 5); }

// A successful open of fuzz input can only be a pass-through (a forged tag
// would have to be found); a failed one leaves no output behind.
inline void check_result(const Result<size_t, CryptoError>& result, std::span<const uint8_t> in,
                         std::span<const uint8_t> out) {
  if (result.ok()) {
    if (*result != in.size()) std::abort();
    for (size_t i = 0; i < in.size(); ++i) {
      if (out[i] != in[i]) std::abort();
    }
    return;
  }
  for (uint8_t b : out) {
    if (b != 0) std::abort();
  }
}

// One open of fuzz input against records shared by all runs (opening fuzz
// input never succeeds on sealed data, so they never change): bit 7 of the
// first byte picks the room with a password, the byte modulo 5 the sender.
template <typename Open>
void open_with_shared_records(const uint8_t* data, size_t size, Open&& open) {
  static PeerRecords encrypted_room = make_records(true);
  static PeerRecords open_room = make_records(false);
  if (size < 1) return;
  PeerRecords& records = (data[0] & 0x80) != 0 ? encrypted_room : open_room;
  const std::span<const uint8_t> in(data + 1, size - 1);
  std::vector<uint8_t> out(in.size(), 0);
  const auto result = open(records, pick_peer(data[0]), in, std::span<uint8_t>(out));
  check_result(result, in, out);
}

}  // namespace vorn::crypto::fuzzing
