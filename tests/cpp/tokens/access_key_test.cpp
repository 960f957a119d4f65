/*
 * Tests the access-key format end to end: the CRC-8 check byte, parsing one fixed key and deriving
 * its public key, key id and header, rejecting altered or mis-sized encodings with fixed messages,
 * generating fresh keys, a failing random source, signing into a dot-separated token, and keeping
 * key text out of log output. Every test that needs the known key rebuilds its bytes through
 * key_bytes.
 */
#include "common/access_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/log.hpp"

namespace vorn::token {
namespace {

// Bytes 1..31 = 0x01..0x1f. Expected values computed with independent
// implementations (Python's cryptography and hashlib).
constexpr std::string_view kKeyText = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c";
constexpr std::string_view kPublicKey = "0E8ADa08-FjT08hcFCWxo8XE9qOZE2U7kXKDmSQO9oA";
constexpr std::string_view kKeyId = "AeOybGAz08Hw";

// Dereferences the decode result unchecked, so it relies on kKeyText being valid standard base64.
std::vector<uint8_t> key_bytes() { return *base64::decode_standard(kKeyText); }

TEST(Crc8, CatalogueCheckValueAndKnownKey) {
  const std::string digits = "123456789";
  // "123456789" is the usual CRC check input; empty input must give 0xFF, the value with no bytes
  // processed.
  EXPECT_EQ(crc8(std::span(reinterpret_cast<const uint8_t*>(digits.data()), digits.size())), 0xF7);
  EXPECT_EQ(crc8({}), 0xFF);
  const auto bytes = key_bytes();
  // Byte 0 is the version and byte 32 holds the CRC-8 of bytes 1..31, so this pins the check byte
  // of the known key.
  EXPECT_EQ(crc8(std::span(bytes).subspan(1, 31)), 0x5C);
}

TEST(AccessKey, DerivesPublicKeyAndKeyId) {
  auto key = AccessKey::parse(kKeyText);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->text(), kKeyText);
  EXPECT_EQ(key->public_key(), kPublicKey);
  EXPECT_EQ(key->key_id(), kKeyId);
  EXPECT_EQ(key->key_id_bytes()[0], 0x01);
  EXPECT_EQ(key->header_json(), R"({"alg":"EdDSA","kid":"AeOybGAz08Hw"})");
}

// Covers the version byte, the 31 payload bytes and the check byte, each XORed with the lowest
// bit, the highest bit and all bits.
TEST(AccessKey, EveryChangedByteIsRejected) {
  const auto good = key_bytes();
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto bytes = good;
      bytes[i] ^= flip;
      // A change that keeps the check byte right is a different valid key.
      if (i >= 1 && i <= 31 && bytes[32] == crc8(std::span(bytes).subspan(1, 31))) continue;
      auto key = AccessKey::parse(base64::encode_standard(bytes));
      ASSERT_FALSE(key) << i;
      EXPECT_EQ(key.error().kind, KeyError::Kind::InvalidKey);
      EXPECT_EQ(key.error().message(), "token is not formatted correctly") << i;
    }
  }
}

// The 33-byte key encodes to 44 characters with no padding; the cases check the byte count after
// decoding, then the base64 length, alphabet and trailing bits.
TEST(AccessKey, ParseErrors) {
  auto bytes = key_bytes();
  bytes.push_back(0);
  const std::string too_long = base64::encode_standard(bytes);
  bytes.resize(32);
  const std::string too_short = base64::encode_standard(bytes);
  // 43 characters is not a multiple of four, and neither is 45 with the space; '-' belongs only to
  // the URL alphabet; with one '=' the 43rd character must leave its two low bits zero, which the
  // last character at offset 42 does not.
  const std::pair<std::string, std::string> cases[] = {
      {"", "token is not formatted correctly"},
      {too_long, "token is not formatted correctly"},
      {too_short, "token is not formatted correctly"},
      {std::string(kKeyText.substr(0, 43)), "token contains invalid base64 encoding (invalid length)"},
      {std::string(kKeyText) + " ", "token contains invalid base64 encoding (invalid length)"},
      {"-" + std::string(kKeyText.substr(1)), "token contains invalid base64 encoding (invalid character at offset 0)"},
      {std::string(kKeyText.substr(0, 43)) + "=", "token contains invalid base64 encoding (invalid last character at offset 42)"},
  };
  for (const auto& [text, message] : cases) {
    auto key = AccessKey::parse(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().message(), message) << text;
  }
}

TEST(AccessKey, GeneratedKeysHaveTheFormatAndReparse) {
  for (int i = 0; i < 20; ++i) {
    auto key = AccessKey::generate();
    ASSERT_TRUE(key);
    // 44 characters hold exactly 33 bytes (264 bits = 44 x 6).
    ASSERT_EQ(key->text().size(), 44u);
    auto bytes = base64::decode_standard(key->text());
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), kAccessKeySize);
    EXPECT_EQ((*bytes)[0], kAccessKeyVersion);
    // Twelve characters carry 9 key-id bytes, and 43 unpadded characters carry a 32-byte public
    // key.
    EXPECT_EQ(key->key_id().size(), 12u);
    EXPECT_EQ(key->public_key().size(), 43u);
    // Reparsing must reproduce the derived values, so they depend only on the key text.
    auto again = AccessKey::parse(key->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), key->public_key());
    EXPECT_EQ(again->key_id(), key->key_id());
  }
}

TEST(AccessKey, RandomSourceFailureYieldsNoKey) {
  bool called = false;
  // The source is asked for 31 bytes, the payload between the version and check bytes.
  auto key = AccessKey::generate([&](std::span<uint8_t> out) -> Result<void, RandomError> {
    called = true;
    EXPECT_EQ(out.size(), 31u);
    out[0] = 0x42;  // a partial fill must not leak out as a key
    return fail(RandomError{});
  });
  EXPECT_TRUE(called);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, KeyError::Kind::RandomSource);
  EXPECT_EQ(key.error().message(), "the operating system's random source failed");
}

TEST(AccessKey, SignsHeaderAndPayloadAsGiven) {
  auto key = AccessKey::parse(kKeyText);
  ASSERT_TRUE(key);
  const std::string payload = R"({"rid":"test","uid":"user1","aud":"gateway"})";
  auto token = key->sign(payload);
  ASSERT_TRUE(token);
  auto parsed = parse(*token);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->key_id, kKeyId);
  EXPECT_EQ(parsed->claims.uid, "user1");
  EXPECT_TRUE(admits_audience(parsed->claims, Audience::Gateway, false));

  // The token has three parts split at the first and last dot; the payload part must be the
  // URL-safe encoding of the payload bytes exactly as passed in.
  const size_t first = token->find('.');
  const size_t last = token->rfind('.');
  EXPECT_EQ(token->substr(0, first), base64::encode_url(key->header_json()));
  EXPECT_EQ(token->substr(first + 1, last - first - 1), base64::encode_url(payload));
  auto signature = base64::decode_url(token->substr(last + 1));
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), kSignatureSize);
  // Ed25519 is deterministic.
  EXPECT_EQ(key->sign(payload).value(), *token);

  auto x = key->sign("x");
  ASSERT_TRUE(x);
  // One byte encodes to "eA" with no padding, so the dot follows directly.
  EXPECT_EQ(x->substr(x->find('.') + 1, 3), "eA.");
  // Any bytes, JSON or not, are signed unchanged.
  const std::string binary("\x00\xff.\n", 4);
  auto odd = key->sign(binary);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->substr(odd->find('.') + 1, odd->rfind('.') - odd->find('.') - 1), base64::encode_url(binary));
}

TEST(AccessKey, NoLogLineCarriesTheKey) {
  std::vector<std::string> lines;
  // Collects every log line with its target so that the key text can be searched for afterwards.
  log::set_sink([&](log::Level, std::string_view target, std::string_view message) {
    lines.push_back(std::string(target) + " " + std::string(message));
  });
  auto key = AccessKey::generate();
  ASSERT_TRUE(key);
  (void)AccessKey::parse(key->text());
  (void)key->sign("payload");
  auto bad = std::string(key->text());
  // 44 x 6 bits end exactly at byte 32, so the last character carries the check byte's low six
  // bits; swapping 'A' and 'B' flips its lowest bit, so the parse fails and the error path is
  // logged too.
  bad[43] = bad[43] == 'A' ? 'B' : 'A';
  (void)AccessKey::parse(bad);
  // Resets the sink before the checks so nothing later writes into the local vector the lambda
  // captured.
  log::set_sink({});
  for (const auto& line : lines) EXPECT_EQ(line.find(key->text()), std::string::npos) << line;
}

}  // namespace
}  // namespace vorn::token
