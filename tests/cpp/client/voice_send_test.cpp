/*
 * Checks how voice datagrams are prepared and sent. An audio datagram with sender 0 is stamped
 * with the own peer id, a datagram naming another sender is refused, and anything with no readable
 * audio header passes through unchanged. With a CipherState, the stamped datagram is sealed so
 * that a peer can open it under that sender. Through a Room, sending needs the join gate set, and
 * only datagrams that are actually sent update the hello's positions.
 */
#include "client_lib/room/voice_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/parsed_datagram.hpp"
#include "client_lib/pool/connection_pool.hpp"
#include "client_lib/room/cipher_context.hpp"
#include "common/datagram.hpp"
#include "crypto/crypto_support.hpp"

namespace vorn::client {
namespace {

using Buffer = std::vector<uint8_t>;

const Buffer kPayload{1, 2, 3};

// An audio datagram of `sender` behind a two-byte session prefix.
Buffer audio(PeerId sender, PositionList positions = {}) {
  // The two prefix bytes come before the media header, and stamping must leave them as they are.
  Buffer out{0x40, 0x05};
  EXPECT_TRUE(datagram::append(datagram::Audio{datagram::MediaHeader{sender, positions},
                                               datagram::AudioContent{9, 8, false, kPayload, 0}},
                               out));
  return out;
}

Buffer socket_datagram() {
  // A socket datagram behind a one-byte prefix; it carries no audio sender to stamp.
  Buffer out{0x00};
  EXPECT_TRUE(datagram::append(datagram::Socket{datagram::SocketHeader{5, 0, 0}, kPayload}, out));
  return out;
}

Buffer as_buffer(const Bytes& bytes) { return Buffer(bytes.begin(), bytes.end()); }

TEST(VoiceSend, StampsOnlySenderZeroAndRefusesAForeignSender) {
  struct Case {
    const char* name;
    Buffer input;
    std::optional<PeerId> own;
    std::optional<Buffer> sent;  // nothing: refused
    std::string error;
  };
  // Each expected output is built fresh with audio(), so a stamped datagram must match a new
  // encoding byte for byte, including the longer header needed for 70000.
  const Case cases[] = {
      {"sender 0 gets the own id", audio(0), 7, audio(7), ""},
      {"a wider id rewrites the header's length", audio(0), 70000, audio(70000), ""},
      {"the own id stays", audio(7), 7, audio(7), ""},
      {"another sender is refused", audio(9), 7, std::nullopt, "datagram claims sender 9, but own peer id is 7"},
      {"no own id yet: as given", audio(0), std::nullopt, audio(0), ""},
      {"no own id yet, any sender: as given", audio(9), std::nullopt, audio(9), ""},
      {"a socket datagram: as given", socket_datagram(), 7, socket_datagram(), ""},
      {"empty: as given", Buffer{}, 7, Buffer{}, ""},
      {"shorter than its prefix: as given", Buffer{0x40}, 7, Buffer{0x40}, ""},
      {"an unreadable header: as given", Buffer{0x00, 0xc1}, 7, Buffer{0x00, 0xc1}, ""},
  };
  for (const auto& c : cases) {
    // A null cipher skips sealing, so the result is the stamped plaintext.
    auto prepared = prepare_voice_datagram(c.input, c.own, nullptr);
    if (!c.sent) {
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_EQ(prepared.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(prepared) << c.name;
    EXPECT_EQ(as_buffer(prepared->datagram), *c.sent) << c.name;
  }
}

TEST(VoiceSend, CarriesTheHeadersPositions) {
  const PositionList positions{Position{16, 0, 0, 1}, Position{0, 0, 0, 5}};
  auto prepared = prepare_voice_datagram(audio(0, positions), 7, nullptr);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->positions, positions);
  // A datagram with an unreadable header is still accepted but carries no positions.
  auto unreadable = prepare_voice_datagram(Buffer{0x00, 0xc1}, 7, nullptr);
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->positions.empty());
}

// Stamped first, then sealed: the peer opens the stamped datagram with the
// sender its header names.
TEST(VoiceSend, SealsTheStampedDatagram) {
  const auto master = crypto::testing::fixed_master(0xA5);
  // Both states derive from the same master, so they can seal and open each other's datagrams once
  // user data is exchanged.
  auto sender = CipherState::create(master, cipher_registry::next_key()).value();
  auto receiver = CipherState::create(master, cipher_registry::next_key()).value();
  auto user_data = sender->outgoing_user_data(Buffer{0x80});
  ASSERT_TRUE(user_data);
  // The receiver registers the sender's user data under peer 7, which is the id the stamped header
  // will name.
  ASSERT_TRUE(receiver->incoming_user_data(7, *user_data));

  auto prepared = prepare_voice_datagram(audio(0), 7, sender.get());
  ASSERT_TRUE(prepared);
  // Sealing changes the bytes, so the output differs from the plain stamped datagram.
  EXPECT_NE(as_buffer(prepared->datagram), audio(7));
  auto received = ParsedDatagram::read(prepared->datagram);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->sender(), 7u);
  // Opening under the header's sender gives back exactly the stamped plaintext.
  EXPECT_EQ(receiver->open_datagram(received->sender(), *received), audio(7));

  // What cannot be sealed is refused, with the cipher's text.
  auto refused = prepare_voice_datagram(Buffer{0x00, 0x80}, 7, sender.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid format");
  // A foreign sender is refused before anything is sealed.
  auto foreign = prepare_voice_datagram(audio(9), 7, sender.get());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "datagram claims sender 9, but own peer id is 7");
}

// Through a room without a session: refused before a join; once joined the
// datagram is dropped, but a datagram that is sent records its positions, and
// a refused one does not.
TEST(VoiceSend, TheRoomRecordsThePositionsOfWhatItSends) {
  auto pool = ConnectionPool::create().value();
  codec::HelloRoom hello;
  hello.token = "not a token";  // the room never connects
  auto room = Room::create(pool, std::nullopt, hello, std::make_shared<NoFilter>(), std::nullopt);
  // Sets the own peer id directly so that stamping has an id without a real join.
  room->join().own_peer_id.store(7);
  const auto voice = audio(0, {Position{16, 0, 0, 1}});
  // With the join gate not yet set, the send is refused with this text before any stamping.
  EXPECT_EQ(send_voice_datagram(*room, nullptr, voice).error().message(),
            "room is not joined; datagrams are sent only while it is (await room.joined())");
  room->join_gate().set_joined(true);  // as the runner does at "Joined"

  // Accepted even though the room has no session to send on, and the positions are still recorded.
  ASSERT_TRUE(send_voice_datagram(*room, nullptr, audio(0, {Position{16, 0, 0, 1}})));
  EXPECT_EQ(room->hello().positions, (std::vector<Position>{Position{16, 0, 0, 1}}));
  auto refused = send_voice_datagram(*room, nullptr, audio(9, {Position{32, 0, 0, 2}}));
  ASSERT_FALSE(refused);
  // The refused foreign-sender datagram leaves the recorded positions untouched.
  EXPECT_EQ(room->hello().positions, (std::vector<Position>{Position{16, 0, 0, 1}}));
  ASSERT_TRUE(send_voice_datagram(*room, nullptr, audio(7, {Position{0, 0, 0, 1}})));  // the origin removes it
  EXPECT_TRUE(room->hello().positions.empty());
  // Shuts the pool down so the test leaves no pool work behind it.
  pool->shutdown();
}

}  // namespace
}  // namespace vorn::client
