// AES-256-GCM with 12-byte nonces and 16-byte tags over one keyed OpenSSL
// context: the key schedule is computed once, each operation only sets the
// nonce. The context (and with it the expanded key) is wiped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vorn::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class Gcm {
 public:
  enum class Direction : uint8_t { Encrypt, Decrypt };

  // Throws std::bad_alloc if OpenSSL cannot allocate the context.
  Gcm(std::span<const uint8_t, kKeySize> key, Direction direction);
  ~Gcm();
  Gcm(Gcm&& other) noexcept;
  Gcm& operator=(Gcm&& other) noexcept;
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // Encrypts `plaintext` into `ciphertext` (same length, may be the same
  // memory) and writes the tag. Only for an encrypting context.
  bool seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> plaintext, uint8_t* ciphertext, uint8_t* tag);

  // Decrypts and verifies. On failure `plaintext` is wiped. Only for a
  // decrypting context.
  bool open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> ciphertext, std::span<const uint8_t, kTagSize> tag,
            uint8_t* plaintext);

 private:
  bool update(const uint8_t* in, size_t len, uint8_t* out);

  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace vorn::crypto
