/*
 * Parses, creates and uses the access key. parse and generate both end in from_binary, which
 * checks the 33-byte form, builds an Ed25519 key with libcrypto from bytes 1 to 32, and derives
 * the public key, the key ID and their text forms. Each temporary buffer of decoded or random
 * bytes is held by a Wipe, so it is cleansed on every return path, including failures. sign then
 * builds a JWS compact token from the header, the payload and an Ed25519 signature over both.
 * SecretText wipes its text whenever it is dropped, overwritten or moved from.
 */
#include "common/access_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/base64.hpp"

namespace vorn::token {
namespace {

// Byte-at-a-time CRC table: entry i is i run through eight most-significant-bit-first steps,
// XORing in 0x31 whenever the top bit was set.
constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x31 : c << 1);
    table[static_cast<size_t>(i)] = c;
  }
  return table;
}
// Built at compile time, so crc8 does no setup at run time.
constexpr auto kCrc8Table = make_crc8_table();

// Wipes secret bytes when leaving scope.
template <typename Bytes>
class Wipe {
 public:
  // Holds a reference only, so the wiped bytes must outlive the Wipe.
  explicit Wipe(Bytes& bytes) : bytes_(bytes) {}
  // Runs however the scope is left, so secret bytes are cleansed even when the function returns an
  // error.
  ~Wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  Bytes& bytes_;
};

// A libcrypto failure carries an empty token error, because the key itself was valid.
KeyError crypto_failure() { return KeyError{KeyError::Kind::Crypto, {}}; }
// Every structural rejection of the binary form (length, version or check byte) gives the same
// format error, so the message tells nothing about which byte was wrong.
KeyError not_a_key() { return KeyError{KeyError::Kind::InvalidKey, TokenError::format()}; }

}  // namespace

// The old text is wiped before the copy, because assigning may reuse or free the old buffer with
// the secret still in it.
SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

// Both sides are wiped: this one before taking the new text, and the source after, since a short
// string's characters stay inside the moved-from object.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

// The whole capacity: a short text lives inside the object, where a move
// leaves its characters behind.
void SecretText::wipe() noexcept { OPENSSL_cleanse(text_.data(), text_.capacity()); }

// The table is indexed by c ^ b because the CRC is not reflected. There is no final XOR, so the
// register is returned as it is.
uint8_t crc8(std::span<const uint8_t> bytes) {
  uint8_t c = 0xFF;
  for (uint8_t b : bytes) c = kCrc8Table[c ^ b];
  return c;
}

// None of the texts include any part of the key.
std::string KeyError::message() const {
  switch (kind) {
    case Kind::InvalidKey:
      return token.message();
    case Kind::RandomSource:
      return std::string(RandomError{}.message());
    case Kind::Crypto:
      return "the cryptography library failed to use the access key";
  }
  return "access key failure";
}

// Folding example: digest bytes 0, 8, 16, …, 56 are XORed into id[1], and bytes 7, 15, …, 63 into
// id[8].
Result<std::array<uint8_t, kKeyIdSize>, KeyError> key_id_of(std::span<const uint8_t, kPublicKeySize> public_key) {
  std::array<uint8_t, 64> digest{};
  unsigned int digest_len = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest.data(), &digest_len, EVP_sha512(), nullptr) != 1 ||
      digest_len != digest.size()) {
    return fail(crypto_failure());
  }
  std::array<uint8_t, kKeyIdSize> id{};
  // id[0] is a fixed leading 0x01, and only id[1..8] receive digest bytes.
  id[0] = 0x01;
  for (size_t i = 0; i < digest.size(); ++i) id[1 + i % 8] ^= digest[i];
  return id;
}

Result<AccessKey, KeyError> AccessKey::from_binary(std::span<const uint8_t> bytes, SecretText text) {
  // All three checks give the same error: exactly 33 bytes, byte 0 equal to the version, and byte
  // 32 equal to the CRC of bytes 1 to 31.
  if (bytes.size() != kAccessKeySize || bytes[0] != kAccessKeyVersion || bytes[32] != crc8(bytes.subspan(1, 31))) {
    return fail(not_a_key());
  }
  AccessKey key;
  // The 32-byte seed starts at byte 1, so it includes the check byte at index 32.
  key.pkey_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes.data() + 1, 32), EVP_PKEY_free);
  if (!key.pkey_) return fail(crypto_failure());
  // public_len is both an input (the buffer size) and an output (the length written); anything
  // other than 32 bytes is a failure.
  size_t public_len = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.pkey_.get(), key.public_key_.data(), &public_len) != 1 ||
      public_len != key.public_key_.size()) {
    return fail(crypto_failure());
  }
  auto id = key_id_of(key.public_key_);
  if (!id) return fail(id.error());
  key.key_id_ = *id;
  // 32 bytes give 43 URL-safe characters once the single `=` is stripped; the 9-byte key ID gives
  // 12 standard characters, with no padding.
  key.public_key_text_ = base64::encode_url(key.public_key_);
  key.key_id_text_ = base64::encode_standard(key.key_id_);
  // The text is taken last; on any earlier failure the SecretText argument is destroyed, and so
  // wiped.
  key.text_ = std::move(text);
  return key;
}

Result<AccessKey, KeyError> AccessKey::parse(std::string_view text) {
  // The error message from decoding names only offsets, never characters from the text.
  auto decoded = base64::decode_standard(text);
  if (!decoded) {
    return fail(KeyError{KeyError::Kind::InvalidKey, TokenError{TokenError::Kind::Base64, decoded.error().message()}});
  }
  // The decoded key bytes are cleansed when parse returns, after from_binary has handed the seed
  // to libcrypto.
  Wipe wipe(*decoded);
  return from_binary(*decoded, SecretText(std::string(text)));
}

Result<AccessKey, KeyError> AccessKey::generate(const RandomFill& fill) {
  // Layout built here: version, 31 random bytes, then the CRC of those 31 bytes.
  std::array<uint8_t, kAccessKeySize> bytes{};
  Wipe wipe(bytes);
  bytes[0] = kAccessKeyVersion;
  const std::span<uint8_t> random(bytes.data() + 1, 31);
  if (!fill(random)) return fail(KeyError{KeyError::Kind::RandomSource, {}});
  bytes[32] = crc8(random);
  // The text form is made from the same bytes, so parse of key.text() reproduces this key.
  return from_binary(bytes, SecretText(base64::encode_standard(bytes)));
}

std::string AccessKey::header_json() const {
  // Written by hand: the members must stand in this order, without spaces.
  // The key ID's alphabet needs no JSON escaping.
  return R"({"alg":"EdDSA","kid":")" + key_id_text_ + R"("})";
}

// The signing input is the URL-safe Base64 of the header, a dot, and the URL-safe Base64 of the
// payload. The signature is appended after a second dot.
Result<std::string, KeyError> AccessKey::sign(std::string_view payload) const {
  std::string token = base64::encode_url(header_json());
  token += '.';
  token += base64::encode_url(payload);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<uint8_t, kSignatureSize> signature{};
  size_t signature_len = signature.size();
  // Ed25519 signs in one shot, so DigestSignInit gets no digest and a single DigestSign call
  // covers the whole input. A signature whose length is not 64 counts as a failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &signature_len, reinterpret_cast<const uint8_t*>(token.data()),
                     token.size()) != 1 ||
      signature_len != signature.size()) {
    return fail(crypto_failure());
  }
  token += '.';
  token += base64::encode_url(signature);
  return token;
}

}  // namespace vorn::token
