// The relaying server knows no password but sees every envelope and chooses
// the peer id each one arrives under. These tests play that server: they
// keep what a peer sent and deliver it again, altered, or under other ids.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/decryption.hpp"
#include "crypto/encryption.hpp"
#include "crypto/peer_records.hpp"
#include "crypto_support.hpp"

namespace vorn::crypto {
namespace {

using namespace vorn::crypto::testing;

using Updates = std::vector<std::pair<PeerId, Bytes>>;

constexpr const char* kReplayed = "data has been replayed, or is outside of the replay window";
constexpr const char* kForged = "data authentication failed";
constexpr const char* kNoKey = "missing peer key to decrypt data";

UserDataUpdate collect(Updates& updates) {
  return [&updates](PeerId peer, std::span<const uint8_t> data) {
    updates.emplace_back(peer, Bytes(data.begin(), data.end()));
  };
}

// What the relay kept of one established peer's traffic.
struct Recorded {
  Bytes user_data;
  Bytes datagram;
  Bytes message;
};

Recorded establish_and_record(Pair& pair) {
  Recorded r{*seal_user_data(&pair.sender, bytes("v1")), pair.seal_dgram(audio_datagram()),
             *seal_message(&pair.sender, bytes("pay 100"))};
  EXPECT_TRUE(open_user_data(pair.receiver, Pair::kSender, r.user_data).ok());
  EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, r.datagram).ok());
  EXPECT_TRUE(open_message(pair.receiver, Pair::kSender, r.message).ok());
  return r;
}

void expect_old_traffic_refused(Pair& pair, const Recorded& r) {
  EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, r.datagram)), kReplayed);
  EXPECT_EQ(error_of(open_message(pair.receiver, Pair::kSender, r.message)), kReplayed);
}

TEST(HostileRelay, ReplayedUserDataIsDroppedAndThePeerKeepsItsKeyAndWindows) {
  Pair pair;
  const Recorded r = establish_and_record(pair);
  for (int again = 0; again < 2; ++again) {
    EXPECT_EQ(error_of(open_user_data(pair.receiver, Pair::kSender, r.user_data)), kReplayed);
    EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Encrypted) << again;
  }
  expect_old_traffic_refused(pair, r);
  EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, pair.seal_dgram(audio_datagram())).ok());
}

TEST(HostileRelay, ReplayStateOutlivesTheRecord) {
  // Each way the record goes away and comes back must resume at the salt's
  // high-water marks, not at fresh windows. Only the newest envelope accepted
  // under the salt brings the peer back (the server hands it out again when
  // either side rejoins); an older one never does.
  const std::vector<std::pair<std::string, std::function<void(PeerRecords&, Updates&)>>> departures = {
      {"peer left", [](PeerRecords& r, Updates&) { r.forget(Pair::kSender); }},
      {"status changed", [](PeerRecords& r, Updates&) { r.forget_all(); }},
      {"password changed and back",
       [](PeerRecords& r, Updates& updates) {
         r.change_master_key(fixed_master(0x01), collect(updates));
         r.change_master_key(fixed_master(0xA5), collect(updates));
       }},
  };
  for (const auto& [name, depart] : departures) {
    SCOPED_TRACE(name);
    Pair pair;
    const Bytes older = *seal_user_data(&pair.sender, bytes("v0"));
    ASSERT_TRUE(open_user_data(pair.receiver, Pair::kSender, older).ok());
    const Recorded r = establish_and_record(pair);
    Updates updates;
    depart(pair.receiver, updates);
    if (pair.receiver.status(Pair::kSender) != PeerStatus::Encrypted) {
      EXPECT_EQ(error_of(open_user_data(pair.receiver, Pair::kSender, older)), kReplayed);
      EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Unknown);
      auto again = open_user_data(pair.receiver, Pair::kSender, r.user_data);
      ASSERT_TRUE(again.ok()) << error_of(again);
      EXPECT_EQ(*again, bytes("v1"));
    } else {
      // Re-established from the stored envelope: its newest user data again.
      EXPECT_EQ(updates, (Updates{{Pair::kSender, bytes("v1")}}));
    }
    EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Encrypted);
    // Taken again once, not twice; and nothing older opens.
    EXPECT_EQ(error_of(open_user_data(pair.receiver, Pair::kSender, r.user_data)), kReplayed);
    EXPECT_EQ(error_of(open_user_data(pair.receiver, Pair::kSender, older)), kReplayed);
    expect_old_traffic_refused(pair, r);
    EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, pair.seal_dgram(audio_datagram())).ok());
    ASSERT_TRUE(pair.exchange_user_data(bytes("v2")).ok());
  }
}

TEST(HostileRelay, AnEstablishedPeerIsNotTakenBackToAnEarlierSalt) {
  Pair pair;
  const Recorded r = establish_and_record(pair);
  auto rotated = SendingKey::with_salt(*fixed_master(0xA5), fixed_salt(0x22));
  ASSERT_TRUE(open_user_data(pair.receiver, Pair::kSender, *seal_user_data(&rotated, bytes("v2"))).ok());
  // The newest envelope under the earlier salt is still a replay here.
  EXPECT_EQ(error_of(open_user_data(pair.receiver, Pair::kSender, r.user_data)), kReplayed);
  EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Encrypted);
  EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, *seal_datagram(&rotated, audio_datagram())).ok());
  EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, pair.seal_dgram(audio_datagram()))), kForged);
}

TEST(HostileRelay, AnOlderEnvelopeIsNotReopenedByAPasswordChange) {
  const auto master = fixed_master(0xA5);
  Pair pair(master);
  const Bytes first = *seal_user_data(&pair.sender, bytes("old"));
  ASSERT_TRUE(open_user_data(pair.receiver, Pair::kSender, first).ok());
  ASSERT_TRUE(pair.exchange_user_data(bytes("new")).ok());
  pair.receiver.forget_all();
  // Under another password the old envelope is stored as a mismatch ...
  pair.receiver.change_master_key(fixed_master(0x01), {});
  EXPECT_EQ(error_of(open_user_data(pair.receiver, Pair::kSender, first)), kForged);
  // ... and changing back must not deliver it as the peer's user data.
  Updates updates;
  pair.receiver.change_master_key(master, collect(updates));
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::PasswordMismatch);
}

TEST(HostileRelay, ForgedEnvelopeUnderTheEstablishedSaltDoesNotDemote) {
  Pair pair;
  ASSERT_TRUE(pair.exchange_user_data(bytes("v1")).ok());
  const Bytes real = *seal_user_data(&pair.sender, bytes("v2"));
  for (size_t at : {real.size() - 1, real.size() - 18}) {  // tag, then ciphertext
    Bytes forged = real;
    forged[at] ^= 0x01;
    EXPECT_EQ(error_of(open_user_data(pair.receiver, Pair::kSender, forged)), kForged);
    EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Encrypted);
  }
  EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, pair.seal_dgram(audio_datagram())).ok());
  // The forgeries left the window alone: the real envelope with their counter opens.
  auto opened = open_user_data(pair.receiver, Pair::kSender, real);
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  EXPECT_EQ(*opened, bytes("v2"));
}

TEST(HostileRelay, ASaltBelongsToTheFirstPeerIdThatShowedIt) {
  const auto master = fixed_master(0xA5);
  constexpr PeerId kAlice = 7, kBob = 8, kNobody = 9;
  PeerRecords receiver(master);
  auto alice = SendingKey::with_salt(*master, fixed_salt(0x11));
  auto bob = SendingKey::with_salt(*master, fixed_salt(0x22));
  ASSERT_TRUE(open_user_data(receiver, kAlice, *seal_user_data(&alice, bytes("alice"))).ok());
  ASSERT_TRUE(open_user_data(receiver, kBob, *seal_user_data(&bob, bytes("bob"))).ok());

  const Bytes alice_again = *seal_user_data(&alice, bytes("alice 2"));
  EXPECT_EQ(error_of(open_user_data(receiver, kBob, alice_again)), kForged);
  EXPECT_EQ(error_of(open_user_data(receiver, kNobody, alice_again)), kForged);
  EXPECT_EQ(receiver.status(kNobody), PeerStatus::PasswordMismatch);

  // Bob keeps his own key; Alice's traffic is nobody else's.
  EXPECT_TRUE(open_message(receiver, kBob, *seal_message(&bob, bytes("from bob"))).ok());
  const Bytes alice_message = *seal_message(&alice, bytes("from alice"));
  EXPECT_EQ(error_of(open_message(receiver, kBob, alice_message)), kForged);
  EXPECT_EQ(error_of(open_message(receiver, kNobody, alice_message)), kNoKey);
  auto alice_datagram = seal_datagram(&alice, audio_datagram());
  EXPECT_EQ(error_of(open_datagram(receiver, kBob, *alice_datagram)), kForged);
  EXPECT_TRUE(open_user_data(receiver, kAlice, alice_again).ok());
  EXPECT_TRUE(open_message(receiver, kAlice, alice_message).ok());
}

TEST(HostileRelay, APeerBackUnderANewIdIsAcceptedOnceItsOldIdLeft) {
  // A peer that reconnects gets a new id but keeps its sending key; the old
  // id may still be listed for a while.
  Pair pair;
  constexpr PeerId kRejoined = 12;
  ASSERT_TRUE(pair.exchange_user_data(bytes("before")).ok());
  ASSERT_FALSE(open_user_data(pair.receiver, kRejoined, *seal_user_data(&pair.sender, bytes("after"))).ok());
  EXPECT_EQ(pair.receiver.status(kRejoined), PeerStatus::PasswordMismatch);

  Updates updates;
  pair.receiver.forget(Pair::kSender, collect(updates));
  EXPECT_EQ(updates, (Updates{{kRejoined, bytes("after")}}));
  EXPECT_EQ(pair.receiver.status(kRejoined), PeerStatus::Encrypted);
  EXPECT_TRUE(open_datagram(pair.receiver, kRejoined, pair.seal_dgram(audio_datagram())).ok());

  // After a status change every salt is free again.
  pair.receiver.forget_all();
  EXPECT_TRUE(open_user_data(pair.receiver, 30, *seal_user_data(&pair.sender, bytes("again"))).ok());
}

TEST(HostileRelay, OwnEnvelopesReflectedUnderAPeerIdAreRefused) {
  const auto master = fixed_master(0xA5);
  PeerRecords receiver(master);
  std::optional<SendingKey> own;
  ASSERT_TRUE(change_master_key(own, receiver, master, {}).ok());
  auto rotated = create_sending_key(*master, receiver);
  ASSERT_TRUE(rotated.ok());
  for (SendingKey* key : {&*own, &*rotated}) {
    EXPECT_EQ(error_of(open_user_data(receiver, 9, *seal_user_data(key, bytes("mine")))), kForged);
    EXPECT_NE(receiver.status(9), PeerStatus::Encrypted);
    EXPECT_EQ(error_of(open_datagram(receiver, 9, *seal_datagram(key, audio_datagram()))), kNoKey);
  }
}

TEST(SaltRegistry, BoundedAndKeepsWhatIsHeld) {
  SaltRegistry salts;
  auto id = [](uint32_t n) { return salt_id(bytes({int(n & 0xFF), int(n >> 8), 1})); };
  salts.claim(id(0), 5);
  salts.raise_high_water(id(1), {3, 4, 5});
  for (uint32_t n = 2; n < SaltRegistry::kMaxPeerSalts + 10; ++n) salts.raise_high_water(id(n), {1, 1, 1});
  EXPECT_EQ(salts.peer_salt_count(), SaltRegistry::kMaxPeerSalts);
  EXPECT_FALSE(salts.may_use(id(0), 6));  // held by a present peer: never evicted first
  EXPECT_EQ(salts.high_water(id(1)), (HighWater{}));  // the least recently used went
  EXPECT_EQ(salts.high_water(id(SaltRegistry::kMaxPeerSalts + 9)), (HighWater{1, 1, 1}));
  EXPECT_EQ(salts.release(5), std::vector<SaltId>{id(0)});
  EXPECT_TRUE(salts.may_use(id(0), 6));

  for (uint32_t n = 0; n <= SaltRegistry::kMaxOwnSalts; ++n) salts.add_own(id(5000 + n));
  EXPECT_TRUE(salts.may_use(id(5000), 1));  // the oldest own salt made room
  EXPECT_FALSE(salts.may_use(id(5001), 1));
}

}  // namespace
}  // namespace vorn::crypto
