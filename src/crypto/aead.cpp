/*
 * Wraps one OpenSSL AES-256-GCM context, keyed once at construction; seal and open re-initialise
 * it with only a nonce, so the key schedule is reused. A moved-from object holds a null context,
 * which makes seal and open return false. update splits inputs beyond EVP's int lengths into
 * kChunk pieces.
 */
#include "crypto/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <utility>

namespace vorn::crypto {

namespace {

// EVP takes int lengths; longer inputs go through in pieces of this size
// (a multiple of the AES block, so GCM streams across the pieces).
constexpr size_t kChunk = size_t{1} << 30;

}  // namespace

Gcm::Gcm(std::span<const uint8_t, kKeySize> key, Direction direction) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) throw std::bad_alloc();
  const int enc = direction == Direction::Encrypt ? 1 : 0;
  // On a failed init the context is freed before throwing, so nothing leaks even though the object
  // is never constructed.
  if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, enc) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    throw std::bad_alloc();
  }
}

Gcm::~Gcm() { EVP_CIPHER_CTX_free(ctx_); }

Gcm::Gcm(Gcm&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Gcm& Gcm::operator=(Gcm&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

bool Gcm::update(const uint8_t* in, size_t len, uint8_t* out) {
  int written = 0;
  if (len <= kChunk) return EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(len)) == 1;
  while (len > 0) {
    const size_t piece = std::min(len, kChunk);
    if (EVP_CipherUpdate(ctx_, out, &written, in, static_cast<int>(piece)) != 1) return false;
    in += piece;
    len -= piece;
    // out is null while the AAD is fed, so the output pointer moves only when there is ciphertext
    // or plaintext to write.
    if (out != nullptr) out += written;
  }
  return true;
}

bool Gcm::seal(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
               std::span<const uint8_t> plaintext, uint8_t* ciphertext, uint8_t* tag) {
  if (ctx_ == nullptr) return false;
  // A null cipher and key with -1 keep the key and direction set at construction and change only
  // the IV.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) return false;
  if (!aad.empty() && !update(aad.data(), aad.size(), nullptr)) return false;
  if (!update(plaintext.data(), plaintext.size(), ciphertext)) return false;
  int written = 0;
  // For GCM the final step writes no further bytes; it completes the tag that is read just after.
  if (EVP_CipherFinal_ex(ctx_, ciphertext + plaintext.size(), &written) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
}

bool Gcm::open(std::span<const uint8_t, kNonceSize> nonce, std::span<const uint8_t> aad,
               std::span<const uint8_t> ciphertext, std::span<const uint8_t, kTagSize> tag,
               uint8_t* plaintext) {
  bool ok = ctx_ != nullptr &&
            EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) == 1;
  uint8_t expected[kTagSize];
  // The tag is copied to a local array because the ctrl call takes a non-const pointer; it must be
  // set before the final step, which compares it.
  std::copy(tag.begin(), tag.end(), expected);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), expected) == 1;
  ok = ok && (aad.empty() || update(aad.data(), aad.size(), nullptr));
  ok = ok && update(ciphertext.data(), ciphertext.size(), plaintext);
  int written = 0;
  ok = ok && EVP_CipherFinal_ex(ctx_, plaintext + ciphertext.size(), &written) == 1;
  // Every step is chained through ok, so the wipe also runs when only the final tag check fails
  // after plaintext was already written.
  if (!ok && !ciphertext.empty()) OPENSSL_cleanse(plaintext, ciphertext.size());
  return ok;
}

}  // namespace vorn::crypto
