/*
 * Tests pair CipherState objects, each tied to a FakeRoom through a CipherRegistration, and pass
 * one side's sealed output straight into the other side's incoming methods, as a relay would. A
 * peer's record becomes Encrypted, PasswordMismatch or Unencrypted only after its user data has
 * been read, and that record then decides whether its messages and datagrams open. Room events,
 * master-key changes and rotation limits change the records, and they reach the FakeRoom as
 * PeerChanged events and resend requests. The last tests feed the cipher through RoomSink and
 * RoomCipher instead of calling it directly.
 */
#include "client_lib/room/cipher_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_lib/room/cipher_context.hpp"
#include "client_lib/room/room_cipher.hpp"
#include "client_lib/room/room_sink.hpp"
#include "crypto/crypto_support.hpp"

namespace vorn::client {
namespace {

using crypto::MasterKeyPtr;
using crypto::PeerStatus;
using crypto::testing::audio_datagram;
using crypto::testing::bytes;
using crypto::testing::fixed_master;
using Bytes = std::vector<uint8_t>;

// An event value, written as JSON for short.
msgpack_value::Value event(const char* json) {
  // Parses the JSON keeping key order, packs it to msgpack, and reads it back as a msgpack_value.
  // The call to value() throws on a failed read, so a malformed test literal fails the test
  // instead of yielding an empty event.
  const auto packed = nlohmann::ordered_json::to_msgpack(nlohmann::ordered_json::parse(json));
  // read reports in consumed how many bytes it used; this helper ignores that count.
  size_t consumed = 0;
  return msgpack_value::read(packed, consumed).value();
}

// Stands in for the room: counts resend requests and keeps the events the
// cipher delivers.
struct FakeRoom : RoomCallbacks {
  // Counts resend_user_data calls; the tests compare exact numbers, such as 1 after the first
  // over-limit sealing and 2 after a second key change.
  int resends = 0;
  // Each PeerChanged event the cipher delivers, kept as JSON text in arrival order.
  std::vector<std::string> events;
  void set_user_data(PeerId peer, std::span<const uint8_t> data) override {
    // Turns the delivery into the same event form that peer_changed_event gives the application,
    // so expectations can be written as plain JSON strings.
    events.push_back(msgpack_value::to_json(peer_changed_event(peer, data)).value());
  }
  void resend_user_data() override { ++resends; }
};

// One peer of a room: its cipher state, registered with a fake room.
struct Peer {
  // A null master gives a peer without a password, whose user data goes out unchanged. The default
  // limits make rotation due at the millionth sealing, as RotationIsDueFromTheMillionthSealing
  // shows.
  Peer(PeerId peer_id, MasterKeyPtr master, RotationLimits limits = {})
      : id(peer_id),
        room(std::make_shared<FakeRoom>()),
        state(CipherState::create(std::move(master), cipher_registry::next_key(), limits).value()),
        registration(state->context_key(), room) {}

  PeerId id;
  std::shared_ptr<FakeRoom> room;
  std::shared_ptr<CipherState> state;
  // While this registration lives, the state's callbacks reach this peer's FakeRoom; a state with
  // no registration calls no room (see CallbacksOfAnUnregisteredRoomDoNothing).
  CipherRegistration registration;
};

// What a relay does: carries the own user data, messages and datagrams of
// one peer to another unchanged.
void relay_user_data(Peer& from, Peer& to, const Bytes& data = bytes("{}")) {
  // A fatal assertion inside a void helper returns only from the helper: the test is marked failed
  // but carries on.
  auto sealed = from.state->outgoing_user_data(data);
  ASSERT_TRUE(sealed);
  to.state->incoming_user_data(from.id, *sealed);
}

// Returns nullopt both when sealing fails and when the receiver will not open the result; callers
// cannot tell these two cases apart.
std::optional<Bytes> relay_message(Peer& from, Peer& to, const Bytes& message) {
  auto sealed = from.state->outgoing_message(message);
  if (!sealed) return std::nullopt;
  return to.state->incoming_message(from.id, *sealed);
}

// A datagram as the room reads it on receipt.
ParsedDatagram received(const Bytes& datagram) { return ParsedDatagram::read(vorn::Bytes(datagram)).value(); }

// The datagram goes through ParsedDatagram, the form the room reads on receipt, before the
// receiver opens it.
std::optional<Bytes> relay_datagram(Peer& from, Peer& to, const Bytes& datagram) {
  auto sealed = from.state->seal_datagram(datagram);
  if (!sealed) return std::nullopt;
  return to.state->open_datagram(from.id, received(*sealed));
}

// Byte-subsequence search, used to prove that a plaintext marker does not appear in sealed output.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Each side reaches Encrypted for the other only after reading that side's user data, so user data
// is relayed in both directions before the status checks.
TEST(CipherState, SamePasswordCarriesEverythingBothWaysAndNothingPlain) {
  Peer a(1, fixed_master(0xA5)), b(2, fixed_master(0xA5));
  const Bytes marker = bytes("MARKER-user-data");
  auto sealed_user_data = a.state->outgoing_user_data(marker);
  ASSERT_TRUE(sealed_user_data);
  EXPECT_FALSE(contains(*sealed_user_data, marker));
  EXPECT_EQ(b.state->incoming_user_data(a.id, *sealed_user_data), marker);
  // The reverse relay sends the default "{}" user data, so a now has a record for b as well.
  relay_user_data(b, a);
  EXPECT_EQ(a.state->peer_status(b.id), PeerStatus::Encrypted);
  EXPECT_EQ(b.state->peer_status(a.id), PeerStatus::Encrypted);

  const Bytes message = bytes("MARKER-message");
  auto sealed_message = a.state->outgoing_message(message);
  ASSERT_TRUE(sealed_message);
  EXPECT_FALSE(contains(*sealed_message, message));
  EXPECT_EQ(b.state->incoming_message(a.id, *sealed_message), message);
  EXPECT_EQ(relay_message(b, a, message), message);

  const Bytes datagram = audio_datagram();
  auto sealed = a.state->seal_datagram(datagram);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(contains(*sealed, bytes("abc")));
  EXPECT_EQ(b.state->open_datagram(a.id, received(*sealed)), datagram);
  // The receiver keeps per-sender replay state: the same sealed bytes open once and only once.
  EXPECT_EQ(b.state->open_datagram(a.id, received(*sealed)), std::nullopt) << "a replayed datagram must not open";
  EXPECT_EQ(relay_datagram(b, a, datagram), datagram);
}

// With unequal master keys, each side records the other as PasswordMismatch, and neither messages
// nor datagrams open.
TEST(CipherState, DifferentPasswordsOpenNothing) {
  Peer a(1, fixed_master(0xA5)), b(2, fixed_master(0x5A));
  relay_user_data(a, b);
  relay_user_data(b, a);
  EXPECT_EQ(a.state->peer_status(b.id), PeerStatus::PasswordMismatch);
  EXPECT_EQ(b.state->peer_status(a.id), PeerStatus::PasswordMismatch);
  EXPECT_EQ(relay_message(a, b, bytes("hi")), std::nullopt);
  EXPECT_EQ(relay_datagram(a, b, audio_datagram()), std::nullopt);
}

// The first case pairs a password holder with a plain peer: mismatch, and plain datagrams are
// refused. The second case has both sides without a password: Unencrypted, and plain datagrams
// pass.
TEST(CipherState, PeerWithoutCipher) {
  struct Case {
    MasterKeyPtr own;
    PeerStatus status;
    bool datagram_opens;
  };
  for (const Case& c : {Case{fixed_master(0xA5), PeerStatus::PasswordMismatch, false},
                        Case{nullptr, PeerStatus::Unencrypted, true}}) {
    // Only own takes the case's key; plain never has one.
    Peer own(1, c.own), plain(2, nullptr);
    auto data = plain.state->outgoing_user_data(bytes("{}"));
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, bytes("{}")) << "without a password user data goes unchanged";
    own.state->incoming_user_data(plain.id, *data);
    EXPECT_EQ(own.state->peer_status(plain.id), c.status);
    EXPECT_EQ(relay_datagram(plain, own, audio_datagram()).has_value(), c.datagram_opens);
  }
}

// message_sealed judges a message by the record of its sender, and sender id 0 is treated as the
// server. require_sealed drops plain messages from peers, but server messages and sealed ones
// still pass.
TEST(CipherState, PlainMessagesPassUnlessSealedOnesAreRequired) {
  Peer own(1, fixed_master(0xA5)), same(2, fixed_master(0xA5)), plain(3, nullptr);
  relay_user_data(same, own);
  relay_user_data(plain, own);  // plain user data: the record is unencrypted
  const Bytes hi = bytes("hi");
  auto sealed = same.state->outgoing_message(hi);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(own.state->message_sealed(same.id, *sealed), true);
  EXPECT_EQ(own.state->message_sealed(plain.id, hi), false);
  EXPECT_EQ(own.state->message_sealed(0, *sealed), false) << "the server's messages are never sealed";

  EXPECT_FALSE(own.state->require_sealed());
  EXPECT_EQ(own.state->incoming_message(plain.id, hi), hi);
  own.state->set_require_sealed(true);
  // With sealing required, the plain peer's unsealed message is dropped.
  EXPECT_EQ(own.state->incoming_message(plain.id, hi), std::nullopt);
  EXPECT_EQ(own.state->incoming_message(0, hi), hi);
  EXPECT_EQ(own.state->incoming_message(same.id, *sealed), hi);
  own.state->set_require_sealed(false);
  EXPECT_EQ(own.state->incoming_message(plain.id, hi), hi);
}

TEST(CipherState, ForgetsPeersOnTheirEvents) {
  Peer a(1, fixed_master(0xA5)), b(2, fixed_master(0xA5)), c(3, fixed_master(0xA5));
  relay_user_data(b, a);
  relay_user_data(c, a);
  // Each ignored event departs from the valid PeerLeft form in one way: a negative id, an id too
  // large (4294967298 is 2^32 + 2, so truncating it to 32 bits would wrongly hit peer 2), a float,
  // a string, a different event kind, a bare number, or a second top-level key.
  for (const char* ignored : {"[]", R"({"PeerLeft":{"peer_id":-2}})", R"({"PeerLeft":{"peer_id":4294967298}})",
                              R"({"PeerLeft":{"peer_id":2.0}})", R"({"PeerLeft":{"peer_id":"2"}})",
                              R"({"PeerChanged":{"peer_id":2,"user_data":[]}})", R"({"PeerLeft":2})",
                              R"({"PeerLeft":{"peer_id":2},"Other":{}})"}) {
    a.state->read_event(event(ignored));
  }
  EXPECT_EQ(a.state->peer_status(b.id), PeerStatus::Encrypted);

  a.state->read_event(event(R"({"PeerLeft":{"peer_id":2}})"));
  EXPECT_EQ(a.state->peer_status(b.id), PeerStatus::Unknown);
  EXPECT_EQ(a.state->peer_status(c.id), PeerStatus::Encrypted);
  // Once b is forgotten, a refuses b's sealed datagrams until new user data arrives.
  EXPECT_EQ(relay_datagram(b, a, audio_datagram()), std::nullopt);

  // Only the room's own status changes forget every peer, never an event text.
  a.state->read_event(event(R"({"RoomStatusChanged":{"message":"","status":"joining"}})"));
  EXPECT_EQ(a.state->peer_status(c.id), PeerStatus::Encrypted);
  // forget_all_peers clears every record; the sink test shows a Joining status message triggers
  // the same reset.
  a.state->forget_all_peers();
  EXPECT_EQ(a.state->peer_status(c.id), PeerStatus::Unknown);
  relay_user_data(c, a);
  EXPECT_EQ(a.state->peer_status(c.id), PeerStatus::Encrypted) << "user data after a reconnect establishes again";
}

// b first records a as a mismatch. Changing b's key to match re-opens the user data a sent
// earlier, reports it as a PeerChanged event, asks the room for one resend and picks a new sending
// salt.
TEST(CipherState, PasswordChangeReopensStoredUserDataAndResends) {
  Peer a(1, fixed_master(0xA5)), b(2, fixed_master(0x5A));
  // The expected event below shows the application receiving these bytes as {"name":"amy"}.
  relay_user_data(a, b, bytes({0x81, 0xA4, 'n', 'a', 'm', 'e', 0xA3, 'a', 'm', 'y'}));
  relay_user_data(b, a);
  const auto old_salt = b.state->sending_salt();
  ASSERT_EQ(b.state->peer_status(a.id), PeerStatus::PasswordMismatch);

  ASSERT_TRUE(b.state->change_master_key(fixed_master(0xA5)));
  EXPECT_EQ(b.state->peer_status(a.id), PeerStatus::Encrypted) << "without a new send from the peer";
  EXPECT_EQ(b.room->events, std::vector<std::string>{R"({"PeerChanged":{"peer_id":1,"user_data":{"name":"amy"}}})"});
  EXPECT_EQ(b.room->resends, 1);
  // A new key always brings a new sending salt.
  EXPECT_NE(b.state->sending_salt(), old_salt);

  EXPECT_EQ(a.state->peer_status(b.id), PeerStatus::PasswordMismatch) << "until b's re-sent user data arrives";
  relay_user_data(b, a);
  EXPECT_EQ(a.state->peer_status(b.id), PeerStatus::Encrypted);
  EXPECT_EQ(relay_datagram(b, a, audio_datagram()), audio_datagram());

  // The same password again still gives a new key and a resend; a peer that
  // was established drops to a mismatch only when the key really changes.
  ASSERT_TRUE(b.state->change_master_key(fixed_master(0xA5)));
  EXPECT_EQ(b.room->resends, 2);
  EXPECT_EQ(b.state->peer_status(a.id), PeerStatus::Encrypted);

  // Removing the key leaves no sending salt, and messages then go out unchanged.
  ASSERT_TRUE(b.state->change_master_key(nullptr));
  EXPECT_EQ(b.state->sending_salt(), std::nullopt);
  EXPECT_EQ(b.state->outgoing_message(bytes("plain")), bytes("plain"));
}

// User data is shown as JSON only when the bytes form exactly one msgpack value that has a JSON
// form; otherwise it is shown as an array of its byte values.
TEST(PeerChangedEvent, UserDataAsJsonOrAsBytes) {
  struct Case {
    Bytes data;
    std::string text;
  };
  for (const Case& c : {
           Case{bytes({0x81, 0xA1, 'k', 0x07}), R"({"PeerChanged":{"peer_id":9,"user_data":{"k":7}}})"},
           Case{bytes({0x01, 0x02}), R"({"PeerChanged":{"peer_id":9,"user_data":[1,2]}})"},  // two values
           Case{bytes({0xDC, 0x00}), R"({"PeerChanged":{"peer_id":9,"user_data":[220,0]}})"},  // truncated
           Case{bytes({0xC0}), R"({"PeerChanged":{"peer_id":9,"user_data":null}})"},
           // a map keyed by bytes has no form for the application
           Case{bytes({0x81, 0xC4, 0x01, 'a', 0x07}), R"({"PeerChanged":{"peer_id":9,"user_data":[129,196,1,97,7]}})"},
           // 65 arrays deep: past the payload limit, so its bytes
           Case{[] { Bytes b(64, 0x91); b.push_back(0x90); return b; }(),
                R"({"PeerChanged":{"peer_id":9,"user_data":[)" + [] {
                  std::string s;
                  for (int i = 0; i < 64; ++i) s += "145,";
                  return s + "144]}}";
                }()},
       }) {
    EXPECT_EQ(msgpack_value::to_json(peer_changed_event(9, c.data)).value(), c.text);
  }
}

// A key rotates after its limit: one resend request, the next user data
// carries a new salt, and datagrams keep opening across the switch.
TEST(CipherState, RotatesTheSendingKeyAfterItsLimit) {
  // Only a's first limit is lowered, to 3; the comments below count sealings 1 to 4, with user
  // data counting as a sealing.
  Peer a(1, fixed_master(0xA5), RotationLimits{3, crypto::kMaxCiphertextBytes}), b(2, fixed_master(0xA5));
  relay_user_data(a, b);  // sealing 1
  const auto first_salt = a.state->sending_salt();
  EXPECT_TRUE(relay_datagram(a, b, audio_datagram()));  // 2
  EXPECT_TRUE(relay_datagram(a, b, audio_datagram()));  // 3
  EXPECT_EQ(a.room->resends, 0);
  // The fourth sealing still succeeds under the old key; it only raises the single resend request.
  auto in_flight = a.state->seal_datagram(audio_datagram());  // 4: over the limit
  ASSERT_TRUE(in_flight);
  EXPECT_EQ(a.room->resends, 1);
  EXPECT_TRUE(relay_datagram(a, b, audio_datagram()));
  EXPECT_EQ(a.room->resends, 1) << "one request while the rotation is pending";
  EXPECT_EQ(b.state->open_datagram(a.id, received(*in_flight)), audio_datagram()) << "sealed before the switch, still opens";

  // Sending the resent user data is what switches a to the new salt; b learns the new key from it
  // and stays Encrypted.
  relay_user_data(a, b);  // the room's resend
  EXPECT_NE(a.state->sending_salt(), first_salt);
  EXPECT_EQ(b.state->peer_status(a.id), PeerStatus::Encrypted);
  EXPECT_EQ(relay_datagram(a, b, audio_datagram()), audio_datagram());
  EXPECT_EQ(relay_message(a, b, bytes("after")), bytes("after"));
}

// Under the default limits, 999,999 sealings raise no request and the 1,000,000th raises one; the
// next user data then carries a new salt.
TEST(CipherState, RotationIsDueFromTheMillionthSealing) {
  Peer a(1, fixed_master(0xA5));
  const Bytes message = bytes("x");
  for (int i = 0; i < 999999; ++i) ASSERT_TRUE(a.state->outgoing_message(message));
  EXPECT_EQ(a.room->resends, 0);
  ASSERT_TRUE(a.state->outgoing_message(message));
  EXPECT_EQ(a.room->resends, 1);
  const auto salt = a.state->sending_salt();
  ASSERT_TRUE(a.state->outgoing_user_data(bytes("{}")));
  EXPECT_NE(a.state->sending_salt(), salt);
}

TEST(CipherState, CallbacksOfAnUnregisteredRoomDoNothing) {
  // A state created with no CipherRegistration, so its callbacks have no room.
  auto state = CipherState::create(fixed_master(0xA5), cipher_registry::next_key()).value();
  Peer b(2, fixed_master(0x5A));
  state->incoming_user_data(b.id, *b.state->outgoing_user_data(bytes("{}")));
  // The key change still re-opens b's stored user data, as the Encrypted status shows.
  ASSERT_TRUE(state->change_master_key(fixed_master(0x5A)));  // no room to tell: nothing happens
  EXPECT_EQ(state->peer_status(b.id), PeerStatus::Encrypted);
}

// The sink delivers only datagrams that open, and shows every event to the
// cipher while still delivering it.
TEST(RoomSinkWithCipher, DeliversOpenedDatagramsAndEveryEvent) {
  Peer a(1, fixed_master(0xA5)), b(2, fixed_master(0xA5));
  relay_user_data(a, b);
  // The sink hands opened datagrams and events to the queues in receivers and shows events and
  // status changes to b's cipher state.
  auto [sink, receivers] = RoomSink::create(std::make_shared<int>(0), b.state);
  auto media = [s = sink](const Bytes& bytes) { s->handle({DownstreamMessage::Media{nullptr, 1, received(bytes)}}); };
  // Opened with the key of the sender its header names.
  Bytes from_a = audio_datagram();
  // The sink reads the sender from byte 2 of the datagram header; first->peer_id() below confirms
  // the sink read a's id from there.
  from_a[2] = static_cast<uint8_t>(a.id);
  auto event = [s = sink](std::string text) { s->handle({DownstreamMessage::Event{nullptr, std::move(text)}}); };

  const auto sealed = a.state->seal_datagram(from_a).value();
  media(sealed);
  media(sealed);  // replayed
  // Of the three media frames, only the first reaches the queue: the replay and the unsealed copy
  // are dropped.
  media(from_a);  // plain in an encrypted room
  // An event text is never a status change, whatever its name.
  event(R"({"RoomStatusChanged":{"message":"lost","status":"joining"}})");
  EXPECT_EQ(b.state->peer_status(a.id), PeerStatus::Encrypted);
  // The Joining status, unlike the event text, makes the cipher forget every peer, so the next
  // sealed datagram from a is dropped.
  sink->handle({DownstreamMessage::Status{nullptr, RoomStatus::Joining, "lost"}});
  media(a.state->seal_datagram(from_a).value());  // the peer is forgotten

  auto first = receivers.datagrams->try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(first->data().begin(), first->data().end()), from_a);
  EXPECT_EQ(first->peer_id(), a.id);
  EXPECT_EQ(first->channel_mask, 1u);
  // Exactly one datagram was delivered.
  EXPECT_FALSE(receivers.datagrams->try_pop());
  EXPECT_TRUE(receivers.events->try_pop()) << "the event reaches the application too";
  EXPECT_TRUE(receivers.events->try_pop()) << "and so does the status change";
  EXPECT_EQ(b.state->peer_status(a.id), PeerStatus::Unknown);
}


// A cipher serves one room for good; before that it knows no peer.
TEST(RoomCipher, AttachesOnceAndKnowsPeersOnlyInItsRoom) {
  // Before attach, the RoomCipher knows no peer; after attach, peer_status and set_master_key act
  // on the attached state.
  RoomCipher cipher(fixed_master(0xA5));
  EXPECT_EQ(cipher.peer_status(2), PeerStatus::Unknown);
  auto state = cipher.attach();
  ASSERT_TRUE(state);
  Peer b(2, fixed_master(0xA5));
  (*state)->incoming_user_data(b.id, *b.state->outgoing_user_data(bytes("{}")));
  EXPECT_EQ(cipher.peer_status(b.id), PeerStatus::Encrypted);
  ASSERT_TRUE(cipher.set_master_key(fixed_master(0x5A)));
  EXPECT_EQ(cipher.peer_status(b.id), PeerStatus::PasswordMismatch) << "the room's state took the new key";

  auto again = cipher.attach();
  ASSERT_FALSE(again);
  // A second attach fails with this error text.
  EXPECT_EQ(again.error().message(), "cipher is already bound to another room");
}

}  // namespace
}  // namespace vorn::client
