/*
 * Exercises PeerRecords, the receiving side's per-peer crypto state, through the test helpers:
 * Pair couples a sending key with a receiving PeerRecords, open_user_data and open_datagram feed
 * sealed bytes in, and change_master_key re-checks the stored records against a new own key. The
 * tests check how status() comes from a record's state together with the own key. They check that
 * user data kept from a mismatching peer is handed out through the UserDataUpdate callback once
 * the keys agree. They also check how the salt decides whether a receiving key and its replay
 * windows survive.
 */
#include <gtest/gtest.h>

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

// The lambda captures `updates` by reference, so the vector must outlive every call of the
// returned callback; each call copies the span into an owned Bytes, so a recorded update does not
// depend on the caller's buffer.
UserDataUpdate collect(Updates& updates) {
  return [&updates](PeerId peer, std::span<const uint8_t> data) {
    updates.emplace_back(peer, Bytes(data.begin(), data.end()));
  };
}

// Two derivations from one password must compare equal, and different passwords must not.
TEST(PeerRecords, SamePasswordSameMasterKeyDifferentPasswordsMismatchBothWays) {
  const auto alice_master = MasterKey::derive("correct horse");
  EXPECT_TRUE(same_master_key(alice_master, MasterKey::derive("correct horse")));
  const auto bob_master = MasterKey::derive("battery staple");
  EXPECT_FALSE(same_master_key(alice_master, bob_master));

  // Each side opens the other's user data.
  Pair to_bob(alice_master, bob_master, 0x01);
  // The two pairs differ only in direction and in their third argument, so each receiver holds the
  // other side's key.
  Pair to_alice(bob_master, alice_master, 0x02);
  auto at_bob = to_bob.exchange_user_data(bytes("alice"));
  auto at_alice = to_alice.exchange_user_data(bytes("bob"));
  // With different master keys, neither direction opens; the receiver still keeps a record of the
  // sender, now marked PasswordMismatch.
  ASSERT_FALSE(at_bob.ok());
  ASSERT_FALSE(at_alice.ok());
  EXPECT_EQ(error_of(at_bob), "data authentication failed");
  EXPECT_EQ(to_bob.receiver.status(Pair::kSender), PeerStatus::PasswordMismatch);
  EXPECT_EQ(to_alice.receiver.status(Pair::kSender), PeerStatus::PasswordMismatch);
}

// With no record a peer is Unknown, and plain data in a room without an own key gives Unencrypted.
TEST(PeerRecords, StatusFollowsRecordAndOwnKey) {
  PeerRecords open_room;
  EXPECT_EQ(open_room.status(1), PeerStatus::Unknown);
  ASSERT_TRUE(open_user_data(open_room, 1, bytes("plain")).ok());
  EXPECT_EQ(open_room.status(1), PeerStatus::Unencrypted);

  // An unencrypted peer reads as a mismatch once the own side has a password.
  open_room.change_master_key(fixed_master(1), {});
  // Only the own key changed; the record itself is untouched, and status() now reports it as a
  // mismatch.
  EXPECT_EQ(open_room.status(1), PeerStatus::PasswordMismatch);
  // New plain data is refused, yet the peer is still recorded, so its status is PasswordMismatch
  // rather than Unknown.
  EXPECT_EQ(error_of(open_user_data(open_room, 2, bytes("plain"))),
            "received unecrypted data in an encrypted room");
  EXPECT_EQ(open_room.status(2), PeerStatus::PasswordMismatch);

  // A default Pair has matching keys on both sides, so its first exchange establishes the sender.
  Pair pair;
  ASSERT_TRUE(pair.exchange_user_data(bytes("ud")).ok());
  EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Encrypted);
  // Plain user data from an established peer makes it unencrypted.
  EXPECT_FALSE(open_user_data(pair.receiver, Pair::kSender, bytes("plain")).ok());
  EXPECT_EQ(pair.receiver.find(Pair::kSender)->state, RecordState::Unencrypted);

  // forget drops one record, so its status is back to Unknown; forget_all empties the table.
  pair.receiver.forget(Pair::kSender);
  EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Unknown);
  open_room.forget_all();
  EXPECT_EQ(open_room.size(), 0u);
}

TEST(PeerRecords, EncryptedDataInAnUnencryptedRoomIsKeptForLater) {
  const auto master = fixed_master(3);
  // The receiver has no own key (nullptr), so encrypted user data cannot be opened; it is kept in
  // the record as a mismatch.
  Pair pair(master, nullptr);
  auto opened = pair.exchange_user_data(bytes("later"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(error_of(opened), "received encrypted data in an unencrypted room");
  EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::PasswordMismatch);

  // Setting the peer's password establishes it without the peer sending
  // anything, and re-delivers its user data.
  Updates updates;
  // fixed_master(3) is built again here, not the sender's object, so matching is by key value; the
  // stored envelope is opened and handed out exactly once.
  pair.receiver.change_master_key(fixed_master(3), collect(updates));
  EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Encrypted);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], std::make_pair(Pair::kSender, bytes("later")));
  // The new key opens the peer's datagrams.
  EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, pair.seal_dgram(audio_datagram())).ok());
}

// Four peers in four states: 10 sealed under the receiver's key, 20 under the key it switches to,
// 30 plain, and 40 under a key never used by the receiver.
TEST(PeerRecords, ChangingToAPeersPasswordEstablishesItAndOthersFollowTheirOwn) {
  const auto old_master = fixed_master(1);
  const auto new_master = fixed_master(2);
  PeerRecords receiver(old_master);
  // Seals `text` with a SendingKey made from `master` and a fixed salt, so each peer's envelope is
  // reproducible.
  auto user_data_from = [](const MasterKeyPtr& master, uint8_t salt, std::string_view text) {
    auto key = SendingKey::with_salt(*master, fixed_salt(salt));
    return *seal_user_data(&key, bytes(text));
  };
  ASSERT_TRUE(open_user_data(receiver, 10, user_data_from(old_master, 10, "ten")).ok());    // established
  ASSERT_FALSE(open_user_data(receiver, 20, user_data_from(new_master, 20, "twenty")).ok()); // mismatch
  ASSERT_FALSE(open_user_data(receiver, 30, bytes("plain")).ok());                          // unencrypted
  ASSERT_FALSE(open_user_data(receiver, 40, user_data_from(fixed_master(9), 40, "x")).ok()); // mismatch

  Updates updates;
  // Switching to new_master: peer 10 loses its key but keeps its envelope (material); peer 20
  // opens and is the only one reported; 30 stays Unencrypted; 40 still fails.
  receiver.change_master_key(new_master, collect(updates));
  EXPECT_EQ(receiver.status(10), PeerStatus::PasswordMismatch);  // until it sends again
  EXPECT_FALSE(receiver.find(10)->key.has_value());
  ASSERT_TRUE(receiver.find(10)->material.has_value());
  EXPECT_EQ(receiver.status(20), PeerStatus::Encrypted);
  EXPECT_EQ(receiver.find(30)->state, RecordState::Unencrypted);
  EXPECT_EQ(receiver.status(40), PeerStatus::PasswordMismatch);
  EXPECT_EQ(updates, (Updates{{20, bytes("twenty")}}));

  // Going back re-establishes peer 10 from its stored envelope.
  updates.clear();
  // Back on old_master, peer 10 opens again from its kept material without sending anything, while
  // peer 20 drops to a mismatch.
  receiver.change_master_key(old_master, collect(updates));
  EXPECT_EQ(receiver.status(10), PeerStatus::Encrypted);
  EXPECT_EQ(receiver.status(20), PeerStatus::PasswordMismatch);
  EXPECT_EQ(updates, (Updates{{10, bytes("ten")}}));

  // Dropping the key: nothing opens, unencrypted peers are fine again.
  receiver.change_master_key(nullptr, collect(updates));
  // With no own key, an encrypted peer reads as a mismatch and a plain peer as Unencrypted again.
  EXPECT_EQ(receiver.status(10), PeerStatus::PasswordMismatch);
  EXPECT_EQ(receiver.status(30), PeerStatus::Unencrypted);
}

// The free change_master_key also updates the own SendingKey: an equal key leaves the receiving
// records alone but still makes a new sending key.
TEST(PeerRecords, UnchangedMasterKeyLeavesRecordsButRenewsTheSendingKey) {
  const auto master = fixed_master(5);
  Pair pair(master);
  ASSERT_TRUE(pair.exchange_user_data(bytes("ud")).ok());
  std::optional<SendingKey> sending(SendingKey::with_salt(*master, fixed_salt(1)));
  Updates updates;
  // The new master equals the current one, so no record changes and no update is reported.
  ASSERT_TRUE(change_master_key(sending, pair.receiver, fixed_master(5), collect(updates)).ok());
  EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::Encrypted);
  EXPECT_TRUE(updates.empty());
  ASSERT_TRUE(sending.has_value());
  // The salt differs from fixed_salt(1) and the user-data counter is back at 0, so the sending key
  // was replaced rather than kept.
  EXPECT_NE(hex(sending->salt()), hex(fixed_salt(1)));
  EXPECT_EQ(sending->counter(Kind::UserData), 0u);

  // A null master clears the sending key and turns the established peer into a mismatch.
  ASSERT_TRUE(change_master_key(sending, pair.receiver, nullptr, collect(updates)).ok());
  EXPECT_FALSE(sending.has_value());
  EXPECT_EQ(pair.receiver.status(Pair::kSender), PeerStatus::PasswordMismatch);
}

TEST(PeerRecords, SameSaltKeepsTheKeyAndItsWindowsNewSaltReplacesThem) {
  Pair pair;
  auto first = seal_user_data(&pair.sender, bytes("v1"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(open_user_data(pair.receiver, Pair::kSender, *first).ok());
  // One datagram, opened once here; it is replayed below.
  const Bytes datagram = pair.seal_dgram(audio_datagram());
  ASSERT_TRUE(open_datagram(pair.receiver, Pair::kSender, datagram).ok());

  // Next user data under the same salt: the datagram window is kept.
  auto second = seal_user_data(&pair.sender, bytes("v2"));
  // Same salt as the first user data, so the receiver keeps its receiving key and the datagram
  // window that already holds the datagram.
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(open_user_data(pair.receiver, Pair::kSender, *second).ok());
  // The window rejects the second delivery of the same datagram.
  EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, datagram)),
            "data has been replayed, or is outside of the replay window");

  // A rotated sending key (new salt) gives a new receiving key.
  auto rotated = SendingKey::with_salt(*fixed_master(0xA5), fixed_salt(0x22));
  auto third = seal_user_data(&rotated, bytes("v3"));
  ASSERT_TRUE(third.ok());
  auto opened = open_user_data(pair.receiver, Pair::kSender, *third);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, bytes("v3"));
  // A datagram from the rotated key opens under the new receiving key.
  auto fresh = seal_datagram(&rotated, audio_datagram());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(open_datagram(pair.receiver, Pair::kSender, *fresh).ok());
  // Datagrams from the old sending key now fail authentication, because the old receiving key was
  // replaced, not kept beside the new one.
  EXPECT_EQ(error_of(open_datagram(pair.receiver, Pair::kSender, pair.seal_dgram(audio_datagram()))),
            "data authentication failed");
}

}  // namespace
}  // namespace vorn::crypto
