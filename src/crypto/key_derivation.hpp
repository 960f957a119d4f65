// Key material: the password-derived master key, the own sending key and the
// receiving keys derived from peers' salts, with the per-kind counters,
// nonces and usage limits. Every secret is wiped when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "crypto/aead.hpp"
#include "crypto/anti_replay.hpp"
#include "crypto/error.hpp"
#include "crypto/kind.hpp"

namespace vorn::crypto {

inline constexpr size_t kSaltSize = 32;
inline constexpr std::string_view kMasterKeySalt = "quill_harbor_lens_tide";
inline constexpr uint32_t kMasterKeyIterations = 600000;
inline constexpr uint32_t kPeerKeyIterations = 600;

// Rotation of the sending key is due beyond these.
inline constexpr uint64_t kMaxEncryptions = 999999;
inline constexpr uint64_t kMaxCiphertextBytes = 0x7FFFFFFF;

// 32 secret bytes, wiped with OPENSSL_cleanse when dropped or overwritten.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const uint8_t, kKeySize> bytes);
  ~SecretKey();
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);

  std::span<const uint8_t, kKeySize> bytes() const { return bytes_; }
  std::span<uint8_t, kKeySize> mutable_bytes() { return bytes_; }

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

// PBKDF2 with HMAC-SHA-256. Cannot fail short of memory exhaustion, which
// throws std::bad_alloc like any other allocation.
SecretKey pbkdf2_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                        uint32_t iterations);

// The room password turned into 32 bytes. Immutable once made and shared
// read-only between the sending and receiving sides of one cipher.
class MasterKey {
 public:
  explicit MasterKey(std::span<const uint8_t, kKeySize> bytes) : key_(bytes) {}

  // 600000 rounds over the fixed salt: slow (a good fraction of a second).
  static std::shared_ptr<const MasterKey> derive(std::span<const uint8_t> password);
  static std::shared_ptr<const MasterKey> derive(std::string_view password);

  std::span<const uint8_t, kKeySize> bytes() const { return key_.bytes(); }

 private:
  SecretKey key_;
};

using MasterKeyPtr = std::shared_ptr<const MasterKey>;

// Byte-for-byte equality in constant time; two absent keys are equal.
bool same_master_key(const MasterKeyPtr& a, const MasterKeyPtr& b);

// The AES-GCM key of one sender: PBKDF2 over the master key with the sender's
// salt (any length), 600 rounds.
SecretKey derive_peer_key(const MasterKey& master, std::span<const uint8_t> salt);

using Nonce = std::array<uint8_t, kNonceSize>;

// Counter c little-endian in bytes 0..3, kind + 1 in byte 5, zeros elsewhere.
inline Nonce make_nonce(Kind kind, uint32_t counter) {
  Nonce nonce{};
  nonce[0] = static_cast<uint8_t>(counter);
  nonce[1] = static_cast<uint8_t>(counter >> 8);
  nonce[2] = static_cast<uint8_t>(counter >> 16);
  nonce[3] = static_cast<uint8_t>(counter >> 24);
  nonce[5] = static_cast<uint8_t>(index(kind) + 1);
  return nonce;
}

struct NextNonce {
  uint32_t counter;
  Nonce nonce;
};

// The own sending key: a fresh random salt, the derived key, one counter per
// kind and the usage that decides when the key must be rotated.
class SendingKey {
 public:
  // Draws 32 salt bytes from the secure random source.
  static Result<SendingKey, CryptoError> create(const MasterKey& master);
  // With a given salt, and counters that continue from `counters` (tests and
  // cross-checks).
  static SendingKey with_salt(const MasterKey& master, std::span<const uint8_t, kSaltSize> salt,
                              const std::array<uint32_t, kKindCount>& counters = {});

  std::span<const uint8_t, kSaltSize> salt() const { return salt_; }
  uint32_t counter(Kind kind) const { return counters_[index(kind)]; }

  // Advances the kind's counter (the first value used is 1). Nothing once the
  // counter has reached its maximum: it never wraps, since a repeated nonce
  // under one key would give away the plaintexts.
  std::optional<NextNonce> next_nonce(Kind kind) {
    uint32_t& counter = counters_[index(kind)];
    if (counter == std::numeric_limits<uint32_t>::max()) return std::nullopt;
    const uint32_t c = ++counter;
    return NextNonce{c, make_nonce(kind, c)};
  }

  // After every successful encryption: one more use, `ciphertext_len` more
  // bytes (tag included).
  void record_usage(size_t ciphertext_len);
  uint64_t encryption_count() const { return encryptions_; }
  uint64_t ciphertext_bytes() const { return bytes_; }
  bool rotation_due() const {
    return encryptions_ > kMaxEncryptions || bytes_ > kMaxCiphertextBytes;
  }

  bool rotation_requested() const { return rotation_requested_; }
  void set_rotation_requested(bool requested) { rotation_requested_ = requested; }

  Gcm& gcm() { return gcm_; }

 private:
  SendingKey(std::span<const uint8_t, kSaltSize> salt, const SecretKey& key);

  std::array<uint8_t, kSaltSize> salt_;
  Gcm gcm_;
  std::array<uint32_t, kKindCount> counters_{};
  uint64_t encryptions_ = 0;
  uint64_t bytes_ = 0;
  bool rotation_requested_ = false;
};

// The key for one remote sender, with a replay window per kind.
class ReceivingKey {
 public:
  // With fresh windows.
  static ReceivingKey derive(const MasterKey& master, std::span<const uint8_t> salt);

  Gcm& gcm() { return gcm_; }
  ReplayWindow& window(Kind kind) { return windows_[index(kind)]; }
  const ReplayWindow& window(Kind kind) const { return windows_[index(kind)]; }

  // The highest counter accepted per kind.
  HighWater high_water() const;
  // Every window starts over just above the kind's mark.
  void resume_after(const HighWater& marks);

 private:
  explicit ReceivingKey(const SecretKey& key);

  Gcm gcm_;
  std::array<ReplayWindow, kKindCount> windows_;
};

}  // namespace vorn::crypto
