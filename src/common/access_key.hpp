// The access key: the customer's signing secret, from which the Ed25519 key
// pair and the key ID derive, and the signing of tokens with it.
//
// Binary form (33 bytes): version 0x01, 31 random bytes, CRC-8 of those 31
// bytes. Text form: standard Base64 (44 characters). The Ed25519 seed is
// bytes 1 to 32. The key is a secret: no error text or log line carries it,
// and neither its text nor its bytes stay behind in freed memory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/token.hpp"

struct evp_pkey_st;

namespace vorn::token {

inline constexpr uint8_t kAccessKeyVersion = 0x01;
inline constexpr size_t kAccessKeySize = 33;
inline constexpr size_t kKeyIdSize = 9;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// CRC-8: polynomial 0x31, initial value 0xFF, no reflection, no final XOR.
uint8_t crc8(std::span<const uint8_t> bytes);

struct KeyError {
  enum class Kind : uint8_t {
    InvalidKey,    // the text is not an access key (see `token`)
    RandomSource,  // the secure random source failed
    Crypto,        // libcrypto failed on a valid key
  };
  Kind kind = Kind::InvalidKey;
  TokenError token;

  // The token error's text for InvalidKey; otherwise a description of the
  // internal fault.
  std::string message() const;
};

using RandomFill = std::function<Result<void, RandomError>(std::span<uint8_t>)>;

// Text that is wiped from memory when it is dropped or overwritten.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  ~SecretText() { wipe(); }
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;

  const std::string& str() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

class AccessKey {
 public:
  // Parses the text form. Wrong Base64 is a Base64 token error; a wrong
  // length, version or check byte is "token is not formatted correctly".
  static Result<AccessKey, KeyError> parse(std::string_view text);

  // Makes a new key from the secure random source (or `fill`, for tests).
  static Result<AccessKey, KeyError> generate(const RandomFill& fill = fill_random);

  const std::string& text() const { return text_.str(); }
  const std::string& key_id() const { return key_id_text_; }          // standard Base64, 12 chars
  const std::string& public_key() const { return public_key_text_; }  // URL-safe, no padding, 43 chars
  const std::array<uint8_t, kPublicKeySize>& public_key_bytes() const { return public_key_; }
  const std::array<uint8_t, kKeyIdSize>& key_id_bytes() const { return key_id_; }

  // The compact header `{"alg":"EdDSA","kid":"<key ID>"}`.
  std::string header_json() const;

  // The JWS compact token for `payload`, signed byte for byte as given.
  Result<std::string, KeyError> sign(std::string_view payload) const;

 private:
  AccessKey() = default;
  static Result<AccessKey, KeyError> from_binary(std::span<const uint8_t> bytes, SecretText text);

  SecretText text_;
  std::shared_ptr<evp_pkey_st> pkey_;
  std::array<uint8_t, kPublicKeySize> public_key_{};
  std::array<uint8_t, kKeyIdSize> key_id_{};
  std::string public_key_text_;
  std::string key_id_text_;
};

// The key ID of a public key: 0x01 and the SHA-512 digest folded to 8 bytes
// by XOR of its eight 8-byte pieces.
Result<std::array<uint8_t, kKeyIdSize>, KeyError> key_id_of(std::span<const uint8_t, kPublicKeySize> public_key);

}  // namespace vorn::token
