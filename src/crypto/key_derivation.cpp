/*
 * Derives and holds key material. PBKDF2-HMAC-SHA-256 turns the password into the master key over
 * a fixed salt, and each sender's salt into its AES-GCM key. SendingKey pairs a salt with an
 * encrypting Gcm and per-kind counters. ReceivingKey pairs a decrypting Gcm with one replay window
 * per kind. SecretKey wipes its bytes on destruction.
 */
#include "crypto/key_derivation.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <new>

#include "common/random.hpp"

namespace vorn::crypto {

SecretKey::SecretKey(std::span<const uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Copies arrays, so each copy is wiped by its own destructor.
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

SecretKey pbkdf2_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                        uint32_t iterations) {
  // OpenSSL wants non-null pointers even for empty inputs (an empty password
  // is valid).
  static const unsigned char kEmpty[1] = {0};
  // Empty inputs point at a static byte while passing length 0, so no bytes are read from it.
  const char* pass = password.empty() ? reinterpret_cast<const char*>(kEmpty)
                                      : reinterpret_cast<const char*>(password.data());
  const unsigned char* salt_ptr = salt.empty() ? kEmpty : salt.data();
  // OpenSSL takes int lengths and rounds, so every value must fit before the casts.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || iterations > INT_MAX) {
    throw std::bad_alloc();  // unreachable for the sizes this layer sees
  }
  SecretKey key;
  // PKCS5_PBKDF2_HMAC returns 1 on success and writes kKeySize bytes straight into the key.
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt_ptr,
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(kKeySize), key.mutable_bytes().data()) != 1) {
    throw std::bad_alloc();
  }
  return key;
}

std::shared_ptr<const MasterKey> MasterKey::derive(std::span<const uint8_t> password) {
  const auto* salt = reinterpret_cast<const uint8_t*>(kMasterKeySalt.data());
  const SecretKey key =
      pbkdf2_sha256(password, {salt, kMasterKeySalt.size()}, kMasterKeyIterations);
  // The MasterKey copies the derived bytes, and the local SecretKey is wiped when it leaves scope.
  return std::make_shared<const MasterKey>(key.bytes());
}

std::shared_ptr<const MasterKey> MasterKey::derive(std::string_view password) {
  return derive({reinterpret_cast<const uint8_t*>(password.data()), password.size()});
}

bool same_master_key(const MasterKeyPtr& a, const MasterKeyPtr& b) {
  // Both absent compares equal, exactly one absent unequal. Otherwise CRYPTO_memcmp compares in
  // constant time.
  if (!a || !b) return !a && !b;
  return CRYPTO_memcmp(a->bytes().data(), b->bytes().data(), kKeySize) == 0;
}

SecretKey derive_peer_key(const MasterKey& master, std::span<const uint8_t> salt) {
  // The master key's bytes serve as the PBKDF2 password, and the sender's salt as the salt.
  return pbkdf2_sha256(master.bytes(), salt, kPeerKeyIterations);
}

SendingKey::SendingKey(std::span<const uint8_t, kSaltSize> salt, const SecretKey& key)
    : gcm_(key.bytes(), Gcm::Direction::Encrypt) {
  std::copy(salt.begin(), salt.end(), salt_.begin());
}

Result<SendingKey, CryptoError> SendingKey::create(const MasterKey& master) {
  std::array<uint8_t, kSaltSize> salt{};
  // Without random bytes no key is made, rather than using a predictable salt.
  if (!fill_random(salt)) return fail(CryptoError{CryptoError::Kind::RandomFailure});
  return with_salt(master, salt);
}

SendingKey SendingKey::with_salt(const MasterKey& master, std::span<const uint8_t, kSaltSize> salt,
                                 const std::array<uint32_t, kKindCount>& counters) {
  SendingKey key(salt, derive_peer_key(master, salt));
  // The counters are set after construction. With counters of 5 the next nonce of that kind uses
  // 6.
  key.counters_ = counters;
  return key;
}

void SendingKey::record_usage(size_t ciphertext_len) {
  ++encryptions_;
  bytes_ += ciphertext_len;
}

// window(kind) looks windows up by index(kind), so this order has to match the kinds' indices.
ReceivingKey::ReceivingKey(const SecretKey& key)
    : gcm_(key.bytes(), Gcm::Direction::Decrypt),
      windows_{ReplayWindow(replay_window_slots(Kind::Datagram)),
               ReplayWindow(replay_window_slots(Kind::UserData)),
               ReplayWindow(replay_window_slots(Kind::Message))} {}

HighWater ReceivingKey::high_water() const {
  HighWater marks{};
  for (size_t k = 0; k < kKindCount; ++k) marks[k] = windows_[k].highest();
  return marks;
}

void ReceivingKey::resume_after(const HighWater& marks) {
  // Each kind's window is restored from its own mark, in the same index order as high_water.
  for (size_t k = 0; k < kKindCount; ++k) windows_[k].resume_after(marks[k]);
}

ReceivingKey ReceivingKey::derive(const MasterKey& master, std::span<const uint8_t> salt) {
  return ReceivingKey(derive_peer_key(master, salt));
}

}  // namespace vorn::crypto
