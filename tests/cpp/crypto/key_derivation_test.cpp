/*
 * Checks key derivation and the sending key against fixed values: PBKDF2-HMAC-SHA-256 against a
 * published vector, the master key of an empty password, peer keys derived from a master and a
 * salt, and the nonce layout. SendingKey tests cover per-kind counters, refusal at the counter
 * maximum, fresh salts and the rotation limits. The last test checks that a SecretKey wipes its
 * bytes on destruction.
 */
#include <gtest/gtest.h>

#include <new>

#include "crypto/key_derivation.hpp"
#include "crypto_support.hpp"

namespace vorn::crypto {
namespace {

using testing::audio_datagram;
using testing::bytes;
using testing::error_of;
using testing::fixed_master;
using testing::fixed_salt;
using testing::hex;

TEST(KeyDerivation, Pbkdf2MatchesPublishedVector) {
  // PBKDF2-HMAC-SHA-256("passwd", "salt", 1), first 32 bytes (RFC 7914, 11).
  const auto key = pbkdf2_sha256(bytes("passwd"), bytes("salt"), 1);
  // One iteration keeps the check fast while matching the published output.
  EXPECT_EQ(hex(key.bytes()), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

TEST(KeyDerivation, MasterKeyOfEmptyPasswordUsesFixedSaltAndRounds) {
  // An empty password is valid; value from an independent PBKDF2.
  const auto master = MasterKey::derive(std::string_view{});
  // The expected value covers the fixed salt and the round count as well as the empty input.
  EXPECT_EQ(hex(master->bytes()), "49ab72523dc4942998885f3f0257075661c650905c2dc02280aad59c73a14ef3");
}

TEST(KeyDerivation, PeerKeyDependsOnMasterAndSalt) {
  const auto a = fixed_master(1);
  const auto b = fixed_master(2);
  const auto salt = fixed_salt(3);
  const auto ka = derive_peer_key(*a, salt);
  // A peer key is PBKDF2 over the master key bytes with the peer's salt and 600 rounds.
  EXPECT_EQ(hex(ka.bytes()), hex(pbkdf2_sha256(a->bytes(), salt, 600).bytes()));
  EXPECT_NE(hex(ka.bytes()), hex(derive_peer_key(*b, salt).bytes()));
  EXPECT_NE(hex(ka.bytes()), hex(derive_peer_key(*a, fixed_salt(4)).bytes()));
  // Peers' salts of any length are accepted.
  EXPECT_NE(hex(derive_peer_key(*a, bytes("x")).bytes()), hex(ka.bytes()));
}

TEST(KeyDerivation, SameMasterKeyComparesBytes) {
  // Two nulls count as the same key; null against a key never does.
  EXPECT_TRUE(same_master_key(nullptr, nullptr));
  EXPECT_FALSE(same_master_key(fixed_master(1), nullptr));
  EXPECT_FALSE(same_master_key(nullptr, fixed_master(1)));
  EXPECT_TRUE(same_master_key(fixed_master(1), fixed_master(1)));
  EXPECT_FALSE(same_master_key(fixed_master(1), fixed_master(2)));
}

TEST(Nonce, LayoutCarriesCounterLittleEndianAndKindPlusOne) {
  // 12 bytes: the counter little-endian in bytes 0 to 3, a zero byte, then the kind plus one (1
  // for Datagram, 2 for UserData, 3 for Message), then six zero bytes.
  EXPECT_EQ(hex(make_nonce(Kind::Datagram, 0x04030201)), "010203040001000000000000");
  EXPECT_EQ(hex(make_nonce(Kind::UserData, 1)), "010000000002000000000000");
  EXPECT_EQ(hex(make_nonce(Kind::Message, 0xFFFFFFFF)), "ffffffff0003000000000000");
}

TEST(SendingKey, CountersStartAtOnePerKind) {
  auto key = SendingKey::with_salt(*fixed_master(1), fixed_salt(2));
  EXPECT_EQ(key.counter(Kind::Datagram), 0u);
  // counter() reports the last value used, and next_nonce hands out the value after it, so the
  // first nonce is 1.
  EXPECT_EQ(key.next_nonce(Kind::Datagram)->counter, 1u);
  EXPECT_EQ(key.next_nonce(Kind::Datagram)->counter, 2u);
  const NextNonce message = *key.next_nonce(Kind::Message);
  EXPECT_EQ(message.counter, 1u);
  EXPECT_EQ(message.nonce, make_nonce(Kind::Message, 1));
  EXPECT_EQ(key.next_nonce(Kind::UserData)->counter, 1u);
  EXPECT_EQ(key.counter(Kind::Datagram), 2u);
}

TEST(SendingKey, SealingStopsAtTheCounterMaximumInsteadOfReusingANonce) {
  constexpr uint32_t kMax = 0xFFFFFFFF;
  const auto master = fixed_master(1);
  // Starting counters in kind order: Datagram one below the maximum, UserData at it, Message at
  // zero.
  auto key = SendingKey::with_salt(*master, fixed_salt(2), {kMax - 1, kMax, 0});
  const auto last = seal_datagram(&key, audio_datagram());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(error_of(seal_datagram(&key, audio_datagram())), "nonce counter exhausted");
  EXPECT_EQ(error_of(seal_user_data(&key, bytes("ud"))), "nonce counter exhausted");
  // Refused seals leave the counters where they were.
  EXPECT_EQ(key.counter(Kind::Datagram), kMax);
  EXPECT_EQ(key.counter(Kind::UserData), kMax);
  EXPECT_TRUE(seal_message(&key, bytes("m")).ok());  // each kind counts on its own
  // Only the last datagram and the message count as encryptions.
  EXPECT_EQ(key.encryption_count(), 2u);             // refused seals are no use

  // The last counter is still a valid one for the receiver.
  PeerRecords receiver(master);
  auto peer = SendingKey::with_salt(*master, fixed_salt(2));
  ASSERT_TRUE(open_user_data(receiver, 3, *seal_user_data(&peer, bytes("ud"))).ok());
  // Once peer 3 is established with the same salt, counter 0xFFFFFFFF opens.
  EXPECT_TRUE(open_datagram(receiver, 3, *last).ok());
}

TEST(SendingKey, CreateDrawsAFreshSaltEachTime) {
  const auto master = fixed_master(1);
  auto a = SendingKey::create(*master);
  auto b = SendingKey::create(*master);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(hex(a->salt()), hex(b->salt()));
  EXPECT_EQ(a->encryption_count(), 0u);
  EXPECT_EQ(a->ciphertext_bytes(), 0u);
}

TEST(SendingKey, RotationIsDueBeyondEitherLimit) {
  auto by_count = SendingKey::with_salt(*fixed_master(1), fixed_salt(2));
  // 999,999 recorded uses are below the limit; the millionth makes rotation due.
  for (int i = 0; i < 999999; ++i) by_count.record_usage(16);
  EXPECT_FALSE(by_count.rotation_due());
  by_count.record_usage(16);
  EXPECT_EQ(by_count.encryption_count(), 1000000u);
  EXPECT_TRUE(by_count.rotation_due());

  auto by_bytes = SendingKey::with_salt(*fixed_master(1), fixed_salt(2));
  // One use of 0x7FFFFFFF bytes is not due, and one more byte (2^31 in total) is.
  by_bytes.record_usage(0x7FFFFFFF);
  EXPECT_FALSE(by_bytes.rotation_due());
  by_bytes.record_usage(1);
  EXPECT_TRUE(by_bytes.rotation_due());
}

TEST(SecretKey, WipedWhenDropped) {
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  std::array<uint8_t, kKeySize> material{};
  material.fill(0xAB);
  // Placement new into raw storage lets the bytes be read after the destructor runs.
  auto* key = new (storage) SecretKey(material);
  ASSERT_EQ(key->bytes()[0], 0xAB);
  key->~SecretKey();
  // Every byte of the object's storage must be zero, not just the key material.
  for (unsigned char b : storage) ASSERT_EQ(b, 0) << "key byte survived";
}

}  // namespace
}  // namespace vorn::crypto
